// ICMP inside the tunnel: the pure pieces the packet stack's ICMP path builds on (the
// checksum rule, the reader of the IP header an error message quotes) and the pinger, which
// sends an application's echo request for real through the physical interface and reports
// whether the destination answered. The stack's own handling (local echo replies, forwarded
// pings, administratively-prohibited errors, unreachables that end UDP sessions) is part of
// the stack (icmp.cpp).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/task.hpp"
#include "proxy/tun/packet.hpp"
#include "proxy/tun/physif.hpp"

namespace orvo::proxy::tun {

// ICMP types the stack reads and writes.
inline constexpr uint8_t kICMPEchoReply = 0;
inline constexpr uint8_t kICMPUnreachable = 3;
inline constexpr uint8_t kICMPEchoRequest = 8;
inline constexpr uint8_t kICMPv6Unreachable = 1;
inline constexpr uint8_t kICMPv6EchoRequest = 128;
inline constexpr uint8_t kICMPv6EchoReply = 129;
// The 8-byte header every ICMP message starts with.
inline constexpr size_t kICMPHeader = 8;
// How long a forwarded ping waits for its answer, and how many run at once.
inline constexpr base::Duration kPingTimeout = std::chrono::seconds(5);
inline constexpr size_t kPingSlots = 64;

// Stores the checksum of an ICMP message (its bytes 2–3 are zeroed first): over the message
// alone when src is an IPv4 address, else with the ICMPv6 pseudo-header (next header 58).
void putICMPChecksum(std::span<uint8_t> msg, const base::Addr& src, const base::Addr& dst);

// The IP header at the start of an ICMP error's quote, which is mostly cut short so that its
// lengths do not add up: IPv4 needs 20 bytes and an IHL × 4 from 20 to the quote's length;
// IPv6 needs 40 bytes and takes byte 6 as the protocol (no extension header is walked).
// Only the version, addresses, protocol and header length are filled. ErrMalformedPacket()
// for anything else, an empty quote included.
base::Result<ipPacket> parseQuotedHeader(std::span<const uint8_t> quote);

// Sends echo requests for the stack's forwarded pings.
class pinger {
 public:
  virtual ~pinger() = default;
  // One echo request to dst with the identifier, sequence number and data; true once the
  // matching reply came. Ends when call does: false without an error (no reply in time).
  // Runs on the caller's loop; data is read before the first wait.
  virtual base::Task<base::Result<bool>> Echo(base::Call call, base::Addr dst, uint16_t id,
                                              uint16_t seq, std::span<const uint8_t> data) = 0;
};
using pingerPtr = std::shared_ptr<pinger>;

// The interface every ping is bound to, asked for at each ping (the tunnel's Physical).
using currentIface = std::function<Iface()>;

// A pinger over the system's ICMP sockets: each Echo opens its own socket (a datagram ICMP
// socket, else a raw one), binds it to cur()'s interface with bindSocket, sends one request
// and waits for the reply with its own identifier and sequence number from dst, without
// blocking the loop. IPv6 unless dst is an IPv4 address (an IPv4-mapped one is IPv6). The
// socket is closed when Echo returns. A Linux datagram socket writes its own identifier
// (its port) into the request; the reply is then matched against that identifier.
class sockPinger final : public pinger {
 public:
  explicit sockPinger(currentIface cur) : cur_(std::move(cur)) {}
  base::Task<base::Result<bool>> Echo(base::Call call, base::Addr dst, uint16_t id, uint16_t seq,
                                      std::span<const uint8_t> data) override;

 private:
  currentIface cur_;
};

pingerPtr newPinger(currentIface cur);

// A non-blocking, close-on-exec ICMP (or ICMPv6) socket: of datagram type, else raw; when
// both fail, the two failures joined.
base::Result<int> openICMPSocket(bool v6);

// Whether a sender's socket address is a: an IPv4 one equals an IPv4 address; an IPv6 one
// equals an address that is not IPv4 (zones ignored); any other family never matches.
bool sameAddr(const sockaddr* sa, socklen_t len, const base::Addr& a);

}  // namespace orvo::proxy::tun
