// The stack's DNS service: UDP queries resolved in tasks of their own on the work loops (at
// most kDNSSlots at once, the read loop never waiting for a slot nor running a query),
// DNS-over-TCP connections served one query after another, and SERVFAIL for a query the
// handler failed.
#include "proxy/tun/dns.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "base/scope_exit.hpp"
#include "proxy/tun/stack.hpp"

namespace orvo::proxy::tun {

namespace {

constexpr size_t kDNSHeader = 12;
constexpr size_t kMaxDNSTCPMessage = 65535;

}  // namespace

const base::Error& errNotDNSQuery() {
  static const base::Error err = base::Error::New("not a DNS query");
  return err;
}

base::Result<size_t> questionEnd(std::span<const uint8_t> msg) {
  if (msg.size() < kDNSHeader) return base::fail(errNotDNSQuery());
  const size_t questions = be16(msg.data() + 4);
  size_t at = kDNSHeader;
  for (size_t q = 0; q < questions; ++q) {
    for (;;) {
      if (at >= msg.size()) return base::fail(errNotDNSQuery());
      const uint8_t b = msg[at];
      if (b == 0) {
        at += 1;
        break;
      }
      if ((b & 0xC0) == 0xC0) {  // a compression pointer ends the name
        at += 2;
        break;
      }
      if ((b & 0xC0) != 0) return base::fail(errNotDNSQuery());
      at += 1 + b;
    }
    at += 4;  // type and class
    if (at > msg.size()) return base::fail(errNotDNSQuery());
  }
  return at;
}

std::optional<std::vector<uint8_t>> servfail(std::span<const uint8_t> query) {
  if (query.size() < kDNSHeader || (query[2] & 0x80) != 0) return std::nullopt;
  auto end = questionEnd(query);
  if (!end) return std::nullopt;
  std::vector<uint8_t> r(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(*end));
  r[2] = static_cast<uint8_t>((r[2] & 0x79) | 0x80);  // QR; opcode and RD kept
  r[3] = 0x82;                                        // RA, SERVFAIL
  std::fill(r.begin() + 6, r.begin() + kDNSHeader, uint8_t{0});
  return r;
}

// The stack's side.

void stack::dnsUDP(const base::AddrPort& src, const base::AddrPort& dst,
                   std::span<const uint8_t> query) {
  auto slot = dnsSem_.tryAcquire();
  if (!slot) {
    count(st_.queueDrops);
    return;
  }
  count(st_.dnsQueries);
  handOff(workLoop(), "tun dns",
          runDNSUDP(shared_from_this(), std::move(slot),
                    std::vector<uint8_t>(query.begin(), query.end()), src, dst));
}

base::Task<void> stack::runDNSUDP(std::shared_ptr<stack> self, base::AsyncSemaphore::Permit slot,
                                  std::vector<uint8_t> query, base::AddrPort src,
                                  base::AddrPort dst) {
  // Given back before self goes, however the task ends.
  base::AsyncSemaphore::Permit held = std::move(slot);
  Meta meta;
  meta.Network = "udp";
  meta.Src = src;
  meta.Dst = dst;
  auto reply = co_await self->resolve(query, meta);
  if (reply) (void)self->sendUDP(dst, src, *reply);  // one too large is dropped
}

base::Task<std::optional<std::vector<uint8_t>>> stack::resolve(std::span<const uint8_t> query,
                                                               const Meta& meta) {
  const base::Call stackCall = own_.call();
  auto limit = stackCall.withTimeout(kDNSTimeout);
  base::ScopeExit stop([&limit] { limit.second(); });
  std::vector<uint8_t> q(query.begin(), query.end());
  // A DNS-over-TCP connection the listener put on the device's loop has its queries
  // answered elsewhere.
  boost::asio::any_io_executor at = co_await boost::asio::this_coro::executor;
  if (at == dev_->executor()) at = workLoop();
  base::Task<base::Result<std::vector<uint8_t>>> answering =
      h_->HandleDNS(limit.first, std::move(q), meta);
  auto r = co_await base::runOn(at, std::move(answering));
  if (r) {
    if (r->empty()) co_return std::nullopt;
    co_return std::move(*r);
  }
  if (stackCall.done()) co_return std::nullopt;
  logf("tun: DNS {}\u2192{}: {}", meta.Src.toString(), meta.Dst.toString(), r.error().message());
  co_return servfail(query);
}

base::Task<void> stack::serveDNSTCP(std::shared_ptr<stack> self, tcpConnPtr conn,
                                    base::AddrPort src, base::AddrPort dst) {
  base::ScopeExit closing([&conn] { conn->close(); });
  Meta meta;
  meta.Network = "tcp";
  meta.Src = src;
  meta.Dst = dst;
  auto served = co_await self->serveDNS(*conn, meta);
  (void)served;  // however it ended, the connection closes
}

base::Task<base::Status> stack::serveDNS(base::Stream& conn, const Meta& meta) {
  std::array<uint8_t, 2> head{};
  std::vector<uint8_t> query;
  std::vector<uint8_t> out;
  for (;;) {
    // One deadline covers the length and the message.
    (void)conn.setReadDeadline(base::Clock::now() + kDNSTCPReadTimeout);
    auto gotHead = co_await base::readFull(conn, boost::asio::buffer(head));
    if (!gotHead) co_return gotHead;
    const size_t len = be16(head.data());
    if (len == 0) co_return base::ok();
    query.resize(len);
    auto gotQuery = co_await base::readFull(conn, boost::asio::buffer(query));
    if (!gotQuery) co_return gotQuery;
    count(st_.dnsQueries);
    auto reply = co_await resolve(query, meta);
    if (!reply || reply->size() > kMaxDNSTCPMessage) co_return base::ok();
    out.resize(2 + reply->size());
    putBe16(out.data(), static_cast<uint16_t>(reply->size()));
    std::memcpy(out.data() + 2, reply->data(), reply->size());
    (void)conn.setWriteDeadline(base::Clock::now() + kDNSTCPWriteTimeout);
    auto written = co_await conn.writeAll(boost::asio::buffer(out));
    if (!written) co_return written;
  }
}

}  // namespace orvo::proxy::tun
