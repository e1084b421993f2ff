// The dialers of SOCKS4/4a and SOCKS5 proxies (RFC 1928, user name and password of RFC
// 1929, UDP ASSOCIATE), the wire exchanges they run, and the datagram socket of a SOCKS5
// UDP association.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::outbound {

// ---- wire exchanges (their errors carry no proxy name; the dialers put it on) ----

// Writes the SOCKS4 CONNECT request (SOCKS4a form for a host-name target) and judges the
// 8-byte reply.
base::Task<base::Status> socks4Request(base::StreamPtr conn, target t, std::string userID);
// The greeting (and the sign-in when user is not empty): the method the proxy chose, 0 or 2.
base::Task<base::Result<uint8_t>> socks5Handshake(base::StreamPtr conn, std::string user,
                                                  std::string password);
// A request (1 CONNECT, 3 UDP ASSOCIATE): the bound address of the reply.
base::Task<base::Result<target>> socks5Request(base::StreamPtr conn, uint8_t command, target t);
// Reads exactly buf's size; a failure becomes replyError(protocol, bytes that came, error).
base::Task<base::Status> readReply(base::StreamPtr conn, asio::mutable_buffer buf,
                                   std::string protocol);
// The Error of a reply that could not be read: a time-out, a failed read, or an end of
// stream with what the bytes that came look like.
base::Error replyError(std::string_view protocol, std::span<const uint8_t> got,
                       const base::Error& err);
// What the first bytes of an answer look like, as text to append to an error (" (it
// answered like an HTTP server: ...)"), or "".
std::string guessServer(std::span<const uint8_t> got);
// The peer address of a connection, unmapped; nullopt when unknown or unspecified.
std::optional<base::AddrPort> remoteAddrPort(const base::Stream& conn);

// ---- dialers ----

class socks4Dialer final : public proxyDialer {
 public:
  explicit socks4Dialer(proxyBase b) : proxyDialer(std::move(b)) {}

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  bool SupportsUDP() const override { return false; }

  // The destination as the request carries it: a host name only for SOCKS4a with
  // sendHostname, else an IPv4 address (looked up here for a name).
  base::Task<base::Result<target>> socks4Target(base::Call call, target t) const;
  base::Task<base::Result<base::StreamPtr>> dial(base::Call call, target t,
                                                 std::optional<base::TimePoint> hop) const override;
  // socks4Request under the call's guard, named.
  base::Task<base::Status> request(base::Call call, base::StreamPtr conn, target t) const;
};

class socks5Dialer final : public proxyDialer {
 public:
  explicit socks5Dialer(proxyBase b) : proxyDialer(std::move(b)) {}

  // A UDP association, when the proxy's udp switch is on and the forwarder carries UDP.
  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  bool SupportsUDP() const override { return proxy().UDP && fwdUDP(); }

  // Resolves here when the proxy must not see names, then CONNECT.
  base::Task<base::Result<base::StreamPtr>> dial(base::Call call, target t,
                                                 std::optional<base::TimePoint> hop) const override;
  // The server connection after the greeting and sign-in (held to the hop deadline).
  base::Task<base::Result<base::StreamPtr>> open(base::Call call,
                                                 std::optional<base::TimePoint> hop) const;
  base::Task<base::Result<PacketConnPtr>> associate(base::Call call,
                                                    std::optional<base::TimePoint> hop) const;
  // Where datagrams go: relay, or for a name, the address the control connection reached
  // (the proxy's own name) or the name looked up here (only when the forwarder is direct).
  base::Task<base::Result<std::string>> relayAddr(base::Call call, base::StreamPtr ctrl,
                                                  std::string relay) const;
};

// ---- the datagram socket of a UDP association ----

// Lives as long as the control connection: when the server closes it, the association
// closes (watch). Closing it closes the control connection and the datagram socket.
// Writes may run at once with each other and with a read; reads are one at a time.
class socks5PacketConn final : public base::PacketConnWrapper,
                               public std::enable_shared_from_this<socks5PacketConn> {
 public:
  // Room for the largest UDP payload with the largest header.
  static constexpr size_t kBufSize = 66047;

  socks5PacketConn(base::StreamPtr ctrl, PacketConnPtr pc, std::string relay);
  ~socks5PacketConn() override;

  // The next datagram from the relay: its payload (cut to buf) and its sender as the relay
  // named it (an address, or a name where the header carried one). Datagrams from
  // elsewhere, fragments and malformed ones are dropped.
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer buf) override;
  // One datagram to the destination through the relay; a name goes into the header as it
  // is (checked as a dial's destination is).
  base::Task<base::Status> writeTo(asio::const_buffer buf, base::PacketAddr to) override;
  // Closes the control connection and the datagram socket. The read deadline and the
  // local address are the datagram socket's.
  void close() override;

  const std::string& relay() const { return relay_; }

 private:
  friend std::shared_ptr<socks5PacketConn> newSOCKS5PacketConn(base::StreamPtr ctrl,
                                                               PacketConnPtr pc,
                                                               std::string relay);
  // Reads the control connection until it ends or the call does, then closes the
  // association.
  static base::Task<void> watch(base::Call call, base::StreamPtr ctrl,
                                std::weak_ptr<socks5PacketConn> self);

  base::StreamPtr ctrl_;
  std::string relay_;
  base::PacketAddr relayPeer_;               // where every datagram goes
  std::optional<base::AddrPort> relayAP_;  // the relay's address, when it is one
  base::AsyncMutex rmu_;
  std::vector<uint8_t> rbuf_;
  std::atomic<bool> closed_{false};
  base::TaskGroup tasks_;  // the watch; ended with the association
};

// Makes the association's socket and starts its watch on the control connection's
// executor.
std::shared_ptr<socks5PacketConn> newSOCKS5PacketConn(base::StreamPtr ctrl, PacketConnPtr pc,
                                                      std::string relay);

}  // namespace orvo::proxy::outbound
