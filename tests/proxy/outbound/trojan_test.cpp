// The Trojan client: the key against OpenSSL's SHA-224 command-line digest of known
// passwords, the request header byte for byte, the deferred header of the stream through
// the protocol check, the stream conformance suite, and the datagram frames both ways and
// the datagram conformance suite.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/memory_pipe.hpp"

#include "proxy/outbound/trojan.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/protocol_check.hpp"
#include "support/packet_conformance.hpp"
#include "support/stream_conformance.hpp"

namespace orvo::proxy::outbound {
namespace {

using testing::bytes;

TEST(TrojanKey, IsHexSHA224) {
  // sha224sum of the empty string and of "trojan-pass-1" (no newline).
  EXPECT_EQ(trojanKey(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  std::string k = trojanKey("trojan-pass-1");
  // 56 hex digits make the 28 bytes of a SHA-224 digest, and only lowercase digits appear.
  EXPECT_EQ(k.size(), 56u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(trojanKey(" trojan-pass-1"), k);  // used as stored, no trimming
}

// Turns bytes into a string so headers and frames can be compared and joined as text.
std::string str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(TrojanStream, FirstWriteCarriesTheHeader) {
  std::string key = trojanKey("pw");
  auto t = *parseTarget("10.0.0.1:80");
  std::string header = key + "\r\n" + bytes({1, 1, 10, 0, 0, 1, 0, 0x50}) + "\r\n";
  ASSERT_EQ(str(trojanRequest(key, 1, t)), header);
  auto named = *parseTarget("example.com:53");
  // The first 3 is the command and the second the name address type, followed by the length 11.
  EXPECT_EQ(str(trojanRequest(key, 3, named)),
            key + "\r\n" + bytes({3, 3, 11}) + "example.com" + bytes({0, 53}) + "\r\n");

  // The first write: header and data in one write of the stream below; later writes
  // unchanged.
  boost::asio::io_context io;
  testing::runTask(io, [&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    // The connection holds the request until its first write; one readSome at the far end must
    // return header and data together.
    auto c = std::make_shared<trojanConn>(near, trojanRequest(key, 1, t));
    auto w = co_await c->writeAll(asio::buffer("0123456789", 10));
    CO_ASSERT_TRUE(testing::succeeded(w));
    std::vector<char> buf(4096);
    auto n = co_await far->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(testing::succeeded(n));
    EXPECT_EQ(testing::hex(std::string(buf.data(), *n)), testing::hex(header + "0123456789"));
    // Later writes carry only their own bytes, never the header again.
    w = co_await c->writeAll(asio::buffer("more", 4));
    CO_ASSERT_TRUE(testing::succeeded(w));
    n = co_await far->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(testing::succeeded(n));
    EXPECT_EQ(std::string(buf.data(), *n), "more");
  }());
}

TEST(TrojanStream, ReadFirstSendsTheHeaderAlone) {
  std::string key = trojanKey("pw");
  auto t = *parseTarget("[::1]:443");
  std::string header = str(trojanRequest(key, 1, t));
  testing::ProtocolScript script;
  // The far end expects the header before it sends anything, so a read that comes first must push
  // the header out alone; "after" then follows with no second header.
  script.expect(header).send("reply").closeWrite().expect("after").succeeds();
  testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
    auto c = std::make_shared<trojanConn>(s, trojanRequest(key, 1, t));
    std::string got(5, '\0');
    if (auto st = co_await base::readFull(*c, asio::buffer(got)); !st) co_return st;
    if (got != "reply") co_return base::fail(base::errorf("read {}", got));
    co_return co_await c->writeAll(asio::buffer("after", 5));
  });
}

// Wraps a lower stream case: side a becomes a trojanConn, its header is flushed and taken at side
// b, so the suite afterwards sees a plain byte stream both ways.
testing::StreamCase trojanCase(testing::StreamCase below) {
  auto make = [below](const testing::TempDir& dir)
      -> base::Task<base::Result<testing::ConformancePair>> {
    auto pair = co_await below.make(dir);
    if (!pair) co_return base::fail(pair.error());
    auto header = trojanRequest(trojanKey("conformance"), 1, *parseTarget("127.0.0.1:1"));
    auto a = std::make_shared<trojanConn>(pair->a, header);
    // The header goes out and the far end takes it, as a server would, before the suite.
    std::span<const uint8_t> none;
    // An empty write is enough to push the pending header out.
    auto st = co_await a->writeAll(asio::buffer(none.data(), 0));
    if (!st) co_return base::fail(st.error());
    std::string got(header.size(), '\0');
    // The far end reads exactly the header's length, so no header byte is left for the suite to
    // see.
    auto r = co_await base::readFull(*pair->b, asio::buffer(got));
    if (!r) co_return base::fail(r.error());
    co_return testing::ConformancePair{a, pair->b, pair->a.get()};
  };
  return {"TrojanOver" + below.name, below.traits, make};
}

// The suite runs over IPv4 TCP and over an in-memory pipe.
ORVO_STREAM_CONFORMANCE(Trojan, trojanCase(testing::tcp4Case()), trojanCase(testing::pipeCase()));

// ---- datagrams ----

std::string frame(std::string_view peer, std::string_view payload) {
  // A frame is the SOCKS address, a two-byte length, CRLF and the payload, as the expected strings
  // below spell out.
  std::vector<uint8_t> out;
  appendTrojanFrame(out, *parseTarget(peer),
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                             payload.size()));
  return str(out);
}

base::PacketAddr named(std::string host, uint16_t port) {
  return base::PacketAddr::named(std::move(host), port);
}

TEST(TrojanDatagrams, TheFirstCarriesTheHeader) {
  std::string key = trojanKey("udp");
  // An 11-byte name, port 53: 56 + 2 + 1 + 13 + 2 + 2 = 76 bytes of header.
  std::string header = key + "\r\n" + bytes({3, 3, 11}) + "example.com" + bytes({0, 53}) + "\r\n";
  ASSERT_EQ(header.size(), 76u);
  // 1 + 1 + 11 + 2 = 15 address bytes, length 0x0005, CRLF, then "query".
  std::string first = bytes({3, 11}) + "example.com" + bytes({0, 53, 0, 5, '\r', '\n'}) + "query";
  ASSERT_EQ(frame("example.com:53", "query"), first);
  std::string second = bytes({1, 10, 0, 0, 1, 0x01, 0xBB, 0, 2, '\r', '\n'}) + "hi";
  testing::ProtocolScript script;
  script.expect(header + first).expect(second).send(frame("example.com:53", "answer")).succeeds();
  testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
    auto pc = std::make_shared<trojanPacketConn>(s, key);
    auto st = co_await pc->writeTo(asio::buffer("query", 5), named("example.com", 53));
    if (!st) co_return st;
    st = co_await pc->writeTo(asio::buffer("hi", 2), *base::parseAddrPort("10.0.0.1:443"));
    if (!st) co_return st;
    std::array<char, 16> buf{};
    auto got = co_await pc->readFrom(asio::buffer(buf));
    if (!got) co_return base::fail(got.error());
    // The sender must come back as the name it was framed with, not as an address.
    if (std::string(buf.data(), got->size) != "answer" || got->from != named("example.com", 53)) {
      co_return base::fail(base::errorf("read {} bytes from {}", got->size, got->from.toString()));
    }
    co_return base::ok();
  });
}

// Fails its first write, then writes through.
class failFirstWrite final : public base::StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  base::Task<base::Status> writeAll(asio::const_buffer buf) override {
    // std::exchange clears fail_ on the first call, so exactly the first write fails and every
    // later one passes through.
    if (std::exchange(fail_, false)) co_return base::fail(base::Error::New("first write lost"));
    co_return co_await StreamWrapper::writeAll(buf);
  }

 private:
  bool fail_ = true;
};

TEST(TrojanDatagrams, SizesAndAFailedFirstWrite) {
  boost::asio::io_context io;
  testing::runTask(io, [&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    std::string key = trojanKey("udp");
    auto pc = std::make_shared<trojanPacketConn>(std::make_shared<failFirstWrite>(near), key);
    base::PacketAddr to = *base::parseAddrPort("127.0.0.1:53");
    // The failed first datagram leaves the header to the next one.
    auto lost = co_await pc->writeTo(asio::buffer("lost", 4), to);
    CO_ASSERT_TRUE(!lost);
    EXPECT_EQ(lost.error().message(), "first write lost");

    // One byte past kTrojanMaxDatagram is refused before anything is written, as far->buffered()
    // confirms below.
    std::string big(kTrojanMaxDatagram + 1, 'x');
    auto tooLarge = co_await pc->writeTo(asio::buffer(big), to);
    CO_ASSERT_TRUE(!tooLarge);
    EXPECT_EQ(tooLarge.error().message(), "trojan: datagram too large");
    // The largest one goes out, with the header.
    big.pop_back();
    // The write runs in the background so this coroutine can read the far end while the large
    // frame goes through the pipe.
    testing::Background<base::Status> wrote(ex, pc->writeTo(asio::buffer(big), to));
    std::string want = str(trojanRequest(key, 3, *parseTarget("127.0.0.1:53"))) +
                       frame("127.0.0.1:53", big);
    std::string got(want.size(), '\0');
    auto r = co_await base::readFull(*far, asio::buffer(got));
    CO_ASSERT_TRUE(testing::succeeded(r));
    auto w = co_await wrote.result();
    CO_ASSERT_TRUE(testing::succeeded(w));
    // The short prefix makes a readable message on mismatch, and EXPECT_TRUE on the full compare
    // keeps the huge string out of the output.
    EXPECT_EQ(got.substr(0, 90), want.substr(0, 90));
    EXPECT_TRUE(got == want);
    // Offset 75 is the 68-byte header plus the 7-byte IPv4 address, so these four bytes are the
    // length and CRLF; ff ff shows the largest datagram is 0xffff bytes.
    EXPECT_EQ(testing::hex(got.substr(56 + 3 + 7 + 2 + 7, 4)), "ff ff 0d 0a");
    EXPECT_EQ(far->buffered(), 0u);  // the refused one left nothing behind
    far->close();
    near->close();
  }());
}

// The reader: a frame whose separator is not CR LF, a 1500-byte datagram read into 1000
// bytes (the rest dropped, the next frame whole), an IPv6 and a named sender, a frame read
// into an empty buffer, the end.
TEST(TrojanDatagrams, ReadsFrames) {
  // Read into a 1000-byte buffer, this datagram yields the 1000 'a's and drops the 500 'b's; the
  // next frame must still come out whole.
  std::string big = std::string(1000, 'a') + std::string(500, 'b');
  std::string noCRLF = frame("10.1.2.3:5353", "odd");
  // In an IPv4 frame the address takes 7 bytes and the length 2, so indexes 9 and 10 are the CRLF;
  // overwriting them must not stop the reader.
  noCRLF[7 + 2] = 'x';
  noCRLF[7 + 3] = 'y';
  testing::ProtocolScript script;
  script.send(noCRLF + frame("1.2.3.4:53", big) + frame("[2001:db8::1]:443", "v6"))
      .send(frame("dns.example:53", "") + frame("5.6.7.8:9", "unseen"))
      .closeWrite()
      .succeeds();
  testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
    auto pc = std::make_shared<trojanPacketConn>(s, trojanKey("udp"));
    struct Want {
      std::string from, data;
    };
    std::vector<Want> wants = {{"10.1.2.3:5353", "odd"},
                               {"1.2.3.4:53", std::string(1000, 'a')},
                               {"[2001:db8::1]:443", "v6"},
                               {"dns.example:53", ""}};
    std::vector<char> buf(1000);
    for (const auto& w : wants) {
      auto got = co_await pc->readFrom(asio::buffer(buf));
      if (!got) co_return base::fail(got.error());
      std::string data(buf.data(), got->size);
      if (got->from.toString() != w.from || data != w.data) {
        co_return base::fail(base::errorf("read {} bytes from {}", got->size, got->from.toString()));
      }
    }
    // A zero-size buffer still takes a whole frame and reports its sender.
    auto empty = co_await pc->readFrom(asio::mutable_buffer());
    if (!empty) co_return base::fail(empty.error());
    if (empty->size != 0 || empty->from.toString() != "5.6.7.8:9") {
      co_return base::fail(
          base::errorf("read {} bytes from {}", empty->size, empty->from.toString()));
    }
    // After the far end half-closes, the next read must fail with ErrEOF.
    auto end = co_await pc->readFrom(asio::buffer(buf));
    if (end) co_return base::fail(base::errorf("read {} bytes past the end", end->size));
    if (!base::is(end.error(), base::ErrEOF())) co_return base::fail(end.error());
    co_return base::ok();
  });
}

TEST(TrojanDatagrams, BrokenFrames) {
  struct Case {
    std::string name, bytes, want;
  };
  // This frame is 7 + 2 + 2 + 7 = 18 bytes; its first 8 end inside the length field.
  std::string cut = frame("1.2.3.4:53", "payload");
  std::vector<Case> cases = {
      {"unknown address type", bytes({9, 1, 2, 3, 4, 0, 53, 0, 1, 13, 10, 0}),
       "unknown address type 9"},
      {"ends in the head", cut.substr(0, 8), "unexpected EOF"},
      {"ends in the payload", cut.substr(0, cut.size() - 1), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProtocolScript script;
    script.send(c.bytes).closeWrite().failsWith(c.want);
    testing::checkProtocol(script, [](base::StreamPtr s) -> base::Task<base::Status> {
      auto pc = std::make_shared<trojanPacketConn>(s, trojanKey("udp"));
      std::array<char, 64> buf{};
      auto got = co_await pc->readFrom(asio::buffer(buf));
      if (got) co_return base::fail(base::errorf("read {} bytes", got->size));
      // The read side stays broken.
      auto again = co_await pc->readFrom(asio::buffer(buf));
      if (again || again.error().message() != got.error().message()) {
        co_return base::fail(base::errorf("the second read differs"));
      }
      // The first error is returned so the script's failsWith can match its text.
      co_return base::fail(got.error());
    });
  }
}

// The far end of a Trojan datagram connection as a server reads and writes it: the request
// header once, then frames both ways.
struct TrojanServerEnd {
  base::StreamPtr s;
  // Bytes read from the stream and not yet taken; each receive erases what it consumed.
  std::string in;  // bytes read and not yet taken
  bool headerTaken = false;

  // Reads until `in` holds n bytes.
  base::Task<base::Status> need(size_t n) {
    std::array<char, 4096> buf{};
    // Each read may bring more than n bytes, and the surplus stays in `in` for the next call.
    while (in.size() < n) {
      auto got = co_await s->readSome(asio::buffer(buf));
      if (!got) co_return base::fail(got.error());
      in.append(buf.data(), *got);
    }
    co_return base::ok();
  }
  // The SOCKS address at `at`, read as far as needed.
  base::Task<base::Result<std::pair<target, size_t>>> addressAt(size_t at) {
    for (;;) {
      const auto* p = reinterpret_cast<const uint8_t*>(in.data());
      auto addr = parseSOCKSAddr(std::span<const uint8_t>(p + at, in.size() - at));
      // A truncated address means more bytes are needed, so one more is awaited and the parse
      // retried; success or any other error returns at once.
      if (addr || !base::is(addr.error(), errTruncatedAddress())) co_return addr;
      if (auto st = co_await need(in.size() + 1); !st) co_return base::fail(st.error());
    }
  }
  base::Task<base::Result<std::pair<std::string, base::PacketAddr>>> receive() {
    if (!headerTaken) {
      // The key, CRLF and command 3, the first peer, CRLF.
      if (auto st = co_await need(59); !st) co_return base::fail(st.error());
      // need(59) holds the key, CRLF and command, so index 58 is the command, which must be 3 for
      // datagrams.
      if (in[58] != 3) co_return base::fail(base::Error::New("not a datagram request"));
      auto addr = co_await addressAt(59);
      if (!addr) co_return base::fail(addr.error());
      // The header's closing CRLF is erased without being checked.
      if (auto st = co_await need(59 + addr->second + 2); !st) co_return base::fail(st.error());
      in.erase(0, 59 + addr->second + 2);
      headerTaken = true;
    }
    auto addr = co_await addressAt(0);
    if (!addr) co_return base::fail(addr.error());
    // The address is followed by a big-endian length and CRLF; length bytes 0x00 0x05 give 5, so
    // size is the address + 4 + 5.
    if (auto st = co_await need(addr->second + 4); !st) co_return base::fail(st.error());
    const size_t length = size_t(uint8_t(in[addr->second])) << 8 | uint8_t(in[addr->second + 1]);
    const size_t size = addr->second + 4 + length;
    if (auto st = co_await need(size); !st) co_return base::fail(st.error());
    std::string payload = in.substr(addr->second + 4, length);
    in.erase(0, size);
    co_return std::make_pair(std::move(payload), addr->first.packetAddr());
  }
};

// The datagram connection keeps the datagram contract over a memory pipe, its far end
// reading and writing the frames as a server.
base::Task<base::Result<testing::PacketPair>> trojanPacketPair() {
  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = base::memoryPipe(ex);
  testing::PacketPair p;
  p.a = std::make_shared<trojanPacketConn>(near, trojanKey("conformance"));
  p.far.addr = base::AddrPort(base::parseAddr("127.0.0.1").value(), 7);
  auto server = std::make_shared<TrojanServerEnd>();
  server->s = far;
  // Frames sent toward the client carry no header, only the sender's address and the payload.
  p.far.send = [far](std::string payload, base::PacketAddr from) -> base::Task<base::Status> {
    auto t = targetOf(from);
    if (!t) co_return base::fail(t.error());
    std::vector<uint8_t> out;
    appendTrojanFrame(
        out, *t,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    co_return co_await far->writeAll(asio::buffer(out));
  };
  // The lambda shares one TrojanServerEnd, so the header flag and buffered bytes persist across
  // receives; p.keep keeps it alive with the pair.
  p.far.receive = [server] { return server->receive(); };
  p.keep = server;
  co_return p;
}

testing::PacketCase trojanPacketCase() {
  testing::PacketTraits traits;
  // Names travel in the frames unresolved, as receive and ReadsFrames both show.
  traits.names = testing::PacketNames::carried;
  return {"TrojanPacketOverPipe", traits, trojanPacketPair};
}
ORVO_PACKET_CONFORMANCE(Trojan, trojanPacketCase());

}  // namespace
}  // namespace orvo::proxy::outbound
