/*
 * Checks whether a DNS server answers at an address. ProbeDNS parses the server and calls
 * probeDNSAt with port 53 and a 1 s limit. probeDNSAt dials a UDP socket, sets its read deadline,
 * sends probeQuery with a random id and reads until a matching response arrives. Socket errors
 * pass through classifyProbeErr, which maps errno values to errNothingListening or
 * errAddrUnusable. settleProbeDNS calls ProbeDNS repeatedly while nothing listens.
 */
#include "internal/sysnet/probe.hpp"

#include <cerrno>

#include "base/random.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"
#include "base/udp.hpp"
#include "internal/sysnet/errors.hpp"

namespace orvo::internal::sysnet {

namespace {

constexpr size_t kProbeBuffer = 1500;
// A reply shorter than the 12-byte DNS header is ignored. Only its first three bytes are examined,
// whatever the 1500-byte buffer holds.
constexpr size_t kDNSHeader = 12;

base::Error notAnAddress(std::string_view server) {
  return base::errorf("sysnet: {} is not an IP address", base::quote(server));
}

}  // namespace

std::array<uint8_t, kProbeQuerySize> probeQuery(uint16_t id) {
  // The id goes in big-endian order, and 0x01 0x00 sets only the recursion-desired bit. The name
  // is one label: length 9, the nine letters, then a zero byte. 12 header + 1 + 9 + 1 + 4 for type
  // and class = 27, which is kProbeQuerySize.
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id & 0xff),
          0x01,
          0x00,  // recursion desired
          0x00,
          0x01,  // one question
          0x00,
          0x00,
          0x00,
          0x00,  // no answers, no authority
          0x00,
          0x00,  // no additional records
          9,
          'l',
          'o',
          'c',
          'a',
          'l',
          'h',
          'o',
          's',
          't',
          0,
          0x00,
          0x01,  // type A
          0x00,
          0x01};  // class IN
}

bool portClosed(const base::Error& err) { return base::isErrno(err, ECONNREFUSED); }

bool addrUnusable(const base::Error& err) {
  for (int code : {EADDRNOTAVAIL, EAFNOSUPPORT, ENETUNREACH, EHOSTUNREACH, EPROTONOSUPPORT}) {
    if (base::isErrno(err, code)) return true;
  }
  return false;
}

base::Error classifyProbeErr(std::string_view addr, const base::Error& err) {
  if (portClosed(err)) return base::wrapf(errNothingListening(), "sysnet: DNS at {}", addr);
  if (addrUnusable(err)) return base::wrapf(errAddrUnusable(), "sysnet: DNS at {}", addr);
  return base::wrapf(err, "sysnet: probe DNS at {}", addr);
}

base::Task<base::Status> probeDNSAt(base::Call call, base::Addr ip, uint16_t port,
                                    base::Duration limit) {
  const base::AddrPort peer(ip, port);
  const std::string where = peer.toString();
  auto ex = co_await base::asio::this_coro::executor;
  auto dialled = base::dialUdp(ex, peer);
  if (!dialled) {
    // At dial time only the unusable-address errno values are mapped; any other dial error is
    // wrapped as it is.
    if (addrUnusable(dialled.error())) {
      co_return base::fail(base::wrapf(errAddrUnusable(), "sysnet: DNS at {}", where));
    }
    co_return base::fail(base::wrapf(dialled.error(), "sysnet: probe DNS at {}", where));
  }
  std::shared_ptr<base::UdpPacketConn> conn = *dialled;
  // The socket is closed on every co_return below, including the error paths.
  base::ScopeExit closeOnReturn([conn] { conn->close(); });

  base::TimePoint deadline = base::Clock::now() + limit;
  // The earlier of the limit and the call's own deadline is used.
  if (auto d = call.deadline(); d && *d < deadline) deadline = *d;
  if (auto st = conn->setReadDeadline(deadline); !st)
    co_return base::fail(classifyProbeErr(where, st.error()));

  std::array<uint8_t, 2> idBytes{};
  base::secureRandomBytes(idBytes);
  // A fresh random id keeps a stray or late reply to another query from matching.
  const std::array<uint8_t, kProbeQuerySize> query =
      probeQuery(static_cast<uint16_t>(idBytes[0] << 8 | idBytes[1]));
  base::Status sent = co_await call.bound(conn->writeTo(base::asio::buffer(query), peer));
  if (!sent) co_return base::fail(classifyProbeErr(where, sent.error()));

  std::array<uint8_t, kProbeBuffer> buf{};
  for (;;) {
    base::Result<base::PacketConn::Datagram> got =
        co_await call.bound(conn->readFrom(base::asio::buffer(buf)));
    if (!got) {
      const base::Error& err = got.error();
      // The call's deadline stands for the socket's: it ends the wait as the limit does.
      bool timedOut =
          base::is(err, base::ErrTimeout()) || base::is(err, base::ErrDeadlineExceeded());
      if (!timedOut) co_return base::fail(classifyProbeErr(where, err));
      if (ip.isLoopback()) co_return base::ok();
      co_return base::fail(base::errorf("sysnet: no answer from the DNS server at {} within {}",
                                        where, base::durationText(limit)));
    }
    // The id must match and byte 2 must have the response bit 0x80 set. The response code is not
    // checked, so an error response still counts as an answer. Non-matching datagrams loop back to
    // read again.
    if (got->size >= kDNSHeader && buf[0] == query[0] && buf[1] == query[1] &&
        (buf[2] & 0x80) != 0) {
      co_return base::ok();
    }
  }
}

base::Task<base::Status> ProbeDNS(base::Call call, std::string server) {
  auto ip = base::parseAddr(base::trimSpaceUnicode(server));
  // A zone-scoped IPv6 address is refused even though it parses.
  if (!ip || !ip->zone().empty()) co_return base::fail(notAnAddress(server));
  base::Status st = co_await probeDNSAt(std::move(call), *ip, kDNSPort, kProbeLimit);
  co_return st;
}

base::Task<base::Status> settleProbeDNS(base::Call call, std::string server) {
  const base::TimePoint deadline = base::Clock::now() + kSettleWindow;
  for (;;) {
    base::Status st = co_await ProbeDNS(call, server);
    // Stops on success, on any error other than nothing-listening, or once the 2 s window has
    // passed. A probe already running when the window ends still gets its full limit.
    if (st || !base::is(st.error(), errNothingListening()) || base::Clock::now() > deadline) {
      co_return st;
    }
    base::Status slept = co_await base::sleepFor(call, kSettlePause);
    // When the pause fails (the call ended), the last probe's result is returned rather than the
    // sleep's error.
    if (!slept) co_return st;
  }
}

}  // namespace orvo::internal::sysnet
