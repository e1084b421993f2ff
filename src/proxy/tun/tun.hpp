// What the TUN capture hands to the rest of the engine: the Handler that receives captured
// TCP connections, UDP sessions and DNS queries, the flow's Meta, the optional ConnFilter,
// the UDP session a handler reads and answers, and the tunnel's statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"

namespace orvo::proxy::tun {

// "tun: reply address family differs from the session's"
const base::Error& ErrReplyFamily();
// "tun: datagram too large"
const base::Error& ErrDatagramTooLarge();

// One captured flow: "tcp" or "udp", the application's own address and port, and the
// destination it addressed; the addresses of the captured packets (IPv4 for IPv4 packets),
// without zones.
struct Meta {
  std::string Network;
  base::AddrPort Src;
  base::AddrPort Dst;
};

// One captured UDP flow, owned by the handler that received it. Its datagrams are read one
// at a time; replies go back to the application as UDP packets built by the stack.
class UDPSession {
 public:
  virtual ~UDPSession() = default;
  // On one loop at a time: the next datagram of the application, cut to buf (the rest of a
  // longer one is lost). A waiting datagram is returned even past the read deadline; else
  // the first of the deadline (ErrTimeout()), the session's end (its reason: ErrEOF() when
  // idle, unreachable or shut down, ErrClosed() after Close) and a datagram.
  virtual base::Task<base::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Waits, as Read would, until Read would not wait (a datagram is there, or the session has
  // ended), without taking the datagram; ErrTimeout() past the read deadline with none
  // there. Sessions that cannot tell return at once.
  virtual base::Task<base::Status> WaitReadable() { co_return base::ok(); }
  // A reply from the destination the application addressed.
  virtual base::Result<size_t> Write(std::span<const uint8_t> payload) = 0;
  // A reply from src (an IPv4-mapped address counts as IPv4); src must be of the
  // application's family: "tun: reply address family differs from the session's".
  // "tun: datagram too large" above 65507 (IPv4) or 65527 (IPv6) bytes; ErrClosed() once the
  // session ended or the stack is shutting down.
  virtual base::Result<size_t> WriteFrom(std::span<const uint8_t> payload,
                                         const base::AddrPort& src) = 0;
  // A time point on the engine clock; TimePoint{} removes the deadline. Never fails.
  virtual base::Status SetReadDeadline(base::TimePoint t) = 0;
  // Ends the session (ErrClosed() as its reason). Never fails, also when already ended.
  virtual base::Status Close() = 0;
};
using UDPSessionPtr = std::shared_ptr<UDPSession>;

// Receives what the capture catches. Its operations are started as tasks of their own and
// may still run after the stack has shut down; the connections and sessions they get are
// theirs.
class Handler {
 public:
  virtual ~Handler() = default;
  // One DNS query; call carries a 10 s deadline below the stack's own.
  virtual base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call call,
                                                                   std::vector<uint8_t> query,
                                                                   Meta meta) = 0;
  // An accepted TCP connection: its local address is meta.Dst, its remote address meta.Src.
  // The stack closes it only at shutdown or when the flow expires.
  virtual base::Task<void> HandleTCP(base::StreamPtr conn, Meta meta) = 0;
  // A new UDP session; it ends by Close, idleness, an ICMP unreachable or shutdown.
  virtual base::Task<void> HandleUDP(UDPSessionPtr session, Meta meta) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// A Handler that also decides on new TCP connections (looked for once, when the stack is
// made): false refuses the connection with a reset.
class ConnFilter {
 public:
  virtual ~ConnFilter() = default;
  virtual bool AllowTCP(const Meta& meta) = 0;
};

// The tunnel's counters (see the stack's counters for when each moves) and its warnings.
struct TunnelStats {
  std::string DeviceName;
  uint64_t PacketsIn = 0;
  uint64_t PacketsOut = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  uint64_t TCPActive = 0;
  uint64_t TCPTotal = 0;
  uint64_t UDPActive = 0;
  uint64_t UDPTotal = 0;
  uint64_t DNSQueries = 0;
  uint64_t ICMPEchoes = 0;
  uint64_t Reassembled = 0;
  uint64_t Refused = 0;
  uint64_t Dropped = 0;
  uint64_t NATExhausted = 0;
  uint64_t QueueDrops = 0;
  uint64_t ReadErrors = 0;
  uint64_t WriteErrors = 0;
  std::vector<std::string> Warnings;
};

}  // namespace orvo::proxy::tun
