// libFuzzer target for what the SOCKS clients read from a server (scripts/fuzz
// socks_client). The first byte picks the exchange, the second sets the most one read of
// the server's bytes brings (1 to 256); the rest is what the server sends before it closes:
//   0  the SOCKS5 greeting without sign-in: the method the server chose;
//   1  the greeting with sign-in: the method, then the sign-in status;
//   2  a SOCKS5 CONNECT: the reply and its bound address;
//   3  a SOCKS4 CONNECT: the 8-byte reply;
//   4  the datagrams of a SOCKS5 UDP association, each a flags byte (the sender: the relay,
//      the relay as an IPv4-mapped address, another address, unknown), a two-byte length
//      and its bytes; here the second byte sets the reader's buffer (0 to 4335 bytes).
//
// Besides crashes and sanitizer reports it checks the outcome against a plain reading of
// the bytes: what the server refused, or sent malformed, fails with the engine's dial
// error, and only what it granted succeeds; an accepted bound address is the one the bytes
// hold and re-encodes to bytes that parse the same; each datagram read is one from the
// relay with a well-formed header, its payload the bytes behind the header (cut to the
// reader's buffer) and its sender the header's address, re-encoding alike.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "outbound_client.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/socks.hpp"

namespace asio = boost::asio;
namespace base = orvo::base;
namespace fuzz = orvo::fuzz;
using namespace orvo::proxy::outbound;

namespace {

// How an exchange ended: its error, or the bound address of a granted request.
struct Outcome {
  base::Error err;
  target bound;
  uint8_t method = 0;
};

base::Task<Outcome> greet(base::StreamPtr c, std::string user) {
  auto m = co_await socks5Handshake(c, user, user.empty() ? "" : "pw!");
  if (!m) co_return Outcome{.err = m.error()};
  co_return Outcome{.method = *m};
}

base::Task<Outcome> connect5(base::StreamPtr c) {
  target t{.host = "example.com", .port = 443};
  auto bound = co_await socks5Request(c, 1, t);
  if (!bound) co_return Outcome{.err = bound.error()};
  co_return Outcome{.bound = *bound};
}

base::Task<Outcome> connect4(base::StreamPtr c) {
  target t{.addr = base::Addr::from4({192, 0, 2, 7}), .port = 443};
  auto st = co_await socks4Request(c, t, "bob");
  if (!st) co_return Outcome{.err = st.error()};
  co_return Outcome{};
}

// A refusal must be the engine's dial error, with words for the user.
void checkRefusal(const Outcome& o, std::string_view input) {
  const auto* e = base::as<DialError>(o.err);
  if (!e || o.err.message().empty()) failInvariant("a failure without a dial error", input);
}

void exchange(uint8_t which, base::PipeOptions opts, const std::string& s, std::string_view input) {
  auto u = [&](size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : -1; };
  bool wantOK = false;
  Outcome got;
  switch (which) {
    case 0:
      wantOK = u(0) == 5 && u(1) == 0;
      got =
          fuzz::runAgainst<Outcome>(input, s, opts, [](base::StreamPtr c) { return greet(c, ""); });
      break;
    case 1:
      // The sign-in status's version byte is not looked at; its status byte is.
      wantOK = u(0) == 5 && (u(1) == 0 || (u(1) == 2 && u(3) == 0));
      got = fuzz::runAgainst<Outcome>(input, s, opts,
                                      [](base::StreamPtr c) { return greet(c, "me"); });
      break;
    case 2: {
      base::Result<std::pair<target, size_t>> addr = base::fail(errTruncatedAddress());
      if (s.size() >= 4) addr = parseSOCKSAddr(fuzz::bytesOf(s).subspan(3));
      wantOK = u(0) == 5 && u(1) == 0 && addr;
      got = fuzz::runAgainst<Outcome>(input, s, opts, connect5);
      if (!got.err && wantOK) {
        if (!(got.bound == addr->first)) {
          failInvariant("a bound address the bytes do not hold", input);
        }
        if (!fuzz::socksRoundTrips(got.bound)) {
          failInvariant("a bound address that does not re-encode alike", input);
        }
      }
      break;
    }
    default:
      wantOK = s.size() >= 8 && (u(0) == 0 || u(0) == 4) && u(1) == 90;
      got = fuzz::runAgainst<Outcome>(input, s, opts, connect4);
      break;
  }
  if (got.err && wantOK) failInvariant("a granted request failed", input);
  if (!got.err && !wantOK) failInvariant("a refused or malformed reply succeeded", input);
  if (got.err) checkRefusal(got, input);
  if (!got.err && which <= 1 && got.method != u(1)) {
    failInvariant("a method the server did not choose", input);
  }
}

// ---- the association's datagrams ----

const base::AddrPort kRelay(base::Addr::from4({127, 0, 0, 1}), 1080);

void datagrams(fuzz::Input& in, size_t bufSize) {
  std::deque<fuzz::ScriptedPacketConn::Datagram> script;
  std::vector<fuzz::DatagramWant> want;
  while (!in.empty()) {
    uint8_t flags = in.byte();
    std::string d = in.take(in.u16());
    base::PacketAddr from;
    switch (flags & 3) {
      case 0:
        from = kRelay;
        break;
      case 1:
        from = base::AddrPort(*base::parseAddr("::ffff:127.0.0.1"), kRelay.port());
        break;
      case 2:
        from = base::AddrPort(kRelay.addr(), 1081);
        break;
      default:
        break;  // a sender the socket could not tell
    }
    // A plain reading: from the relay (or unknown), no fragment, a whole address.
    if ((flags & 3) != 2 && d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0) {
      if (auto a = parseSOCKSAddr(fuzz::bytesOf(d).subspan(3))) {
        want.push_back({d.substr(3 + a->second), a->first});
      }
    }
    script.push_back({std::move(d), std::move(from)});
  }

  std::vector<fuzz::DatagramRead> reads;
  base::Error end;
  {
    asio::io_context io;
    auto [ctrl, far] = base::memoryPipe(io.get_executor());
    auto pc = std::make_shared<socks5PacketConn>(
        ctrl, std::make_shared<fuzz::ScriptedPacketConn>(io.get_executor(), std::move(script)),
        kRelay.toString());
    asio::co_spawn(io, fuzz::readDatagrams(pc, bufSize, &reads, &end), fuzz::rethrow);
    pc.reset();
    io.run();
  }
  if (!base::is(end, base::ErrClosed())) {
    failInvariant("the reads did not end with the socket's error", in.all());
  }
  fuzz::checkDatagrams(reads, want, bufSize, in.all());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (size < 2) return 0;
  uint8_t which = in.byte() % 5;
  uint8_t second = in.byte();
  if (which == 4) {
    datagrams(in, size_t{second} * 17);
    return 0;
  }
  base::PipeOptions opts;
  opts.maxChunk = second + 1u;
  exchange(which, opts, in.rest(), in.all());
  return 0;
}
