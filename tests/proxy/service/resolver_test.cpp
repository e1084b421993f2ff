// The resolver's choice of servers and its failures without a DNS server: which list it
// takes, the clients it keeps, and the errors when there is nothing to ask.
#include "proxy/service/resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>

#include "proxy/service/socket_recorder.hpp"
#include "support/async_test.hpp"

namespace orvo::proxy::service {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;
using testing::runTask;

Strings addresses(const base::Result<std::vector<dnsproxy::UpstreamPtr>>& ups) {
  Strings out;
  if (!ups) return {"error: " + ups.error().message()};
  for (const auto& u : *ups) out.push_back(u->Address());
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    b_->setResolver(res_);
    b_->setControl(rec_.hook());
  }

  Strings sockets() const { return rec_.texts(); }

  asio::io_context io_{1};
  std::shared_ptr<baseDialer> b_ = std::make_shared<baseDialer>();
  Strings systemServers_;
  base::Error systemErr_;
  int systemReads_ = 0;
  std::shared_ptr<resolver> res_ = std::make_shared<resolver>(
      b_, [this](base::Call) -> base::Result<Strings> {
        ++systemReads_;
        if (systemErr_) return base::fail(systemErr_);
        return systemServers_;
      });
  SocketRecorder rec_;
};

TEST_F(ResolverTest, ChoiceOfServers) {
  // Nothing known and not bound: no list, no error.
  EXPECT_EQ(addresses(res_->upstreams()), Strings{});
  // Bound without servers: the two fallbacks.
  res_->capture(true, {});
  EXPECT_EQ(addresses(res_->upstreams()), (Strings{"1.1.1.1", "9.9.9.9"}));
  // The physical network's servers come before them...
  res_->capture(true, {"192.0.2.53"});
  EXPECT_EQ(addresses(res_->upstreams()), Strings{"192.0.2.53"});
  // ...and the profile's before those; "system" in any case and blanks are dropped.
  res_->configure({" SYSTEM ", "", "192.0.2.1", " tcp://192.0.2.2:5353 ", "System"});
  EXPECT_EQ(addresses(res_->upstreams()), (Strings{"192.0.2.1", "tcp://192.0.2.2:5353"}));
  // Only "system": the captured servers again.
  res_->configure({"system"});
  EXPECT_EQ(addresses(res_->upstreams()), Strings{"192.0.2.53"});
  // A capture that ends leaves no list.
  res_->capture(false, {});
  EXPECT_EQ(addresses(res_->upstreams()), Strings{});
  EXPECT_EQ(sockets(), Strings{});  // choosing opens nothing
}

TEST_F(ResolverTest, OneClientPerServerUntilTheNextCapture) {
  res_->configure({"192.0.2.1", "192.0.2.2"});
  auto first = res_->upstreams();
  res_->configure({"192.0.2.2", "192.0.2.3"});
  auto second = res_->upstreams();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[1], (*second)[0]);  // the same client for the same text
  res_->capture(false, {});
  auto third = res_->upstreams();
  ASSERT_TRUE(third);
  EXPECT_NE((*second)[0], (*third)[0]);  // the capture emptied the cache
}

TEST_F(ResolverTest, UnusableServers) {
  res_->configure({"bogus://192.0.2.1", "quic://[::1"});
  EXPECT_EQ(addresses(res_->upstreams()), Strings{"error: no usable DNS servers"});
  auto query = base::dns::newQuery("example.com.", base::dns::kTypeA);
  auto r = runTask(io_, res_->Exchange(base::Call(), *query));
  EXPECT_TRUE(testing::failedWith(r, errNoUsableDNS()));
  // A usable one among them is kept.
  res_->configure({"bogus://192.0.2.1", "192.0.2.1"});
  EXPECT_EQ(addresses(res_->upstreams()), Strings{"192.0.2.1"});
}

TEST_F(ResolverTest, NoListAsksTheSystemOnce) {
  auto query = base::dns::newQuery("example.com.", base::dns::kTypeA);
  // The system's setup cannot be read, or names no server.
  systemErr_ = base::Error::New("sysnet: read /etc/resolv.conf: missing");
  auto r = runTask(io_, res_->Exchange(base::Call(), *query));
  EXPECT_TRUE(testing::failedWith(r, errNoSystemDNS()));
  systemErr_ = base::Error();
  r = runTask(io_, res_->Exchange(base::Call(), *query));
  EXPECT_TRUE(testing::failedWith(r, errNoSystemDNS()));
  EXPECT_EQ(systemReads_, 2);

  // Servers that cannot be made into clients.
  systemServers_ = {"nonsense://"};
  r = runTask(io_, res_->Exchange(base::Call(), *query));
  EXPECT_TRUE(testing::failedWith(r, errNoUsableDNS()));

  // What was read stays until the next capture, usable or not.
  systemServers_ = {"127.0.0.1:1"};
  r = runTask(io_, res_->Exchange(base::Call(), *query));
  EXPECT_TRUE(testing::failedWith(r, errNoUsableDNS()));
  EXPECT_EQ(systemReads_, 3);
  res_->capture(false, {});

  // Usable servers: every one is tried and the last error returned.
  systemServers_ = {"127.0.0.1:1", "127.0.0.2:1"};
  r = runTask(io_, res_->Exchange(base::Call(), *query));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(sockets(), (Strings{"udp4 127.0.0.1:1", "udp4 127.0.0.2:1"}));
  EXPECT_EQ(addresses(res_->upstreams()), (Strings{"127.0.0.1:1", "127.0.0.2:1"}));
  EXPECT_EQ(systemReads_, 4);

  // A call that has ended stops after the first failure.
  rec_.clear();
  auto [ended, cancel] = base::Call().withCancel();
  cancel();
  r = runTask(io_, res_->Exchange(ended, *query));
  EXPECT_FALSE(r);
  for (const auto& s : sockets()) EXPECT_NE(s, "udp4 127.0.0.2:1");
  EXPECT_EQ(systemReads_, 4);
}

TEST_F(ResolverTest, LookupWithoutTraffic) {
  res_->configure({"127.0.0.1:1"});
  for (std::string_view literal : {"192.0.2.1", "2001:db8::1"}) {
    auto r = runTask(io_, res_->LookupIP(base::Call(), std::string(literal)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, std::vector<base::Addr>{base::parseAddr(literal).value()});
  }
  EXPECT_EQ(sockets(), Strings{});
  // The base dialer's lookups are the resolver's.
  auto viaBase = runTask(io_, b_->LookupHost(base::Call(), "192.0.2.7"));
  ASSERT_TRUE(viaBase);
  EXPECT_EQ(viaBase->front().toString(), "192.0.2.7");

  // Without a list the operating system answers (localhost from its hosts file).
  res_->configure({});
  auto local = runTask(io_, res_->LookupIP(base::Call(), "localhost"));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(local->empty());
  EXPECT_EQ(sockets(), Strings{});
  EXPECT_EQ(systemReads_, 0);
}

}  // namespace
}  // namespace orvo::proxy::service
