// The Trojan client: the key against OpenSSL's SHA-224 command-line digest of known
// passwords, the request header byte for byte, the deferred header of the stream through
// the protocol check, and the stream conformance suite.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/memory_pipe.hpp"

#include "proxy/outbound/trojan.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/protocol_check.hpp"
#include "support/stream_conformance.hpp"

namespace orvo::proxy::outbound {
namespace {

using testing::bytes;

TEST(TrojanKey, IsHexSHA224) {
  // sha224sum of the empty string and of "trojan-pass-1" (no newline).
  EXPECT_EQ(trojanKey(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  std::string k = trojanKey("trojan-pass-1");
  EXPECT_EQ(k.size(), 56u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(trojanKey(" trojan-pass-1"), k);  // used as stored, no trimming
}

std::string str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(TrojanStream, FirstWriteCarriesTheHeader) {
  std::string key = trojanKey("pw");
  auto t = *parseTarget("10.0.0.1:80");
  std::string header = key + "\r\n" + bytes({1, 1, 10, 0, 0, 1, 0, 0x50}) + "\r\n";
  ASSERT_EQ(str(trojanRequest(key, 1, t)), header);
  auto named = *parseTarget("example.com:53");
  EXPECT_EQ(str(trojanRequest(key, 3, named)),
            key + "\r\n" + bytes({3, 3, 11}) + "example.com" + bytes({0, 53}) + "\r\n");

  // The first write: header and data in one write of the stream below; later writes
  // unchanged.
  boost::asio::io_context io;
  testing::runTask(io, [&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    auto c = std::make_shared<trojanConn>(near, trojanRequest(key, 1, t));
    auto w = co_await c->writeAll(asio::buffer("0123456789", 10));
    CO_ASSERT_TRUE(testing::succeeded(w));
    std::vector<char> buf(4096);
    auto n = co_await far->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(testing::succeeded(n));
    EXPECT_EQ(testing::hex(std::string(buf.data(), *n)), testing::hex(header + "0123456789"));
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
  script.expect(header).send("reply").closeWrite().expect("after").succeeds();
  testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
    auto c = std::make_shared<trojanConn>(s, trojanRequest(key, 1, t));
    std::string got(5, '\0');
    if (auto st = co_await base::readFull(*c, asio::buffer(got)); !st) co_return st;
    if (got != "reply") co_return base::fail(base::errorf("read {}", got));
    co_return co_await c->writeAll(asio::buffer("after", 5));
  });
}

testing::StreamCase trojanCase(testing::StreamCase below) {
  auto make = [below](const testing::TempDir& dir)
      -> base::Task<base::Result<testing::ConformancePair>> {
    auto pair = co_await below.make(dir);
    if (!pair) co_return base::fail(pair.error());
    auto header = trojanRequest(trojanKey("conformance"), 1, *parseTarget("127.0.0.1:1"));
    auto a = std::make_shared<trojanConn>(pair->a, header);
    // The header goes out and the far end takes it, as a server would, before the suite.
    std::span<const uint8_t> none;
    auto st = co_await a->writeAll(asio::buffer(none.data(), 0));
    if (!st) co_return base::fail(st.error());
    std::string got(header.size(), '\0');
    auto r = co_await base::readFull(*pair->b, asio::buffer(got));
    if (!r) co_return base::fail(r.error());
    co_return testing::ConformancePair{a, pair->b, pair->a.get()};
  };
  return {"TrojanOver" + below.name, below.traits, make};
}

ORVO_STREAM_CONFORMANCE(Trojan, trojanCase(testing::tcp4Case()), trojanCase(testing::pipeCase()));

}  // namespace
}  // namespace orvo::proxy::outbound
