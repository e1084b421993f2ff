#include "proxy/service/outs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "proxy/outbound/error.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::service {
namespace {

using namespace std::chrono_literals;
using outbound::fakes::PipeBase;
using outbound::fakes::Turn;
using testing::bytes;
using testing::runTask;

class OutsTest : public ::testing::Test {
 protected:
  OutsTest() {
    model::Profile p;
    p.Proxies = {testing::proxyRecord("p", "socks5", "10.0.0.1", 1080)};
    p.Options.ConnectTimeout = 7;
    profile_ = p;
    // The SOCKS5 exchange of a CONNECT to 192.0.2.1:80.
    std::vector<Turn> connect = {
        {bytes({5, 1, 0}), bytes({5, 0})},
        {bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}};
    pipes_->servers["10.0.0.1:1080"] = outbound::fakes::script(connect);
  }

  core::OutboundsPtr build() {
    auto factory = outboundsFactory(std::make_shared<setCloser>(io_.get_executor()), nullptr);
    auto o = factory(profile_, base_);
    EXPECT_TRUE(testing::succeeded(o));
    return o ? *o : nullptr;
  }

  testing::ManualClock clock_;
  asio::io_context io_{1};
  model::Profile profile_;
  std::shared_ptr<PipeBase> pipes_ = std::make_shared<PipeBase>();
  std::shared_ptr<PipeBase> base_ = pipes_;  // it records the Meta each dial carries
};

TEST_F(OutsTest, DialsWithMetaAndGivesTheRoute) {
  auto o = build();
  ASSERT_TRUE(o);
  core::DialMeta meta{42, "Safari", "example.com"};
  auto d = runTask(io_, o->Dial(base::Call(), "p", "tcp", "192.0.2.1:80", meta));
  ASSERT_TRUE(testing::succeeded(d));
  EXPECT_EQ(d->route, std::vector<std::string>{"proxy 10.0.0.1:1080 SOCKS5"});
  // The route is handed over once, beside the stream: no layer keeps a copy of it.
  EXPECT_EQ(outbound::RouteOf(d->conn.get()), std::nullopt);
  d->conn->close();
  outbound::Meta want{42, "Safari", "example.com"};
  ASSERT_EQ(base_->dials.size(), 1u);
  EXPECT_EQ(base_->dials[0].meta, want);
  // The set's connect time-out is the profile's.
  ASSERT_EQ(pipes_->dials.size(), 1u);
  EXPECT_EQ(pipes_->dials[0].deadline, clock_.now() + 7s);
  EXPECT_TRUE(o->SupportsUDP("p") == false);
}

TEST_F(OutsTest, UnknownIdAndClosedSet) {
  auto o = build();
  ASSERT_TRUE(o);
  auto d = runTask(io_, o->Dial(base::Call(), "gone", "tcp", "192.0.2.1:80", core::DialMeta{}));
  EXPECT_TRUE(testing::failedWith(d, errNoSuchNode()));
  EXPECT_EQ(d.error().message(), "that proxy or chain no longer exists");
  auto pc = runTask(io_, o->ListenPacket(base::Call(), "gone", core::DialMeta{}));
  EXPECT_TRUE(testing::failedWith(pc, errNoSuchNode()));
  EXPECT_FALSE(o->SupportsUDP("gone"));

  o->Close();
  io_.restart();
  io_.run();
  auto after = runTask(io_, o->Dial(base::Call(), "p", "tcp", "192.0.2.1:80", core::DialMeta{}));
  EXPECT_TRUE(testing::failedWith(after, outbound::errSetClosed()));
}

// The engine lets a set go with Close; the closer runs the set's Close as a task of its
// own and join waits for every one started.
TEST_F(OutsTest, SetClosesAreJoinedByTheCloser) {
  auto closer = std::make_shared<setCloser>(io_.get_executor());
  auto factory = outboundsFactory(closer, nullptr);
  std::vector<core::OutboundsPtr> sets;
  for (int i = 0; i < 2; ++i) {
    auto o = factory(profile_, base_);
    ASSERT_TRUE(testing::succeeded(o));
    sets.push_back(*o);
  }
  for (auto& o : sets) o->Close();
  // Joined without running the loop first: join itself waits for both closes.
  runTask(io_, closer->join());
  for (auto& o : sets) {
    auto after = runTask(io_, o->Dial(base::Call(), "p", "tcp", "192.0.2.1:80", core::DialMeta{}));
    EXPECT_TRUE(testing::failedWith(after, outbound::errSetClosed()));
  }
  // Nothing left: a second join returns at once.
  runTask(io_, closer->join());
}

TEST_F(OutsTest, RefusedProfileBuildsNothing) {
  profile_.Proxies = {testing::proxyRecord("p", "socks5", "", 0)};
  auto factory = outboundsFactory(std::make_shared<setCloser>(io_.get_executor()), nullptr);
  auto o = factory(profile_, base_);
  ASSERT_FALSE(o);
  EXPECT_FALSE(o.error().message().empty());
}

// The diagnostic runs through the set's base (the scripted SOCKS5 server, on a memory pipe
// that has no address to show), with the target given; a recommendation is appended to the
// summary as well.
TEST_F(OutsTest, DiagnosticThroughTheBaseAndNoBase) {
  auto o = build();
  ASSERT_TRUE(o);
  auto check =
      runTask(io_, o->Check(base::Call(), profile_.Proxies->front(), "192.0.2.1:80", false));
  ASSERT_TRUE(testing::succeeded(check));
  EXPECT_EQ(
      check->text,
      R"({"proxy":"proxy 10.0.0.1:1080 SOCKS5","type":"socks5","target":"192.0.2.1:80",)"
      R"("ok":true,"steps":[)"
      R"({"name":"Resolve proxy host","status":"skip","detail":"10.0.0.1 is an IP address","durationMs":0},)"
      R"({"name":"Connect to proxy","status":"ok","detail":"connected to ","durationMs":0},)"
      R"({"name":"TLS","status":"skip","detail":"not used","durationMs":0},)"
      R"({"name":"Handshake and authentication","status":"ok","detail":"no authentication required","durationMs":0},)"
      R"({"name":"Connect to target","status":"ok","detail":"the proxy connected to 192.0.2.1:80","durationMs":0},)"
      R"({"name":"HTTP request","status":"skip","detail":"not requested","durationMs":0}],)"
      R"("latencyMs":0,"summary":"proxy 10.0.0.1:1080 SOCKS5 works: a connection to )"
      R"(192.0.2.1:80 was ready in 0 ms."})");

  // A recommendation follows the summary after a blank, and keeps its own key.
  model::Proxy broken = profile_.Proxies->front();
  broken.Type = "socks6";
  auto refused = runTask(io_, o->Check(base::Call(), broken, "192.0.2.1:80", false));
  ASSERT_TRUE(testing::succeeded(refused));
  EXPECT_NE(
      refused->text.find(R"("summary":"The proxy settings are invalid. Fix the proxy settings: )"),
      std::string::npos)
      << refused->text;
  EXPECT_NE(refused->text.find(R"("recommendation":"Fix the proxy settings: )"), std::string::npos);

  auto factory = outboundsFactory(std::make_shared<setCloser>(io_.get_executor()), nullptr);
  auto none = factory(profile_, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "internal: the base dialer cannot resolve names");
}

// Latency tests and health rows come from the set: here the scripted SOCKS5 server echoes
// the probe's request, which is no HTTP answer.
TEST_F(OutsTest, LatencyTestsAndHealthRowsComeFromTheSet) {
  auto o = build();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Health().text,
            R"([{"id":"p","name":"proxy 10.0.0.1:1080 SOCKS5","kind":"socks5","status":"unknown",)"
            R"("alive":false,"latencyMs":0,"failed":false}])");
  auto unknown = runTask(io_, o->TestLatency(base::Call(), "zz", ""));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown proxy or group \"zz\"");

  auto latency = runTask(io_, o->TestLatency(base::Call(), "p", "http://192.0.2.1/"));
  ASSERT_FALSE(latency);
  EXPECT_EQ(latency.error().message(), "not an HTTP response: \"GET / HTTP/1.1\"");
  std::string rows = o->Health().text;
  EXPECT_NE(rows.find(R"("status":"failed")"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"("lastError":"not an HTTP response: \"GET / HTTP/1.1\"")"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find(R"("checkedAt":")"), std::string::npos) << rows;
  o->Close();
  io_.restart();
  io_.run();
}

// A set made by the factory checks its groups from the start, until it is closed.
TEST_F(OutsTest, TheFactoryStartsTheGroupsChecks) {
  model::Group g;
  g.ID = "auto";
  g.Type = "urltest";
  g.TestURL = "http://192.0.2.1/";
  g.Members = {{"p", true}};
  profile_.Groups = {g};
  auto closer = std::make_shared<setCloser>(io_.get_executor());
  auto o = outboundsFactory(closer, nullptr)(profile_, base_);
  ASSERT_TRUE(testing::succeeded(o));
  for (int i = 0; i < 100 && pipes_->dials.empty(); ++i) io_.poll();
  ASSERT_EQ(pipes_->dials.size(), 1u);  // the member's probe, at once
  (*o)->Close();
  runTask(io_, closer->join());
}

}  // namespace
}  // namespace orvo::proxy::service
