#include <gtest/gtest.h>

#include <string>

#include "proxy/service/outs.hpp"

namespace orvo::proxy::service {
namespace {

TEST(InboundHandler, RequestOfAClientRequest) {
  const base::AddrPort listener(base::parseAddr("127.0.0.1").value(), 7890);
  inboundHandler h(nullptr, listener);
  struct Case {
    std::string dst, src, user;
    std::string inbound, host, ip;
    int64_t port;
  } cases[] = {
      {"Example.com:443", "127.0.0.1:5000", "", "system", "Example.com", "", 443},
      {"[2001:db8::1]:80", "192.168.1.5:6000", "alice", "lan", "", "2001:db8::1", 80},
      {"10.0.0.1:22", "[::ffff:127.0.0.1]:5001", "", "system", "", "10.0.0.1", 22},
      {"10.0.0.1:22", "[::1]:5002", "", "system", "", "10.0.0.1", 22},
      {"host.test:8080", "", "", "system", "host.test", "", 8080},
  };
  for (const auto& c : cases) {
    inbound::Request in;
    in.Network = "tcp";
    in.Dst = c.dst;
    in.Src = c.src;
    in.User = c.user;
    auto r = h.requestOf(in);
    ASSERT_TRUE(r) << c.dst << ": " << r.error().message();
    EXPECT_EQ(r->Network, "tcp");
    EXPECT_EQ(r->Inbound, c.inbound) << c.src;
    EXPECT_EQ(r->Src.toString(), c.src.empty() ? base::AddrPort().toString() : c.src);
    EXPECT_EQ(r->Local, listener);
    EXPECT_EQ(r->Host, c.host);
    EXPECT_EQ(r->IP.isValid() ? r->IP.toString() : "", c.ip);
    EXPECT_EQ(r->Port, c.port);
    EXPECT_EQ(r->User, c.user);
  }
  inbound::Request bad;
  bad.Dst = "no-port";
  EXPECT_FALSE(h.requestOf(bad));
  bad.Dst = "host:http";
  EXPECT_FALSE(h.requestOf(bad));
}

}  // namespace
}  // namespace orvo::proxy::service
