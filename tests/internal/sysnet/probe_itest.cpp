// The DNS probe on loopback, for real: dnsmasq, closed ports, a scripted responder, silent
// sockets here and across a veth pair, and the settling probe in a namespace of its own
// (where port 53 of its loopback is free). Time moves on the manual engine clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/udp.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/probe.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runTask;
using udp = asio::ip::udp;

base::Addr addr(std::string_view text) { return base::parseAddr(text).value(); }

// The IPv4 UDP sockets of the thread's network namespace as the kernel lists them: local
// and remote port, and the bytes waiting in the receive queue.
struct UdpSocketRow {
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint32_t received = 0;
};
std::vector<UdpSocketRow> udpSockets() {
  std::ifstream in("/proc/thread-self/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<UdpSocketRow> rows;
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ...", addresses "0100007F:0035".
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    UdpSocketRow row;
    row.localPort =
        static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    row.remotePort =
        static_cast<uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    row.received =
        static_cast<uint32_t>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    rows.push_back(row);
  }
  return rows;
}

// Whether the socket on localPort has taken up every datagram that reached it.
bool receiveQueueEmpty(uint16_t localPort) {
  for (const auto& row : udpSockets()) {
    if (row.localPort == localPort && row.received != 0) return false;
  }
  return true;
}

// How many datagrams to closed UDP ports the thread's network namespace has refused (its
// NoPorts count): one per probe of a port where nothing listens.
uint64_t refusedDatagrams() {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (!names.starts_with("Udp: ") || !std::getline(in, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "NoPorts") return std::stoull(value);
    }
  }
  ADD_FAILURE() << "no UDP NoPorts count in /proc/thread-self/net/snmp";
  return 0;
}

// Whether the settling probe has had its nth refusal since `before` and taken it up: the
// kernel refused that many probes, and no socket here is dialled to port 53 any more (the
// probe closes its socket once it has read the refusal, then sleeps until the next try).
bool refusedAndTakenUp(uint64_t before, uint64_t nth) {
  if (refusedDatagrams() < before + nth) return false;
  for (const auto& row : udpSockets()) {
    if (row.remotePort == kDNSPort) return false;
  }
  return true;
}

// A UDP socket of the test's own, bound on address and a free port.
udp::socket boundSocket(asio::io_context& io, std::string_view address, uint16_t port = 0) {
  return udp::socket(io, udp::endpoint(asio::ip::make_address(std::string(address)), port));
}

// Receives one query and gives its bytes and sender.
base::Task<std::pair<std::vector<uint8_t>, udp::endpoint>> receiveQuery(udp::socket& s) {
  std::vector<uint8_t> buf(1500);
  udp::endpoint from;
  size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  buf.resize(n);
  co_return std::make_pair(buf, from);
}

// The query turned into a reply header: its id, the response flag set.
std::vector<uint8_t> replyTo(std::vector<uint8_t> query) {
  query[2] |= 0x80;
  return query;
}

class Probe : public ::testing::Test {
 protected:
  testing::ManualClock clock_;
  asio::io_context io_{1};
};

TEST(ProbeQuery, Bytes) {
  auto q = probeQuery(0xbeef);
  EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.end()),
            testing::fromHex("be ef 01 00 00 01 00 00 00 00 00 00"
                             "09 6c 6f 63 61 6c 68 6f 73 74 00 00 01 00 01"));
}

TEST_F(Probe, NotAnAddress) {
  for (std::string text : {"dns.example", "", " ", "fe80::1%eth0", "127.0.0.1:53", "[::1]"}) {
    base::Status st = runTask(io_, ProbeDNS(base::Call(), text));
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(), fmt::format("sysnet: \"{}\" is not an IP address", text));
  }
}

TEST_F(Probe, DnsmasqAnswers) {
  testing::TempDir dir;
  std::vector<testing::Daemon> daemons;
  auto port = testing::startDnsmasq(daemons, dir, {"probe.test,192.0.2.1"});
  if (!port) return;  // skipped or failed with the reason
  // Answered without the clock moving: no time-out stood in for the answer.
  base::Status st = runTask(io_, probeDNSAt(base::Call(), addr("127.0.0.1"), *port, 1s), 30s);
  EXPECT_TRUE(testing::succeeded(st));
}

TEST_F(Probe, ClosedPortIsNothingListening) {
  testing::ClosedPort closed(testing::Proto::udp);
  const uint16_t port = closed.port();
  base::Status st = runTask(io_, probeDNSAt(base::Call(), addr("127.0.0.1"), port, 1s), 30s);
  ASSERT_TRUE(testing::failedWith(st, errNothingListening()));
  EXPECT_TRUE(base::is(st.error(), ErrNotFound()));
  EXPECT_EQ(
      st.error().message(),
      fmt::format("sysnet: DNS at 127.0.0.1:{}: nothing is listening: sysnet: not found", port));
}

TEST_F(Probe, IgnoresWhatIsNotTheAnswer) {
  udp::socket server = boundSocket(io_, "127.0.0.1");
  const uint16_t port = server.local_endpoint().port();
  runTask(
      io_,
      [&]() -> base::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        testing::Background<base::Status> probe(
            ex, probeDNSAt(base::Call(), addr("127.0.0.1"), port, 1s));
        auto [query, from] = co_await receiveQuery(server);
        CO_ASSERT_TRUE(query.size() == kProbeQuerySize);
        std::vector<uint8_t> wrongId = replyTo(query);
        wrongId[1] ^= 1;
        std::vector<uint8_t> noFlag = query;
        std::vector<uint8_t> shortOne = replyTo(query);
        shortOne.resize(11);
        for (const auto* d : {&shortOne, &wrongId, &noFlag}) {
          co_await server.async_send_to(asio::buffer(*d), from, asio::use_awaitable);
        }
        // The probe has read all three and waits on.
        CO_ASSERT_TRUE(co_await testing::loopUntil([&] { return receiveQueueEmpty(from.port()); }));
        co_await testing::settle();
        CO_ASSERT_TRUE(!probe.done());
        // A bare header with the id and the flag is enough.
        std::vector<uint8_t> answer = replyTo(query);
        answer.resize(12);
        co_await server.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
        base::Status st = co_await probe.result();
        EXPECT_TRUE(testing::succeeded(st));
      }(),
      30s);
}

TEST_F(Probe, SilentLoopbackSucceedsAfterTheLimit) {
  udp::socket silent = boundSocket(io_, "127.0.0.1");
  const uint16_t port = silent.local_endpoint().port();
  runTask(
      io_,
      [&]() -> base::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        testing::Background<base::Status> probe(
            ex, probeDNSAt(base::Call(), addr("127.0.0.1"), port, 1s));
        // The query has come: the probe has set its limit and waits.
        CO_ASSERT_TRUE(co_await testing::loopUntil([&] { return silent.available() > 0; }));
        clock_.advance(999ms);
        co_await testing::timersDue();
        CO_ASSERT_TRUE(!probe.done());
        clock_.advance(1ms);
        base::Status st = co_await probe.result();
        EXPECT_TRUE(testing::succeeded(st));
      }(),
      30s);
}

// Two namespaces joined by a veth pair; the test's thread works in the first.
class ProbeAcrossVeth : public Probe {
 protected:
  void SetUp() override {
    if (!net_.error().empty()) testing::markNetnsMissing(net_.error());
  }

  testing::NetnsPair net_{{.tag = "probe",
                           .appAddrs = {"10.214.0.1/24"},
                           .peerAddrs = {"10.214.0.2/24"},
                           .defaultRoutes = false}};
  const std::string& nsA_ = net_.app().name();
  const std::string& nsB_ = net_.peer().name();
};

TEST_F(ProbeAcrossVeth, SilenceFromAnotherAddressIsNoAnswer) {
  std::optional<udp::socket> silent;
  {
    testing::EnteredNetns inB(nsB_);
    ASSERT_TRUE(inB.entered());
    silent.emplace(boundSocket(io_, "10.214.0.2"));
  }
  const uint16_t port = silent->local_endpoint().port();
  testing::EnteredNetns inA(nsA_);
  ASSERT_TRUE(inA.entered());
  runTask(
      io_,
      [&]() -> base::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        testing::Background<base::Status> probe(
            ex, probeDNSAt(base::Call(), addr("10.214.0.2"), port, 1s));
        // The query has crossed the pair: the probe has set its limit and waits.
        CO_ASSERT_TRUE(co_await testing::loopUntil([&] { return silent->available() > 0; }));
        CO_ASSERT_TRUE(!probe.done());
        clock_.advance(1s);
        base::Status st = co_await probe.result();
        CO_ASSERT_TRUE(!st);
        EXPECT_EQ(
            st.error().message(),
            fmt::format("sysnet: no answer from the DNS server at 10.214.0.2:{} within 1s", port));
      }(),
      30s);

  // An address no interface here reaches: not usable on this machine.
  base::Status st = runTask(io_, probeDNSAt(base::Call(), addr("198.51.100.7"), 53, 1s), 30s);
  ASSERT_TRUE(testing::failedWith(st, errAddrUnusable())) << st.error().message();
  EXPECT_EQ(
      st.error().message(),
      "sysnet: DNS at 198.51.100.7:53: address not usable on this machine: sysnet: not found");
}

// ProbeDNS and the settling probe at port 53 of a namespace's own loopback.
TEST_F(ProbeAcrossVeth, Settling) {
  testing::EnteredNetns inA(nsA_);
  ASSERT_TRUE(inA.entered());
  // Nothing listens: probed every 100 ms, given up once 2 s have passed.
  runTask(
      io_,
      [&]() -> base::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        const uint64_t before = refusedDatagrams();
        testing::Background<base::Status> probe(ex, settleProbeDNS(base::Call(), " 127.0.0.1 "));
        uint64_t tries = 0;
        base::Duration waited{};
        while (!probe.done() && waited < 3s) {
          ++tries;
          CO_ASSERT_TRUE(co_await testing::loopUntil(
              [&] { return probe.done() || refusedAndTakenUp(before, tries); }));
          if (probe.done()) break;
          clock_.advance(100ms);
          waited += 100ms;
        }
        base::Status st = co_await probe.result();
        EXPECT_TRUE(testing::failedWith(st, errNothingListening()));
        EXPECT_GE(waited, 2s);
        EXPECT_LE(waited, 2200ms);
      }(),
      30s);

  // The call ends while it waits: the last result at once.
  runTask(
      io_,
      [&]() -> base::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [call, cancel] = base::Call().withCancel();
        const uint64_t before = refusedDatagrams();
        testing::Background<base::Status> probe(ex, settleProbeDNS(call, "127.0.0.1"));
        CO_ASSERT_TRUE(co_await testing::loopUntil([&] { return refusedAndTakenUp(before, 1); }));
        CO_ASSERT_TRUE(!probe.done());
        cancel();
        base::Status st = co_await probe.result();
        EXPECT_TRUE(testing::failedWith(st, errNothingListening()));
      }(),
      30s);

  // A server that comes up 500 ms late is found.
  runTask(
      io_,
      [&]() -> base::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        const uint64_t before = refusedDatagrams();
        testing::Background<base::Status> probe(ex, Local().dnsProbe(base::Call(), "127.0.0.1"));
        for (uint64_t tries = 1; tries <= 5; ++tries) {
          CO_ASSERT_TRUE(
              co_await testing::loopUntil([&] { return refusedAndTakenUp(before, tries); }));
          clock_.advance(100ms);
        }
        CO_ASSERT_TRUE(!probe.done());
        udp::socket server = boundSocket(io_, "127.0.0.1", 53);
        // The next try, due with the last move of the clock, finds the server.
        CO_ASSERT_TRUE(co_await testing::loopUntil([&] { return server.available() > 0; }));
        clock_.advance(100ms);
        auto [query, from] = co_await receiveQuery(server);
        std::vector<uint8_t> answer = replyTo(query);
        co_await server.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
        base::Status st = co_await probe.result();
        EXPECT_TRUE(testing::succeeded(st));
      }(),
      30s);
}

}  // namespace
}  // namespace orvo::internal::sysnet
