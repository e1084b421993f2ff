/*
 * Checks that inboundHandler::request turns each client request into a core request. The source
 * address picks the inbound: loopback, empty or unreadable sources give "system", any other
 * address gives "lan". The destination splits into a host name or an IP literal, plus a port.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/service/outs.hpp"

namespace orvo::proxy::service {
namespace {

TEST(InboundHandler, RequestOfAClientRequest) {
  const base::AddrPort listener(base::parseAddr("127.0.0.1").value(), 7890);
  // The handler gets nullptr as its first argument, and every request must come back with this
  // listener as its Local.
  inboundHandler h(nullptr, listener);
  struct Case {
    std::string network, dst, src, user;
    std::string inbound, host, ip;
    // Expected port; 0 where the destination's port is a service name or overflows.
    int64_t port;
  } cases[] = {
      {"tcp", "Example.com:443", "127.0.0.1:5000", "", "system", "Example.com", "", 443},
      {"tcp", "[2001:db8::1]:53", "192.168.1.5:6000", "alice", "lan", "", "2001:db8::1", 53},
      {"tcp", "10.0.0.1:22", "[::ffff:127.0.0.1]:5001", "", "system", "", "10.0.0.1", 22},
      {"tcp", "10.0.0.1:22", "[::ffff:127.9.9.9]:5001", "", "system", "", "10.0.0.1", 22},
      {"tcp", "10.0.0.1:22", "[::1]:5002", "", "system", "", "10.0.0.1", 22},
      {"tcp", "10.0.0.1:22", "[::ffff:192.0.2.7]:5003", "", "lan", "", "10.0.0.1", 22},
      {"tcp", "10.0.0.1:22", "[2001:db8::9]:5004", "", "lan", "", "10.0.0.1", 22},
      // This computer's own network address is another device's as far as the port knows.
      {"tcp", "10.0.0.1:22", "10.0.0.2:5005", "", "lan", "", "10.0.0.1", 22},
      {"tcp", "host.test:8080", "", "", "system", "host.test", "", 8080},
      {"tcp", "host.test:8080", "not an address", "", "system", "host.test", "", 8080},
      {"tcp", "host.test:http", "127.0.0.1:1", "", "system", "host.test", "", 0},
      {"tcp", "host.test:99999999999999999999", "127.0.0.1:1", "", "system", "host.test", "", 0},
      {"udp", "198.51.100.1:53", "127.0.0.1:5006", "bob", "system", "", "198.51.100.1", 53},
  };
  for (const auto& c : cases) {
    // Labels each failure with its row, since one test walks every case.
    SCOPED_TRACE(c.dst + " from " + c.src);
    inbound::Request in;
    in.Network = c.network;
    in.Dst = c.dst;
    in.Src = c.src;
    in.User = c.user;
    in.Protocol = "socks5";
    core::Request r = h.request(in);
    EXPECT_EQ(r.Network, c.network);
    EXPECT_EQ(r.Inbound, c.inbound);
    auto src = base::parseAddrPort(c.src);
    // An empty or unreadable source is expected as a default AddrPort rather than an error.
    EXPECT_EQ(r.Src, src ? *src : base::AddrPort());
    EXPECT_EQ(r.Local, listener);
    EXPECT_EQ(r.Host, c.host);
    // An invalid IP compares as an empty string, so name destinations expect an empty ip column.
    EXPECT_EQ(r.IP.isValid() ? r.IP.toString() : "", c.ip);
    EXPECT_EQ(r.Port, c.port);
    EXPECT_EQ(r.User, c.user);
    EXPECT_EQ(r.Sniffed, "");
  }
}

}  // namespace
}  // namespace orvo::proxy::service
