/*
 * Checks the two header parsers on hand-built bytes, then peekConn::sniffHost over memory pipes
 * driven by a manual clock. parseSNI takes a host from a TLS ClientHello and parseHTTPHost takes
 * one from an HTTP request head; both lower-case the host and give "" when they find no usable
 * host. sniffHost waits up to its limit for enough bytes, reports host and protocol, and keeps
 * every byte it read, so later reads give the whole stream back from its first byte. The last
 * check runs peekConn through the shared stream conformance suite.
 */
#include "proxy/core/sniff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_conformance.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;

// Big-endian length fields: u16(300) gives the bytes 0x01 0x2c. Bits above 16, or above 24 for
// u24, are dropped.
std::string u16(size_t n) { return {char(n >> 8), char(n & 0xff)}; }
std::string u24(size_t n) { return {char(n >> 16), char((n >> 8) & 0xff), char(n & 0xff)}; }

// TLS extension layout: two-byte type, two-byte data length, then the data.
std::string extension(int type, const std::string& data) { return u16(type) + u16(data.size()) + data; }

// A server_name extension listing (name type, name) entries.
std::string serverNames(const std::vector<std::pair<int, std::string>>& names) {
  // Each entry is a one-byte name type, a two-byte length and the name. For {0, "api.test"} that
  // is 1 + 2 + 8 = 11 bytes, and the extension data becomes 13 bytes with the list length in
  // front.
  std::string list;
  for (const auto& [type, name] : names) list += char(type) + u16(name.size()) + name;
  return extension(0, u16(list.size()) + list);
}

// A TLS handshake record holding a ClientHello with the given extensions.
std::string clientHello(const std::string& extensions) {
  // With no extensions the body is 34 + 5 + 6 + 2 + 2 = 49 bytes, the handshake 53 and the record
  // 58.
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r');  // version, random
  body += char(4) + std::string("sess");                 // session id
  body += u16(4) + std::string("\x13\x01\x13\x02", 4);   // cipher suites
  body += std::string("\x01\x00", 2);                    // compression: null
  body += u16(extensions.size()) + extensions;
  // Handshake type 1 is ClientHello, followed by its 24-bit body length.
  std::string hs = char(1) + u24(body.size()) + body;
  // Record header: content type 0x16 (handshake), record version 3.1 and the 16-bit length of the
  // handshake.
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

// The view borrows the string's bytes, so the string must outlive every use of the span.
std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ParseSNI, ServerNameOfClientHello) {
  // An ALPN extension (type 16) comes first, so the parser must skip an extension it does not read
  // before it reaches server_name.
  const std::string alpn = extension(16, u16(3) + std::string("\x02h2", 3));
  const std::string named = clientHello(alpn + serverNames({{0, "WWW.Example.COM"}}));
  // The cut cases work by length. Dropping the last 10 bytes ends the record inside the name. Byte
  // 0 is the record type and byte 5 the handshake type. Eight bytes stop before the 5-byte record
  // header plus the 4-byte handshake header are complete. Forty bytes end inside the 32-byte
  // random. The undialable-name case expects "" even though a valid entry follows, so the first
  // host-name entry decides.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"capitals come out in lower case", named, "www.example.com"},
      {"no server-name extension", clientHello(alpn), ""},
      {"an entry of another name type first",
       clientHello(serverNames({{1, "other"}, {0, "api.test"}})), "api.test"},
      {"an extension without a host name entry is passed over",
       clientHello(serverNames({{1, "x"}}) + serverNames({{0, "second.test"}})), "second.test"},
      {"an entry that does not fit ends the search",
       clientHello(extension(0, u16(9) + char(0) + u16(200) + "short")), ""},
      {"an extension that does not fit ends the search", clientHello(u16(0) + u16(500) + "x"), ""},
      {"cut before the name", named.substr(0, named.size() - 10), ""},
      {"not a handshake record", "\x17" + named.substr(1), ""},
      {"not a ClientHello", named.substr(0, 5) + "\x02" + named.substr(6), ""},
      {"shorter than a header", named.substr(0, 8), ""},
      {"handshake shorter than version and random", named.substr(0, 40), ""},
      {"a name the engine cannot dial gives none",
       clientHello(serverNames({{0, "exa mple.test"}, {0, "second.test"}})), ""},
      {"an address is a host", clientHello(serverNames({{0, "192.0.2.1"}})), "192.0.2.1"},
  };
  // The case name is printed beside any mismatch, so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parseSNI(span(c.bytes)), c.want) << c.name;
}

TEST(ParseHTTPHost, HostHeader) {
  // These cases pin down the parser's rules. The key match ignores case and surrounding blanks.
  // The port and the IPv6 brackets are stripped. A last line without CRLF still counts. The
  // request must start with an upper-case method from the table followed by a blank. The search
  // stops at the first empty line. The request line is never taken as a header.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"name and port", "GET / HTTP/1.1\r\nHost: Intranet.Test:8080\r\n\r\n", "intranet.test"},
      {"other headers first, odd key case and blanks",
       "POST /x HTTP/1.1\r\nAccept: */*\r\n hOST :  a.example \r\n\r\n", "a.example"},
      {"address in brackets with a port", "PUT / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n",
       "2001:db8::1"},
      {"address in brackets", "HEAD / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "::1"},
      {"the header may be cut at the end", "TRACE / HTTP/1.1\r\nHost: cut.test", "cut.test"},
      {"lines without a colon are passed over", "OPTIONS * HTTP/1.1\r\njunk\r\nHost: o.test\r\n",
       "o.test"},
      {"every method of the table", "CONNECT a:443 HTTP/1.1\r\nHost: c.test:443\r\n\r\n", "c.test"},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: d.test\r\n\r\n", "d.test"},
      {"PATCH", "PATCH / HTTP/1.1\r\nHost: p.test\r\n\r\n", "p.test"},
      {"a method not in the table", "get / HTTP/1.1\r\nHost: lower.test\r\n\r\n", ""},
      {"a method without its blank", "GET/ HTTP/1.1\r\nHost: x.test\r\n\r\n", ""},
      {"headers end at the empty line", "GET / HTTP/1.1\r\n\r\nHost: body.test\r\n", ""},
      {"no Host line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", ""},
      {"the request line is not a header", "GET Host: x HTTP/1.1\r\n\r\n", ""},
      {"a name the engine cannot dial gives none", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", ""},
      {"a host that does not split from its port gives none",
       "GET / HTTP/1.1\r\nHost: a.test:80:90\r\n\r\n", ""},
      {"invalid bytes and a stray bracket",
       "PUT / HTTP/1.1\r\nHost:\xe0\xa4\xcd\xcf\xcf\xce\xc5\x94"
       "b8::1]:80\r\n\r\n",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPHost(c.bytes), c.want) << c.name;
}

// clock_ stands in for the time that sniffHost's limit is measured against; the tests reach the
// limit only by advancing it.
class SniffTest : public ::testing::Test {
 protected:
  testing::ManualClock clock_;
  boost::asio::io_context io_;
};

// Reads everything the connection delivers until the far end closes.
base::Task<std::string> drain(std::shared_ptr<peekConn> conn) {
  std::string out;
  char buf[7];  // small reads: the held bytes come out over several of them
  for (;;) {
    auto n = co_await conn->readSome(asio::buffer(buf));
    // An empty result marks the end of the stream; everything collected so far is returned.
    if (!n) co_return out;
    out.append(buf, *n);
  }
}

TEST_F(SniffTest, FindsTheHostAndConsumesNothing) {
  // Bytes after the header end ("body" and "more") check that sniffing neither needs the end of
  // the data nor loses what follows.
  const std::string http = "GET / HTTP/1.1\r\nHost: Web.Test:8080\r\n\r\nbody";
  const std::string tls = clientHello(serverNames({{0, "Secure.Test"}})) + "more";
  struct Case {
    std::string first;
    Sniffed want;
  } cases[] = {
      {http, {"web.test", "http"}},
      {tls, {"secure.test", "tls"}},
      {"SSH-2.0-client\r\n", {}},
      {clientHello(""), {"", "tls"}},
  };
  // The SSH line gives an empty Sniffed, with neither host nor protocol. A ClientHello without
  // server_name still reports "tls" with an empty host.
  for (const auto& c : cases) {
    // Each case gets a fresh pipe and connection, so held bytes never carry over between cases.
    auto [near, far] = base::memoryPipe(io_.get_executor());
    auto conn = std::make_shared<peekConn>(near);
    std::string got = testing::runTask(
        io_, [](std::shared_ptr<peekConn> pc, std::shared_ptr<base::MemoryPipeEnd> peer,
                std::string first, Sniffed want) -> base::Task<std::string> {
          // The clock is not advanced in this test, so each result has to come from the bytes that
          // arrived.
          EXPECT_TRUE(co_await peer->writeAll(asio::buffer(first)));
          Sniffed s = co_await pc->sniffHost(300ms);
          EXPECT_EQ(s, want) << first;
          // Sniffing holds every byte it read, here the whole first write, rather than consuming
          // it.
          EXPECT_EQ(pc->buffered(), first.size());
          (void)peer->closeWrite();
          co_return co_await drain(pc);
        }(conn, far, c.first, c.want));
    EXPECT_EQ(got, c.first);
    // Once every held byte has been read out, the connection must have released its pooled buffer.
    EXPECT_EQ(base::RelayBuffer::inUse(), 0u) << "a drained connection holds no buffer";
  }
}

TEST_F(SniffTest, SilentClientGivesNothingAndIsReadLater) {
  auto [near, far] = base::memoryPipe(io_.get_executor());
  auto conn = std::make_shared<peekConn>(near);
  testing::runTask(io_, [](testing::ManualClock& clock, std::shared_ptr<peekConn> pc,
                           std::shared_ptr<base::MemoryPipeEnd> peer) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // sniffHost runs in the background so the test can move the clock while it waits.
    testing::Background<Sniffed> sniff(ex, pc->sniffHost(300ms));
    co_await testing::settle();
    // At 299 ms the limit is not reached; the final 1 ms below brings it to exactly 300 ms, which
    // ends the sniff with an empty result.
    clock.advance(299ms);
    co_await testing::settle();
    EXPECT_FALSE(sniff.done());
    clock.advance(1ms);
    Sniffed nothing;
    EXPECT_EQ(co_await sniff.result(), nothing);
    // The deadline is gone: a read long after the limit still waits for the bytes.
    clock.advance(10s);
    testing::Background<std::string> rest(ex, drain(pc));
    co_await testing::settle();
    // Ten seconds past the limit the read is still pending, so no timeout is left on the
    // connection after sniffing.
    EXPECT_FALSE(rest.done());
    const std::string late = "GET / HTTP/1.1\r\n\r\n";
    CO_ASSERT_TRUE(co_await peer->writeAll(asio::buffer(late)));
    (void)peer->closeWrite();
    EXPECT_EQ(co_await rest.result(), late);
  }(clock_, conn, far));
}

TEST_F(SniffTest, RecordCutByTheLimitIsParsedAsFarAsItCame) {
  // The 200-byte extension of type 21 puts the name either after the padding (hello) or before it
  // (early), so a cut near the end hides only the late name.
  const std::string hello = clientHello(extension(21, std::string(200, '\0')) +
                                        serverNames({{0, "late.test"}}));
  const std::string early = clientHello(serverNames({{0, "early.test"}}) +
                                        extension(21, std::string(200, '\0')));
  struct Case {
    std::string record;
    size_t sent;
    Sniffed want;
  } cases[] = {
      {early, early.size() - 100, {"early.test", "tls"}},
      {hello, hello.size() - 5, {"", "tls"}},
      {hello, 3, {"", "tls"}},  // not even the record header
  };
  for (const auto& c : cases) {
    auto [near, far] = base::memoryPipe(io_.get_executor());
    auto conn = std::make_shared<peekConn>(near);
    testing::runTask(io_, [](testing::ManualClock& clock, std::shared_ptr<peekConn> pc,
                             std::shared_ptr<base::MemoryPipeEnd> peer,
                             Case cs) -> base::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      testing::Background<Sniffed> sniff(ex, pc->sniffHost(300ms));
      std::string part = cs.record.substr(0, cs.sent);
      CO_ASSERT_TRUE(co_await peer->writeAll(asio::buffer(part)));
      co_await testing::settle();
      // An incomplete record keeps sniffHost waiting; only the limit ends it.
      EXPECT_FALSE(sniff.done());
      clock.advance(300ms);
      EXPECT_EQ(co_await sniff.result(), cs.want);
      std::string rest = cs.record.substr(cs.sent);
      CO_ASSERT_TRUE(co_await peer->writeAll(asio::buffer(rest)));
      (void)peer->closeWrite();
      // The bytes read while sniffing come out first, followed by the rest, giving the record
      // unchanged.
      EXPECT_EQ(co_await drain(pc), cs.record);
    }(clock_, conn, far, c));
  }
}

TEST_F(SniffTest, ClientHelloArrivingByteByByte) {
  const std::string hello = clientHello(serverNames({{0, "slow.test"}}));
  // maxChunk = 1 limits each read to one byte, so the record reaches sniffHost in many small
  // reads.
  auto [near, far] = base::memoryPipe(io_.get_executor(), base::PipeOptions{.maxChunk = 1});
  auto conn = std::make_shared<peekConn>(near);
  testing::runTask(io_, [](std::shared_ptr<peekConn> pc,
                           std::shared_ptr<base::MemoryPipeEnd> peer,
                           std::string h) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::Background<Sniffed> sniff(ex, pc->sniffHost(300ms));
    for (char ch : h) {
      CO_ASSERT_TRUE(co_await peer->writeAll(asio::buffer(&ch, 1)));
      // The settle step lets the sniffing task take each byte before the next one is written.
      co_await testing::settle(2);
    }
    Sniffed want{"slow.test", "tls"};
    EXPECT_EQ(co_await sniff.result(), want);
    // Even after many one-byte reads, every byte stays held for the reader that follows.
    EXPECT_EQ(pc->buffered(), h.size());
  }(conn, far, hello));
}

// The read-ahead layer passes the stream contract (the relay's pooled reads included).
base::StreamPtr peeking(base::StreamPtr s) { return std::make_shared<peekConn>(std::move(s)); }
ORVO_STREAM_CONFORMANCE(Sniff,
                        orvo::testing::layerCase("PeekConnOverTcp", orvo::testing::tcp4Case(),
                                                 peeking));

}  // namespace
}  // namespace orvo::proxy::core
