// The interfaces through which the dialers of this package meet each other and the socket
// layer, and the values that travel with one dial call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"

namespace orvo::proxy::outbound {

namespace asio = boost::asio;

// The datagram socket of every dialer: base::PacketConn, peers as base::PacketAddr (a
// protocol that carries names sends them as they are; targetOf converts).
using PacketConn = base::PacketConn;
using PacketConnPtr = base::PacketConnPtr;

// One proxy, chain, group or the direct path, ready to dial. Implementations hold no
// per-call state: any number of dials may run at once, each on its caller's executor.
class Dialer {
 public:
  virtual ~Dialer() = default;

  // A stream to address ("host:port", an IPv6 host in brackets) over network "", "tcp",
  // "tcp4" or "tcp6"; any other network fails with "unsupported network %q (only tcp)".
  // The call carries cancellation, the deadline and the call-scoped values below. The
  // stream lives on the calling coroutine's executor.
  virtual base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call,
                                                                std::string network,
                                                                std::string address) = 0;
  // A datagram socket through this dialer; errUDPUnsupported() where it carries no UDP.
  virtual base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) = 0;
  // The display name used in routes, logs and health rows.
  virtual std::string Name() const = 0;
  // Whether ListenPacket can succeed.
  virtual bool SupportsUDP() const = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// The socket layer under every first hop: plain sockets and the resolver. A Base that
// binds sockets to interfaces reads InterfaceFrom(call). Thread-safe.
class Base {
 public:
  virtual ~Base() = default;

  // A plain stream connection; the call cancels the dial and its deadline bounds it.
  virtual base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call,
                                                                std::string network,
                                                                std::string address) = 0;
  // A plain datagram socket bound to address (":0": any address, a port of the system's
  // choice).
  virtual base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call, std::string network,
                                                               std::string address) = 0;
  // The host's IPv4 and IPv6 addresses in the resolver's order.
  virtual base::Task<base::Result<std::vector<base::Addr>>> LookupHost(base::Call call,
                                                                       std::string host) = 0;
};
using BasePtr = std::shared_ptr<Base>;

// Who a dial is for.
struct Meta {
  int64_t PID = 0;      // the requesting process's id, 0 when unknown
  std::string Process;  // the process's display name
  std::string Host;     // the destination host name as the application asked for it

  friend bool operator==(const Meta&, const Meta&) = default;
};

// Call-scoped values. A later value hides an earlier one for everything that runs inside
// the call.

// The call with the interface the first hop's socket must leave through; an empty name
// leaves the call unchanged.
base::Call WithInterface(const base::Call& call, std::string name);
// The call marked so that policy groups do not fall back to the direct path.
base::Call WithoutDirectFallback(const base::Call& call);
// The call with the Meta of the dial.
base::Call WithMeta(const base::Call& call, Meta meta);
// The call with the time-out of one attempt through one group member; a duration that is
// not positive leaves the call unchanged.
base::Call withHopTimeout(const base::Call& call, base::Duration d);

// The interface the call names, or "".
std::string InterfaceFrom(const base::Call& call);
// The call's Meta, or an empty Meta.
Meta MetaFrom(const base::Call& call);
// False when the call was marked by WithoutDirectFallback.
bool DirectFallbackAllowed(const base::Call& call);
// Now plus the call's positive per-hop time-out, or nullopt (no per-hop deadline).
std::optional<base::TimePoint> hopDeadline(const base::Call& call);

}  // namespace orvo::proxy::outbound
