// The base dialer: every socket the engine and the outbound clients open towards the
// network (direct connections, the first hop to a proxy, direct datagram sockets, the DNS
// upstream clients' sockets) is opened here, and each passes through one socket hook chosen
// for it (controlFor): the hook the TUN capture installs, then the binding to the exit
// interface that the call names.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/iface_bind.hpp"
#include "base/netaddr.hpp"
#include "dnsproxy/upstream.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/outbound/direct.hpp"

namespace orvo::proxy::service {

// A socket hook: runs on a raw socket after it is created and before it connects or binds;
// its error ends the socket's setup. The network is "tcp", "tcp4", "udp4" and the like, the
// address the operation's.
using SocketControl = outbound::SocketControl;

// The base dialer. One per process; thread-safe.
class baseDialer final : public outbound::Base {
 public:
  // Stream sockets send keep-alive probes this often.
  static constexpr std::chrono::seconds kKeepAlive{30};

  baseDialer();

  // Links the resolver that answers LookupHost (kept weakly: the resolver dials through
  // this dialer and owns it).
  void setResolver(std::weak_ptr<core::Resolver> res);

  // Replaces the current hook (null: none) for the sockets opened from now on.
  void setControl(SocketControl control);
  // The current hook, read under the read lock.
  SocketControl ctl() const;
  // The hook for one socket of this call: without an exit interface on the call the
  // current hook alone (null when there is none); with one, the current hook and then the
  // binding to that interface, so that the binding set last (the call's) is the one that
  // counts.
  SocketControl controlFor(const base::Call& call) const;

  // A stream with keep-alive probes every kKeepAlive, no time-out of its own (the call's
  // deadline applies); a host name is looked up by the system's resolver.
  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) override;
  // A datagram socket bound to address, ":0" when it is empty, asking for the busy receive
  // buffer (base::kBusyReceiveBuffer, 4 MiB) as every datagram socket of SystemBase does.
  base::Task<base::Result<outbound::PacketConnPtr>> ListenPacket(base::Call call,
                                                                 std::string network,
                                                                 std::string address) override;
  // LookupIP of the linked resolver.
  base::Task<base::Result<std::vector<base::Addr>>> LookupHost(base::Call call,
                                                               std::string host) override;

  // A UDP socket connected to to, through controlFor ("udp4" or "udp6"). Errors read as
  // "dial udp 192.0.2.1:53: connect: ...".
  base::Task<base::Result<base::PacketConnPtr>> DialUDP(base::Call call, base::AddrPort to);

  // The dial functions of the DNS upstream clients: streams through DialContext, datagram
  // sockets through DialUDP. The functions keep the dialer alive.
  static dnsproxy::DialFunc dialFunc(std::shared_ptr<baseDialer> self);

 private:
  base::Status runControl(const base::Call& call, std::string_view network,
                          std::string_view address, int fd) const;

  mutable std::shared_mutex mu_;  // guards control_
  SocketControl control_;
  outbound::SystemBase sys_;  // the sockets; its hooks call runControl
  mutable std::shared_mutex resMu_;            // guards res_
  std::weak_ptr<core::Resolver> res_;
};

// The index of the interface of this name; "the network interface %q is not available:
// %v" when there is none.
base::Result<unsigned> interfaceIndex(std::string_view name);

// Binds the socket fd, about to reach address over network, to the named interface, so that
// it leaves through it (base::bindToInterface): on macOS by the interface's index
// (IP_BOUND_IF, or IPV6_BOUND_IF for an IPv6 socket by base::isV6Socket), elsewhere by name
// (SO_BINDTODEVICE). A missing interface fails as interfaceIndex does, before any option
// is set; a refused option with "leave through %s: %w".
base::Status bindInterface(std::string_view network, std::string_view address, int fd,
                           std::string_view name);
// The same through host's system calls.
base::Status bindInterface(const base::BindHost& host, std::string_view network,
                           std::string_view address, int fd, std::string_view name);

}  // namespace orvo::proxy::service
