// The stack's ICMP path: echo requests answered at once for the tunnel's own ranges or
// forwarded through the pinger, the administratively-prohibited errors the stack sends, and
// destination-unreachable messages that end the UDP session they are about.
#include "proxy/tun/icmp.hpp"

#include <algorithm>
#include <cstring>

#include "proxy/tun/stack.hpp"

namespace orvo::proxy::tun {

namespace {

// An IPv6 error quotes no more than fits the minimum MTU of 1280 with its two headers.
constexpr size_t kICMPv6MaxQuote = 1280 - 40 - kICMPHeader;

}  // namespace

// The field is zeroed because the sum covers it. IPv4 ICMP uses no pseudo-header, so the addresses
// only matter for ICMPv6.
void putICMPChecksum(std::span<uint8_t> msg, const base::Addr& src, const base::Addr& dst) {
  msg[2] = 0;
  msg[3] = 0;
  const uint16_t sum = src.is4() ? checksum(msg) : l4Checksum(src, dst, kProtoICMPv6, msg);
  putBe16(msg.data() + 2, sum);
}

base::Result<ipPacket> parseQuotedHeader(std::span<const uint8_t> quote) {
  if (quote.empty()) return base::fail(ErrMalformedPacket());
  ipPacket ip;
  switch (quote[0] >> 4) {
    // The quote's total length is not checked, since quotes are usually cut short.
    case 4: {
      if (quote.size() < 20) break;
      // IHL counts 4-byte words, so 0x45 gives 20.
      const size_t hl = size_t(quote[0] & 0x0f) * 4;
      if (hl < 20 || hl > quote.size()) break;
      ip.version = 4;
      ip.src = base::Addr::fromBytes(quote.subspan(12, 4));
      ip.dst = base::Addr::fromBytes(quote.subspan(16, 4));
      ip.protocol = quote[9];
      ip.headerLen = static_cast<int>(hl);
      return ip;
    }
    case 6:
      if (quote.size() < 40) break;
      ip.version = 6;
      ip.src = base::Addr::fromBytes(quote.subspan(8, 16));
      ip.dst = base::Addr::fromBytes(quote.subspan(24, 16));
      ip.protocol = quote[6];
      ip.headerLen = 40;
      return ip;
    default:
      break;
  }
  return base::fail(ErrMalformedPacket());
}

pingerPtr newPinger(currentIface cur) { return std::make_shared<sockPinger>(std::move(cur)); }

// The stack's side.

void stack::handleICMP(std::span<uint8_t> pkt, const ipPacket& ip) {
  // A message too short for type, code, identifier and sequence is counted as dropped.
  const auto msg = std::span<const uint8_t>(pkt).subspan(static_cast<size_t>(ip.headerLen));
  if (msg.size() < kICMPHeader) {
    count(st_.dropped);
    return;
  }
  const uint8_t type = msg[0];
  const uint8_t code = msg[1];
  const bool v4 = ip.version == 4;
  // Only code 0 echo requests are answered. Unreachables of any code go on with the ICMP header
  // stripped, and everything else is dropped.
  if (type == (v4 ? kICMPEchoRequest : kICMPv6EchoRequest) && code == 0) {
    icmpEcho(pkt, ip, msg);
    return;
  }
  if (type == (v4 ? kICMPUnreachable : kICMPv6Unreachable)) {
    icmpUnreachable(msg.subspan(kICMPHeader));
    return;
  }
  count(st_.dropped);
}

bool stack::isLocal(const base::Addr& a) const {
  // Invalid prefixes are skipped, so an unset range never matches.
  for (const base::Prefix* p : {&cfg_.fake4, &cfg_.fake6, &cfg_.addr4, &cfg_.addr6}) {
    if (p->isValid() && p->contains(a)) return true;
  }
  return false;
}

void stack::icmpEcho(std::span<const uint8_t> pkt, const ipPacket& ip,
                     std::span<const uint8_t> msg) {
  const uint16_t id = be16(msg.data() + 4);
  const uint16_t seq = be16(msg.data() + 6);
  const auto data = msg.subspan(kICMPHeader);
  const bool local = isLocal(ip.dst);
  // With blockIPv6, a non-local IPv6 ping gets a prohibited error instead of being forwarded;
  // local IPv6 pings are still answered.
  if (ip.version == 6 && cfg_.blockIPv6 && !local) {
    sendICMPError(pkt, ip);
    return;
  }
  // Local destinations are answered at once, with the addresses swapped.
  if (local) {
    count(st_.icmpEchoes);
    sendEchoReply(ip.dst, ip.src, id, seq, data);
    return;
  }
  if (!ping_ || unroutable(ip.dst)) {
    count(st_.dropped);
    return;
  }
  // tryAcquire never waits. With all slots taken, the ping is counted as a queue drop; otherwise
  // the permit moves into the task.
  auto slot = icmpSem_.tryAcquire();
  if (!slot) {
    count(st_.queueDrops);
    return;
  }
  count(st_.icmpEchoes);
  own_.spawn(dev_->executor(), "tun ping",
             runPing(shared_from_this(), std::move(slot), ip.src, ip.dst, id, seq,
                     std::vector<uint8_t>(data.begin(), data.end())));
}

base::Task<void> stack::runPing(std::shared_ptr<stack> self, base::AsyncSemaphore::Permit slot,
                                base::Addr app, base::Addr dst, uint16_t id, uint16_t seq,
                                std::vector<uint8_t> data) {
  // Given back before self goes, however the task ends.
  base::AsyncSemaphore::Permit held = std::move(slot);
  // cancel runs right after Echo to end the timeout. A failure is logged, a false result (no
  // reply) ends silently, and no reply is sent once the stack's call is done.
  const base::Call stackCall = self->own_.call();
  auto [call, cancel] = stackCall.withTimeout(kPingTimeout);
  auto replied = co_await self->ping_->Echo(call, dst, id, seq, data);
  cancel();
  if (!replied) {
    self->logf("tun: ping {}: {}", dst.toString(), replied.error().message());
    co_return;
  }
  if (*replied && !stackCall.done()) self->sendEchoReply(dst, app, id, seq, data);
}

void stack::sendEchoReply(const base::Addr& src, const base::Addr& dst, uint16_t id, uint16_t seq,
                          std::span<const uint8_t> data) {
  const bool v4 = src.is4();
  // kIPRoom is left in front for sendIP to write the IP header; bytes 2 and 3 are filled by
  // putICMPChecksum.
  withOutBuf(kIPRoom + kICMPHeader + data.size(), [&](std::span<uint8_t> b) {
    auto msg = b.subspan(kIPRoom);
    msg[0] = v4 ? kICMPEchoReply : kICMPv6EchoReply;
    msg[1] = 0;
    putBe16(msg.data() + 4, id);
    putBe16(msg.data() + 6, seq);
    if (!data.empty()) std::memcpy(msg.data() + kICMPHeader, data.data(), data.size());
    putICMPChecksum(msg, src, dst);
    sendIP(b, src, dst, v4 ? kProtoICMP : kProtoICMPv6);
  });
}

void stack::sendICMPError(std::span<const uint8_t> pkt, const ipPacket& ip) {
  const bool v4 = ip.version == 4;
  // IPv4 quotes the header plus 8 bytes, so a 20-byte header gives 28. IPv6 quotes as much as fits
  // the minimum MTU.
  const size_t quote = v4 ? std::min(pkt.size(), static_cast<size_t>(ip.headerLen) + 8)
                          : std::min(pkt.size(), kICMPv6MaxQuote);
  base::Addr src = ip.dst;
  // When the packet's destination is unroutable, the tunnel's own address of that family becomes
  // the error's source.
  if (unroutable(src)) src = v4 ? cfg_.addr4.addr() : cfg_.addr6.addr();
  withOutBuf(kIPRoom + kICMPHeader + quote, [&](std::span<uint8_t> b) {
    auto msg = b.subspan(kIPRoom);
    // Zeroing also clears the checksum and the unused bytes 4 to 7.
    std::fill_n(msg.begin(), kICMPHeader, uint8_t{0});
    // Communication administratively prohibited.
    msg[0] = v4 ? kICMPUnreachable : kICMPv6Unreachable;
    msg[1] = v4 ? 13 : 1;
    std::memcpy(msg.data() + kICMPHeader, pkt.data(), quote);
    putICMPChecksum(msg, src, ip.src);
    sendIP(b, src, ip.src, v4 ? kProtoICMP : kProtoICMPv6);
  });
}

void stack::icmpUnreachable(std::span<const uint8_t> quoted) {
  // A full parse is tried first; a truncated quote falls back to the header-only reader.
  auto q = parseIP(quoted);
  if (!q && !quoted.empty()) q = parseQuotedHeader(quoted);
  // The IP header plus 4 bytes are needed to read both ports. Source and destination swap roles
  // for the session lookup, which is ended with EOF.
  if (q && q->protocol == kProtoUDP && quoted.size() >= static_cast<size_t>(q->headerLen) + 4) {
    // The quote is a datagram the stack delivered: from the remote peer to the application.
    const uint8_t* udp = quoted.data() + q->headerLen;
    const base::AddrPort remote(q->src, be16(udp));
    const base::AddrPort app(q->dst, be16(udp + 2));
    if (auto s = udp_.lookup(app, remote)) s->end(base::ErrEOF());
    return;
  }
  count(st_.dropped);
}

}  // namespace orvo::proxy::tun
