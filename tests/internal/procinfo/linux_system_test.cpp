// The Linux layer: its parsers on text fixtures, and, on Linux, for real: sockets made by
// this test and by processes it forks (one of them as another user), found through
// sock_diag and through the /proc/net tables, and processes read from procfs.
#include "internal/procinfo/linux_system.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/procinfo/helpers.hpp"

#if defined(__linux__)
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "base/process.hpp"
#include "internal/procinfo/child.hpp"
#include "support/child_process.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"
#endif

namespace orvo::internal::procinfo {

inline void PrintTo(const socketHolder& h, std::ostream* os) {
  *os << "{pid " << h.pid << ", fd " << h.fd << "}";
}

namespace {

using testing::ap;

base::AddrPort loop4(uint16_t port) { return ap("127.0.0.1:" + std::to_string(port)); }
base::AddrPort loop6(uint16_t port) { return ap("[::1]:" + std::to_string(port)); }

TEST(LinuxParsers, ProcStatTakesTheFieldsAfterTheLastParenthesis) {
  std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4242 1 2 3";
  auto st = parseProcStat("1234 (a) b (c)) S 77" + tail);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->pid, 1234);
  EXPECT_EQ(st->comm, "a) b (c)");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 77);
  EXPECT_EQ(st->startTicks, 4242u);
  for (const std::string& bad :
       std::vector<std::string>{"1234 (x S 1" + tail, "1234 (x) S 1 0 0", "x (y) S 1" + tail, "",
                                "-5 (x) S 1" + tail, "0 (x) S 1" + tail, "5 (x) S -1" + tail}) {
    EXPECT_FALSE(parseProcStat(bad)) << bad;
  }
}

TEST(LinuxParsers, ProcNetTables) {
  // Words in the host's byte order (little-endian here and on every target).
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 12345 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 12346 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:1F90 0100007F:C351 06 00000000:00000000 03:00001770 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   3: 0100007F:1F90 0100007F:C352 03 00000000:00000000 01:00000064 00000000  1000        "
      "0 0 2 0000000000000000\n"
      "   4: 0100007F:1F90 0100007F:C353 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 0 1 0000000000000000 20 4 30 10 -1\n"
      "   5: 0100007F:1F90 0100007F:C354 01 00000000:00000000 00:00000000 00000000 2147483648   "
      "0 12347 1 0000000000000000 20 4 30 10 -1\n";
  auto v4 = parseProcNet(tcp, kTCP, false, true);
  ASSERT_TRUE(v4) << v4.error().message();
  ASSERT_EQ(v4->size(), 6u);
  EXPECT_EQ((*v4)[0].local, ap("127.0.0.1:8080"));
  EXPECT_EQ((*v4)[0].remote, base::AddrPort());
  EXPECT_EQ((*v4)[0].state, kStateListen);
  EXPECT_EQ((*v4)[0].inode, 12345u);
  EXPECT_EQ((*v4)[0].uid, 0);
  EXPECT_EQ((*v4)[1].remote, ap("127.0.0.1:50000"));
  EXPECT_EQ((*v4)[1].state, kStateEstablished);
  EXPECT_EQ((*v4)[1].uid, 1000);
  EXPECT_EQ((*v4)[2].state, kStateTimeWait);
  // Time-wait entries and connection requests have no user; a connection waiting to be
  // accepted has no inode yet, but its user.
  EXPECT_EQ((*v4)[2].uid, -1);
  EXPECT_EQ((*v4)[3].state, kStateSynReceived);
  EXPECT_EQ((*v4)[3].uid, -1);
  EXPECT_EQ((*v4)[4].inode, 0u);
  EXPECT_EQ((*v4)[4].uid, 1000);
  // A user id beyond what the entry holds is not known, never a negative one.
  EXPECT_EQ((*v4)[5].uid, -1);

  const std::string udp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  1: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000   101        0 555 2 0000000000000000 0\n"
      "  2: 00000000000000000000000000000000:14E9 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000     0        0 556 2 0000000000000000 0\n"
      "  3: 0000000000000000FFFF00000100007F:0035 0000000000000000FFFF00000200007F:1000 01 "
      "00000000:00000000 00:00000000 00000000     0        0 557 2 0000000000000000 0\n";
  for (bool dual : {true, false}) {
    auto v6 = parseProcNet(udp6, kUDP, true, dual);
    ASSERT_TRUE(v6) << v6.error().message();
    ASSERT_EQ(v6->size(), 3u);
    EXPECT_EQ((*v6)[0].local, loop6(53));
    EXPECT_FALSE((*v6)[0].dual);
    EXPECT_EQ((*v6)[0].uid, 101);
    EXPECT_EQ((*v6)[1].local, ap("[::]:5353"));
    EXPECT_EQ((*v6)[1].dual, dual);
    EXPECT_EQ((*v6)[2].local, ap("127.0.0.1:53"));
    EXPECT_EQ((*v6)[2].remote, ap("127.0.0.2:4096"));
    EXPECT_EQ((*v6)[2].state, kStateUnknown);  // UDP has no state
  }

  auto bad = parseProcNet(tcp + "   3: 0100007F 00000000:0000 0A\n", kTCP, false, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "procinfo: /proc/net/tcp: bad line 8");
}

TEST(LinuxParsers, TcpStates) {
  const std::pair<uint8_t, uint8_t> cases[] = {
      {1, kStateEstablished}, {2, kStateSynSent},  {3, kStateSynReceived}, {4, kStateClosing},
      {5, kStateClosing},     {6, kStateTimeWait}, {7, kStateClosed},      {8, kStateClosing},
      {9, kStateClosing},     {10, kStateListen},  {11, kStateClosing},    {12, kStateSynReceived},
      {0, kStateUnknown},     {13, kStateUnknown},
  };
  for (auto [kernel, want] : cases) EXPECT_EQ(linuxTcpState(kernel), want) << int(kernel);
}

// ---- sock_diag messages, laid out as the kernel does (host byte order, ports and
// addresses in network order)

template <class T>
void putAt(std::vector<uint8_t>& b, size_t at, T v) {
  if (b.size() < at + sizeof v) b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}

template <class T>
T getAt(const std::vector<uint8_t>& b, size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// A netlink message of type around payload, numbered seq.
std::vector<uint8_t> netlinkMessage(uint16_t type, uint32_t seq,
                                    const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m;
  putAt<uint32_t>(m, 0, static_cast<uint32_t>(16 + payload.size()));
  putAt<uint16_t>(m, 4, type);
  putAt<uint16_t>(m, 6, 0);
  putAt<uint32_t>(m, 8, seq);
  putAt<uint32_t>(m, 12, 0);
  m.insert(m.end(), payload.begin(), payload.end());
  while (m.size() % 4 != 0) m.push_back(0);
  return m;
}

// An inet_diag_msg of family 2 or 10 for the endpoints given (IPv4 texts for family 2),
// with the IPv6-only attribute when v6only is set.
std::vector<uint8_t> inetDiagMsg(uint8_t family, uint8_t state, const std::string& local,
                                 const std::string& remote, uint32_t uid, uint32_t inode,
                                 std::optional<bool> v6only = std::nullopt) {
  std::vector<uint8_t> m(72);
  m[0] = family;
  m[1] = state;
  auto put = [&](size_t portAt, size_t addrAt, const base::AddrPort& e) {
    m[portAt] = static_cast<uint8_t>(e.port() >> 8);
    m[portAt + 1] = static_cast<uint8_t>(e.port());
    if (family == 2) {
      auto a = e.addr().as4();
      std::memcpy(m.data() + addrAt, a.data(), 4);
    } else {
      auto a = e.addr().as16();
      std::memcpy(m.data() + addrAt, a.data(), 16);
    }
  };
  put(4, 8, ap(local));
  put(6, 24, ap(remote));
  putAt<uint32_t>(m, 64, uid);
  putAt<uint32_t>(m, 68, inode);
  putAt<uint16_t>(m, 72, 5);  // INET_DIAG_SHUTDOWN, passed over
  putAt<uint16_t>(m, 74, 8);
  m.resize(80);
  if (v6only) {
    putAt<uint16_t>(m, 80, 5);
    putAt<uint16_t>(m, 82, 11);
    m.resize(88);
    m[84] = *v6only ? 1 : 0;
  }
  return m;
}

std::vector<uint8_t> netlinkError(uint32_t seq, int32_t code) {
  std::vector<uint8_t> e;
  putAt<int32_t>(e, 0, code);
  e.resize(4 + 16 + 56);  // the request, echoed
  return netlinkMessage(2, seq, e);
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LinuxParsers, TheRequestForOneSocket) {
  auto req = sockDiagRequest(testing::makeQuery(kTCP, "192.0.2.1:40000", "198.51.100.7:443"), 77);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->size(), 72u);
  EXPECT_EQ(getAt<uint32_t>(*req, 0), 72u);
  EXPECT_EQ(getAt<uint16_t>(*req, 4), 20);  // SOCK_DIAG_BY_FAMILY
  EXPECT_EQ(getAt<uint16_t>(*req, 6), 1);   // NLM_F_REQUEST alone: no dump
  EXPECT_EQ(getAt<uint32_t>(*req, 8), 77u);
  EXPECT_EQ((*req)[16], 2);  // AF_INET
  EXPECT_EQ((*req)[17], 6);
  EXPECT_EQ(getAt<uint32_t>(*req, 20), ~0u);
  const std::vector<uint8_t> id(req->begin() + 24, req->end());
  // Ports, then each address in the first 4 bytes of its 16.
  std::vector<uint8_t> want = {0x9c, 0x40, 0x01, 0xbb, 192, 0, 2, 1};
  want.resize(20);
  want.insert(want.end(), {198, 51, 100, 7});
  want.resize(36);
  EXPECT_EQ(std::vector<uint8_t>(id.begin(), id.begin() + 36), want);
  EXPECT_EQ(getAt<uint32_t>(id, 36), 0u);   // any interface
  EXPECT_EQ(getAt<uint32_t>(id, 40), ~0u);  // no cookie
  EXPECT_EQ(getAt<uint32_t>(id, 44), ~0u);

  // IPv6 with 16-byte addresses; IPv4-mapped endpoints are asked for as IPv4.
  auto req6 = sockDiagRequest(testing::makeQuery(kTCP, "[2001:db8::1]:1", "[2001:db8::2]:2"), 1);
  ASSERT_TRUE(req6);
  EXPECT_EQ((*req6)[16], 10);
  EXPECT_EQ((*req6)[28], 0x20);
  EXPECT_EQ((*req6)[43], 1);
  EXPECT_EQ((*req6)[44], 0x20);
  EXPECT_EQ((*req6)[59], 2);
  auto mapped = sockDiagRequest(
      testing::makeQuery(kTCP, "[::ffff:127.0.0.1]:5000", "[::ffff:127.0.0.2]:80"), 1);
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)[16], 2);
  EXPECT_EQ(std::vector<uint8_t>(mapped->begin() + 28, mapped->begin() + 32),
            (std::vector<uint8_t>{127, 0, 0, 1}));

  // A UDP socket is asked for as the kernel delivers a datagram to it: the far end in the
  // source fields.
  auto udp = sockDiagRequest(testing::makeQuery(kUDP, "192.0.2.1:40000", "198.51.100.7:53"), 5);
  ASSERT_TRUE(udp);
  EXPECT_EQ((*udp)[17], 17);
  const std::vector<uint8_t> udpId(udp->begin() + 24, udp->begin() + 60);
  std::vector<uint8_t> wantUdp = {0x00, 0x35, 0x9c, 0x40, 198, 51, 100, 7};
  wantUdp.resize(20);
  wantUdp.insert(wantUdp.end(), {192, 0, 2, 1});
  wantUdp.resize(36);
  EXPECT_EQ(udpId, wantUdp);

  // Only one socket named by both its endpoints.
  for (auto [p, local, remote] : std::vector<std::tuple<proto, std::string, std::string>>{
           {kUDP, "127.0.0.1:53", ""},
           {kUDP, "0.0.0.0:53", "127.0.0.1:9"},
           {kTCP, "0.0.0.0:80", "127.0.0.1:9"},
           {kTCP, "127.0.0.1:80", ""},
           {kTCP, "127.0.0.1:80", "127.0.0.1:0"},
           {kTCP, "127.0.0.1:80", "[2001:db8::2]:9"},
       }) {
    auto q = testing::makeQuery(p, local, remote);
    EXPECT_FALSE(exactQuery(q)) << q.text();
    EXPECT_FALSE(sockDiagRequest(q, 1)) << q.text();
  }
}

TEST(LinuxParsers, TheAnswerForOneSocket) {
  // An established IPv4 socket, after a message of another request.
  auto est = inetDiagMsg(2, 1, "127.0.0.1:8080", "127.0.0.1:50000", 1000, 4242);
  auto got =
      parseSockDiagReply(concat(netlinkMessage(20, 8, inetDiagMsg(2, 10, "127.0.0.1:1", "", 0, 1)),
                                netlinkMessage(20, 9, est)),
                         kTCP, 9);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->local, ap("127.0.0.1:8080"));
  EXPECT_EQ((*got)->remote, ap("127.0.0.1:50000"));
  EXPECT_EQ((*got)->state, kStateEstablished);
  EXPECT_EQ((*got)->uid, 1000);
  EXPECT_EQ((*got)->inode, 4242u);
  EXPECT_EQ((*got)->proto, kTCP);

  // The kernel has no such socket: nothing, no error. Another refusal keeps its OS error.
  auto none = parseSockDiagReply(netlinkError(3, -ENOENT), kTCP, 3);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  auto refused = parseSockDiagReply(netlinkError(3, -EPERM), kTCP, 3);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::isErrno(refused.error(), EPERM)) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with("procinfo: sock_diag tcp: "));
  // A code that is no negated errno is a protocol error (the most negative one included,
  // which has no negation).
  for (int32_t code : {std::numeric_limits<int32_t>::min(), -70000, 0, 5}) {
    auto odd = parseSockDiagReply(netlinkError(3, code), kTCP, 3);
    ASSERT_FALSE(odd) << code;
    EXPECT_TRUE(base::isErrno(odd.error(), EPROTO)) << code << ": " << odd.error().message();
  }

  struct Bad {
    std::vector<uint8_t> reply;
    std::string message;
  };
  auto cut = netlinkMessage(20, 4, est);
  cut.resize(cut.size() - 8);
  auto shortMsg = netlinkMessage(20, 4, std::vector<uint8_t>(est.begin(), est.begin() + 60));
  const Bad bad[] = {
      {{}, "procinfo: sock_diag tcp: no answer"},
      {netlinkMessage(20, 5, est), "procinfo: sock_diag tcp: no answer"},
      {cut, "procinfo: sock_diag tcp: malformed reply"},
      {shortMsg, "procinfo: sock_diag tcp: malformed socket reply"},
      {netlinkMessage(2, 4, {0xfe, 0xff}), "procinfo: sock_diag tcp: malformed error reply"},
  };
  for (const Bad& b : bad) {
    auto r = parseSockDiagReply(b.reply, kTCP, 4);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

// The dump and the single answer read their messages alike.
TEST(LinuxParsers, SockDiagMessages) {
  struct Case {
    std::vector<uint8_t> msg;
    base::AddrPort local, remote;
    uint8_t state;
    int32_t uid;
    bool dual;
  };
  const Case cases[] = {
      // An IPv4 connection of a dual-stack IPv6 socket: mapped addresses become IPv4.
      {inetDiagMsg(10, 1, "[::ffff:10.0.0.1]:443", "[::ffff:10.0.0.2]:5000", 7, 9),
       ap("10.0.0.1:443"), ap("10.0.0.2:5000"), kStateEstablished, 7, false},
      // Listeners on ::, dual unless the kernel says IPv6-only.
      {inetDiagMsg(10, 10, "[::]:53", "", 0, 9), ap("[::]:53"), ap(""), kStateListen, 0, true},
      {inetDiagMsg(10, 10, "[::]:53", "", 0, 9, true), ap("[::]:53"), ap(""), kStateListen, 0,
       false},
      {inetDiagMsg(10, 10, "[::]:53", "", 0, 9, false), ap("[::]:53"), ap(""), kStateListen, 0,
       true},
      // Time-wait: no user of its own.
      {inetDiagMsg(2, 6, "127.0.0.1:80", "127.0.0.1:4000", 0, 0), ap("127.0.0.1:80"),
       ap("127.0.0.1:4000"), kStateTimeWait, -1, false},
  };
  for (const Case& c : cases) {
    auto e = parseInetDiagMsg(c.msg, kTCP);
    ASSERT_TRUE(e) << c.local.toString();
    EXPECT_EQ(e->local, c.local);
    EXPECT_EQ(e->remote, c.remote) << c.local.toString();
    EXPECT_EQ(e->state, c.state) << c.local.toString();
    EXPECT_EQ(e->uid, c.uid) << c.local.toString();
    EXPECT_EQ(e->dual, c.dual) << c.local.toString();
  }
  auto other = inetDiagMsg(2, 1, "127.0.0.1:80", "127.0.0.1:4000", 0, 1);
  other[0] = 1;  // AF_UNIX
  EXPECT_FALSE(parseInetDiagMsg(other, kTCP));
  EXPECT_FALSE(parseInetDiagMsg(std::vector<uint8_t>(71), kTCP));
}

// A socket that has both of the query's endpoints is the table's answer however the table
// is filled around it; anything else is left to the table.
TEST(LinuxParsers, WhichSingleAnswersStandForTheTable) {
  using testing::entry;
  using testing::makeQuery;
  const query q4 = makeQuery(kTCP, "127.0.0.1:8080", "127.0.0.1:50000");
  const query q6 = makeQuery(kTCP, "[::1]:8080", "[::1]:50000");
  const sockEntry exact4 = entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50000", kStateTimeWait, 0);
  const sockEntry exact6 = entry(kTCP, "[::1]:8080", "[::1]:50000", kStateClosing, 0);
  const std::vector<sockEntry> around = {
      entry(kTCP, "127.0.0.1:8080", "", kStateListen, 11),
      entry(kTCP, "0.0.0.0:8080", "", kStateListen, 12),
      entry(kTCP, "[::]:8080", "", kStateListen, 13, true),
      entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50001", kStateEstablished, 14),
      entry(kTCP, "[::1]:8080", "", kStateListen, 15),
      entry(kTCP, "[::1]:8080", "[::1]:50001", kStateEstablished, 16),
  };
  for (auto [q, e] : {std::pair{q4, exact4}, std::pair{q6, exact6}}) {
    ASSERT_TRUE(exactAnswer(q, e)) << q.text();
    std::vector<sockEntry> all = around;
    all.push_back(e);
    auto found = newSockTable(all, base::Clock::now()).find(q);
    ASSERT_TRUE(found) << q.text();
    EXPECT_EQ(found->local, e.local);
    EXPECT_EQ(found->remote, e.remote) << q.text();
    EXPECT_EQ(found->state, e.state) << q.text();
  }
  // What the kernel may give for a query of endpoints it has no connection of: the
  // listener, which a table need not choose.
  for (const sockEntry& e : around) {
    EXPECT_FALSE(exactAnswer(q4, e)) << e.local.toString() << " " << e.remote.toString();
    EXPECT_FALSE(exactAnswer(q6, e)) << e.local.toString() << " " << e.remote.toString();
  }
  // A UDP answer is any socket the search could give for the flow: the kernel chose it by
  // the search's order.
  const query u = makeQuery(kUDP, "127.0.0.1:8080", "127.0.0.1:50000");
  EXPECT_TRUE(exactAnswer(u, entry(kUDP, "127.0.0.1:8080", "127.0.0.1:50000", 0, 1)));
  EXPECT_TRUE(exactAnswer(u, entry(kUDP, "0.0.0.0:8080", "", 0, 1)));
  EXPECT_TRUE(exactAnswer(u, entry(kUDP, "[::]:8080", "", 0, 1, true)));
  EXPECT_FALSE(exactAnswer(u, entry(kUDP, "127.0.0.1:8080", "127.0.0.1:50001", 0, 1)));
  EXPECT_FALSE(exactAnswer(u, entry(kUDP, "127.0.0.2:8080", "", 0, 1)));
  EXPECT_FALSE(exactAnswer(u, entry(kUDP, "127.0.0.1:8081", "", 0, 1)));
  EXPECT_FALSE(exactAnswer(u, entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50000", 0, 1)));
  EXPECT_FALSE(exactAnswer(makeQuery(kTCP, "127.0.0.1:8080", ""),
                           entry(kTCP, "127.0.0.1:8080", "", kStateListen, 1)));
}

// A process's descriptors as a descriptorIndex reads them (number -> socket inode), with
// its listings and link reads counted. The first listing can be held: it takes its numbers,
// says so, and returns them once released.
struct fakeDescriptors {
  std::mutex mu;
  std::map<int, uint64_t> held;
  bool ended = false;
  int lists = 0;
  int reads = 0;
  bool holdFirst = false;
  std::promise<void> firstListed;
  std::promise<void> release;

  descriptorIndex::reader reader() {
    return {[this]() -> std::optional<std::vector<int>> {
              std::vector<int> numbers;
              bool hold = false;
              {
                std::lock_guard lock(mu);
                if (ended) return std::nullopt;
                for (const auto& [fd, inode] : held) numbers.push_back(fd);
                hold = holdFirst && ++lists == 1;
                if (!holdFirst) ++lists;
              }
              if (hold) {
                firstListed.set_value();
                release.get_future().wait();
              }
              return numbers;
            },
            [this](int fd) -> uint64_t {
              std::lock_guard lock(mu);
              ++reads;
              auto it = held.find(fd);
              return it == held.end() ? 0 : it->second;
            }};
  }
};

// A burst of sockets looked up in any order costs one listing, whose links are read once;
// a later listing reads only the numbers opened since.
TEST(DescriptorIndex, OneListingServesABurstInAnyOrder) {
  fakeDescriptors p;
  for (int fd = 3; fd < 2003; ++fd) p.held[fd] = 10000 + static_cast<uint64_t>(fd);
  std::vector<int> order;
  for (const auto& [fd, inode] : p.held) order.push_back(fd);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  descriptorIndex index;
  const auto r = p.reader();
  for (int fd : order) ASSERT_EQ(index.find(10000 + static_cast<uint64_t>(fd), r), fd);
  EXPECT_EQ(p.lists, 1);
  // The listing's, then one at each answer's number but the first's: that search began
  // before the listing read it; the others began after, so their links are read again.
  EXPECT_EQ(p.reads, 2000 + 1999);

  for (int fd = 2003; fd < 2008; ++fd) p.held[fd] = 10000 + static_cast<uint64_t>(fd);
  EXPECT_EQ(index.findListed(12005, r), std::nullopt);  // not listed yet: no listing made
  EXPECT_EQ(index.find(12005, r), 2005);
  EXPECT_EQ(p.lists, 2);
  EXPECT_EQ(p.reads, 3999 + 5);  // the new numbers only, the answer's read among them
  EXPECT_EQ(index.findListed(12007, r), 2007);
  EXPECT_EQ(p.reads, 3999 + 5 + 1);
  EXPECT_EQ(index.listings(), 2u);
}

// What the index saw only says where to read: every answer is a link read at the time.
TEST(DescriptorIndex, NeverGivesAStaleNumber) {
  fakeDescriptors p;
  descriptorIndex index;
  const auto r = p.reader();
  p.held = {{3, 103}, {4, 104}, {5, 105}};
  ASSERT_EQ(index.find(104, r), 4);

  p.held.erase(4);  // closed
  EXPECT_EQ(index.findListed(104, r), std::nullopt);
  EXPECT_EQ(index.find(104, r), std::nullopt);

  p.held[6] = 105;  // moved (as by dup2 and close) to a number opened since
  p.held.erase(5);
  EXPECT_EQ(index.find(105, r), 6);

  // Number 3 taken by another socket: the old one is not there; the new one is left to a
  // full search until a read at 3 has seen it.
  p.held[3] = 203;
  EXPECT_EQ(index.find(203, r), std::nullopt);
  EXPECT_EQ(index.find(103, r), std::nullopt);
  EXPECT_EQ(index.findListed(203, r), 3);

  p.ended = true;
  p.held.clear();
  EXPECT_EQ(index.find(203, r), std::nullopt);
  EXPECT_EQ(index.find(105, r), std::nullopt);
}

// Searches that arrive while a listing runs wait for it and share it; one whose socket the
// running listing may have missed (it began before the search) gets a listing of its own,
// itself shared.
TEST(DescriptorIndex, ConcurrentSearchesShareAListing) {
  fakeDescriptors p;
  p.holdFirst = true;
  for (int fd = 3; fd < 12; ++fd) p.held[fd] = 100 + static_cast<uint64_t>(fd);
  descriptorIndex index;
  const auto r = p.reader();
  std::vector<std::optional<int>> got(12);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[3] = index.find(103, r); });
  p.firstListed.get_future().wait();
  {
    std::lock_guard lock(p.mu);
    p.held[12] = 112;  // opened after the running listing took its numbers
  }
  for (int fd = 4; fd < 12; ++fd) {
    threads.emplace_back(
        [&, fd] { got[static_cast<size_t>(fd)] = index.find(100 + static_cast<uint64_t>(fd), r); });
  }
  std::optional<int> late;
  threads.emplace_back([&] { late = index.find(112, r); });
  testing::waitUntil([&] { return index.waiting() == 9; });
  p.release.set_value();
  for (std::thread& t : threads) t.join();
  for (int fd = 3; fd < 12; ++fd) EXPECT_EQ(got[static_cast<size_t>(fd)], fd);
  EXPECT_EQ(late, 12);
  EXPECT_EQ(p.lists, 2);
  // Every search began before the listing that answered it read its number (the first
  // listing took its numbers before they did, but read the links after): each link once.
  EXPECT_EQ(p.reads, 9 + 1);
  EXPECT_EQ(index.waiting(), 0u);
}

// Only a link read begun after the search's mark stands for the answer: a number read
// before it is read again, and a number reused by another socket, or a socket handed to
// another process, never gives the old socket's or the new one's answer from what was read
// for the other.
TEST(DescriptorIndex, OnlyReadsAfterTheMarkAnswerUnread) {
  using held = std::map<int, uint64_t>;
  struct row {
    const char* name;
    bool readAfterMark;  // whether the listing read the links after the search's mark
    held then;           // what the process holds when the search looks
    uint64_t sought;
    std::optional<int> want;
    int reads;  // the search's own link reads
  };
  const std::vector<row> rows = {
      {"read before, still there", false, {{4, 104}, {5, 105}}, 105, 5, 1},
      {"read before, number reused by another socket", false, {{4, 104}, {5, 205}}, 105,
       std::nullopt, 1},
      {"read before, the new socket at the reused number", false, {{4, 104}, {5, 205}}, 205,
       std::nullopt, 0},
      {"read before, handed to another process and closed here", false, {{4, 104}}, 105,
       std::nullopt, 1},
      {"read before, another socket handed in at the number", false, {{4, 104}, {5, 305}}, 305,
       std::nullopt, 0},
      {"read after", true, {{4, 104}, {5, 105}}, 105, 5, 0},
      // Held at that number after the search began: what a read of its own would have said.
      {"read after, closed since", true, {{4, 104}}, 105, 5, 0},
      {"read after, the new socket at the reused number", true, {{4, 104}, {5, 205}}, 205,
       std::nullopt, 0},
      {"read after, not the socket sought", true, {{4, 104}, {5, 105}}, 205, std::nullopt, 0},
  };
  for (const row& c : rows) {
    fakeDescriptors p;
    p.held = {{4, 104}, {5, 105}};
    descriptorIndex index;
    const auto r = p.reader();
    uint64_t since = 0;
    if (c.readAfterMark) {
      since = index.mark();
      ASSERT_EQ(index.find(104, r), 4) << c.name;  // another search lists the folder
    } else {
      ASSERT_EQ(index.find(104, r), 4) << c.name;
      since = index.mark();
    }
    p.held = c.then;
    const int before = p.reads;
    EXPECT_EQ(index.findListed(c.sought, r, since), c.want) << c.name;
    EXPECT_EQ(p.reads - before, c.reads) << c.name;
    // Nor does a listing of its own give a number read for another socket: that socket is
    // left to the full search.
    if (!c.want) {
      EXPECT_EQ(index.find(c.sought, r, since), std::nullopt) << c.name;
    }
  }
}

#if defined(__linux__)

using testing::boundSocket;
using testing::Child;
using testing::ChildSide;
using testing::connectedSocket;
using testing::localEnd;
using testing::localPort;

std::string selfExe() { return std::filesystem::canonical("/proc/self/exe").string(); }

// What a lookup tells of a socket whose process is gone or unknown.
Info partial(int64_t pid, int64_t uid, std::string user) {
  Info i;
  i.PID = pid;
  i.UID = uid;
  i.User = std::move(user);
  return i;
}

// Closes a descriptor of the test when the scope ends.
struct Closer {
  std::vector<int> fds;
  ~Closer() {
    for (int fd : fds) ::close(fd);
  }
};

// A TCP connection on loopback whose accepted end is held by a child, with the listener
// and the client end in the test.
struct Connection {
  Closer closer;
  uint16_t port = 0;
  base::AddrPort client;
  std::unique_ptr<Child> holder;

  Connection() {
    int listener = boundSocket(SOCK_STREAM, "127.0.0.1");
    port = localPort(listener);
    int c = connectedSocket(SOCK_STREAM, "127.0.0.1", port);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (listener < 0 || c < 0 || accepted < 0) throw std::runtime_error("no loopback connection");
    closer.fds = {listener, c};
    client = localEnd(c);
    holder = std::make_unique<Child>([](ChildSide&) { return true; }, std::vector<int>{accepted});
    ::close(accepted);
  }
};

TEST(LinuxLookup, TellsTheEstablishedSocketFromTheListener) {
  Connection conn;
  const base::AddrPort server = loop4(conn.port);

  Lookup est = LookupTCP(server, conn.client);
  ASSERT_FALSE(est.err) << est.err.message();
  EXPECT_EQ(est.info.PID, conn.holder->pid());
  EXPECT_EQ(est.info.PPID, ::getpid());
  EXPECT_EQ(est.info.UID, 0);
  EXPECT_EQ(est.info.User, "root");
  EXPECT_EQ(est.info.Path, selfExe());
  EXPECT_EQ(est.info.Name, std::filesystem::path(selfExe()).filename().string());
  EXPECT_EQ(est.info.AppPath, est.info.Path);
  EXPECT_NE(est.info.Start, base::kZeroTime);
  EXPECT_LE(est.info.Start, std::chrono::system_clock::now());

  Lookup listener = LookupTCP(server, ap("127.0.0.1:1"));
  ASSERT_FALSE(listener.err) << listener.err.message();
  EXPECT_EQ(listener.info.PID, ::getpid());
  Lookup client = LookupTCP(conn.client, server);
  ASSERT_FALSE(client.err) << client.err.message();
  EXPECT_EQ(client.info.PID, ::getpid());

  // The child's parents: this test, then whatever started it.
  auto chain = Ancestors(conn.holder->pid(), 2);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].PID, ::getpid());
  EXPECT_EQ(chain[1].PID, ::getppid());
}

TEST(LinuxLookup, SocketsOfAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account and run as it";
  orvo::testing::TestAccount account("orvopi" + std::to_string(::getpid()));
  ASSERT_EQ(account.error(), "");

  int udp = boundSocket(SOCK_DGRAM, "127.0.0.1");
  Closer closer{{udp}};
  const uint16_t udpPort = localPort(udp);
  // The child, as the account: a listener that accepts one connection, and a UDP socket
  // connected to the test's.
  Child child(
      [udpPort](ChildSide& s) {
        int listener = boundSocket(SOCK_STREAM, "127.0.0.1");
        int connected = connectedSocket(SOCK_DGRAM, "127.0.0.1", udpPort);
        s.report(localPort(listener));
        s.report(localPort(connected));
        if (listener < 0 || connected < 0 || s.command() < 0) return false;
        int accepted = ::accept(listener, nullptr, nullptr);
        s.report(accepted);
        return accepted >= 0;
      },
      {}, account.uid(), account.gid());
  const uint16_t listenPort = static_cast<uint16_t>(child.next());
  const uint16_t childUdp = static_cast<uint16_t>(child.next());
  ASSERT_NE(listenPort, 0);
  ASSERT_NE(childUdp, 0);
  int client = connectedSocket(SOCK_STREAM, "127.0.0.1", listenPort);
  ASSERT_GE(client, 0);
  closer.fds.push_back(client);
  child.send(1);
  ASSERT_GE(child.next(), 0);  // accepted

  Info want;
  want.PID = child.pid();
  want.PPID = ::getpid();
  want.UID = account.uid();
  want.User = account.name();
  want.Path = selfExe();
  want.Name = std::filesystem::path(want.Path).filename().string();
  want.AppPath = want.Path;
  const base::AddrPort server = loop4(listenPort);
  const base::AddrPort clientEnd = localEnd(client);
  struct Case {
    const char* name;
    proto p;
    base::AddrPort local, remote;
    bool child;  // else the test's own process
  };
  const Case cases[] = {
      {"the accepted connection", kTCP, server, clientEnd, true},
      {"the listener", kTCP, server, ap("127.0.0.1:1"), true},
      {"the listener for any remote", kTCP, ap("0.0.0.0:" + std::to_string(listenPort)), ap(""),
       true},
      {"the test's end of the connection", kTCP, clientEnd, server, false},
      {"the child's UDP socket", kUDP, loop4(childUdp), loop4(udpPort), true},
      {"the test's UDP socket", kUDP, loop4(udpPort), ap(""), false},
  };
  for (const Case& c : cases) {
    Lookup got = c.p == kTCP ? LookupTCP(c.local, c.remote) : LookupUDP(c.local, c.remote);
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.message();
    if (c.child) {
      Info seen = got.info;
      EXPECT_NE(seen.Start, base::kZeroTime) << c.name;
      seen.Start = base::kZeroTime;
      EXPECT_EQ(seen, want) << c.name;
    } else {
      EXPECT_EQ(got.info.PID, ::getpid()) << c.name;
      EXPECT_EQ(got.info.User, "root") << c.name;
    }
  }
}

TEST(LinuxLookup, UdpSockets) {
  int mine = boundSocket(SOCK_DGRAM, "127.0.0.1");
  Closer closer{{mine}};
  const uint16_t port = localPort(mine);
  Child peer([port](ChildSide& s) {
    int connected = connectedSocket(SOCK_DGRAM, "127.0.0.1", port);
    int wildcard = boundSocket(SOCK_DGRAM, "0.0.0.0");
    s.report(localPort(connected));
    s.report(localPort(wildcard));
    return connected >= 0 && wildcard >= 0;
  });
  const uint16_t connected = static_cast<uint16_t>(peer.next());
  const uint16_t wildcard = static_cast<uint16_t>(peer.next());

  struct Case {
    base::AddrPort local, remote;
    int64_t pid;  // 0: no socket matches
  };
  const Case cases[] = {
      {loop4(port), loop4(connected), ::getpid()},
      {loop4(connected), loop4(port), peer.pid()},
      {loop4(wildcard), ap(""), peer.pid()},
      {ap("192.0.2.1:" + std::to_string(wildcard)), ap("192.0.2.2:53"), peer.pid()},
      {loop4(connected), loop4(9), 0},  // connected elsewhere: not that socket
  };
  for (const Case& c : cases) {
    Lookup got = LookupUDP(c.local, c.remote);
    if (c.pid == 0) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), "procinfo: no udp " + c.local.toString() + " -> " +
                                       c.remote.toString() + ": procinfo: not found");
      EXPECT_TRUE(base::is(got.err, ErrNotFound()));
      continue;
    }
    ASSERT_FALSE(got.err) << c.local.toString() << ": " << got.err.message();
    EXPECT_EQ(got.info.PID, c.pid) << c.local.toString();
  }
}

// A child holding an IPv6-only listener, a dual-stack listener and a dual-stack UDP socket,
// all on ::, with this test connected to the dual listener over IPv4 and IPv6. The child
// accepts nothing: the two connections wait in its listener's queue, sockets that no
// process holds yet, and they outweigh the listener for a query of any remote. So the
// listener is asked for with a remote of its own.
struct Ipv6Sockets {
  std::unique_ptr<Child> holder;
  uint16_t v6only = 0, dual = 0, udp = 0;
  Closer closer;
  base::AddrPort client4, client6;

  Ipv6Sockets() {
    holder = std::make_unique<Child>([](ChildSide& s) {
      int a = boundSocket(SOCK_STREAM, "::", true);
      int b = boundSocket(SOCK_STREAM, "::", false);
      int c = boundSocket(SOCK_DGRAM, "::", false);
      s.report(localPort(a));
      s.report(localPort(b));
      s.report(localPort(c));
      return a >= 0 && b >= 0 && c >= 0;
    });
    v6only = static_cast<uint16_t>(holder->next());
    dual = static_cast<uint16_t>(holder->next());
    udp = static_cast<uint16_t>(holder->next());
    int c4 = connectedSocket(SOCK_STREAM, "127.0.0.1", dual);
    int c6 = connectedSocket(SOCK_STREAM, "::1", dual);
    if (c4 < 0 || c6 < 0) throw std::runtime_error("no connection to the dual listener");
    closer.fds = {c4, c6};
    client4 = localEnd(c4);
    client6 = localEnd(c6);
  }
};

TEST(LinuxLookup, Ipv6AndDualStackSockets) {
  Ipv6Sockets s;
  const int64_t child = s.holder->pid();
  struct Case {
    proto p;
    base::AddrPort local, remote;
    int64_t pid;
  };
  const Case cases[] = {
      {kTCP, loop6(s.v6only), ap(""), child},       {kTCP, loop4(s.dual), ap("127.0.0.1:1"), child},
      {kTCP, loop6(s.dual), ap("[::1]:1"), child},  {kTCP, s.client4, loop4(s.dual), ::getpid()},
      {kTCP, s.client6, loop6(s.dual), ::getpid()}, {kUDP, loop4(s.udp), ap("192.0.2.1:53"), child},
      {kUDP, loop6(s.udp), ap(""), child},
  };
  for (const Case& c : cases) {
    Lookup got = c.p == kTCP ? LookupTCP(c.local, c.remote) : LookupUDP(c.local, c.remote);
    ASSERT_FALSE(got.err) << c.local.toString() << ": " << got.err.message();
    EXPECT_EQ(got.info.PID, c.pid) << c.local.toString();
  }
  // The IPv6-only listener does not carry IPv4. The port stays free for IPv4, so another
  // process on the machine may hold 127.0.0.1 at it for a moment (an outgoing connection's
  // own port): that socket, or none, is found, never the listener.
  Lookup v4 = LookupTCP(loop4(s.v6only), ap(""));
  if (v4.err) {
    EXPECT_NE(v4.err.message().find("procinfo: not found"), std::string::npos) << v4.err.message();
  } else {
    EXPECT_NE(v4.info.PID, child);
  }
}

TEST(LinuxLookup, ASocketWhoseProcessExited) {
  ::orvo::testing::ManualClock clock;  // the first table stays fresh
  resolver r(std::make_shared<linuxSystem>());

  // The process goes while its table still names it: the record keeps its pid and account.
  auto child = std::make_unique<Child>([](ChildSide& s) {
    int fd = boundSocket(SOCK_DGRAM, "127.0.0.1");
    s.report(localPort(fd));
    (void)s.command();
    return false;
  });
  const uint16_t port = static_cast<uint16_t>(child->next());
  const int64_t pid = child->pid();
  Lookup alive = r.lookup(kUDP, loop4(port), ap(""));
  ASSERT_FALSE(alive.err) << alive.err.message();
  EXPECT_EQ(alive.info.PID, pid);
  child->send(1);
  child->stop();
  Lookup gone = r.lookup(kUDP, loop4(port), ap(""));
  EXPECT_EQ(gone.info, partial(pid, 0, "root"));
  ASSERT_TRUE(gone.err);
  EXPECT_EQ(gone.err.message(), "procinfo: not found: the socket's process is unknown (process " +
                                    std::to_string(pid) + " has exited)");
  EXPECT_TRUE(base::is(gone.err, errUnknownProcess()));

  // A socket that no process holds (in flight to a process that never took it): its
  // account is known, its process is not.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Closer closer{{pair[0], pair[1]}};
  Child sender(
      [via = pair[1]](ChildSide& s) {
        int fd = boundSocket(SOCK_DGRAM, "127.0.0.1");
        const bool sent = testing::sendFd(via, fd);
        s.report(sent ? localPort(fd) : 0);
        return false;  // ends the child
      },
      {pair[1]});
  const uint16_t orphan = static_cast<uint16_t>(sender.next());
  ASSERT_NE(orphan, 0);
  sender.stop();
  clock.advance(std::chrono::seconds(1));
  Lookup nobody = r.lookup(kUDP, loop4(orphan), ap(""));
  EXPECT_TRUE(nobody.err.same(errUnknownProcess())) << nobody.err.message();
  EXPECT_EQ(nobody.info, partial(0, 0, "root"));
}

// The owner search reads the processes it is given first, then every other one: a socket
// that two processes share goes to the first given that holds it, one that no process
// given holds is still found among the rest, and one that nobody holds gives 0.
TEST(LinuxLookup, TheOwnerSearchReadsTheProcessesGivenFirst) {
  int fd = boundSocket(SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(fd, 0);
  Closer closer{{fd}};
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const uint64_t inode = st.st_ino;
  Child a([](ChildSide&) { return true; }, {fd});
  Child b([](ChildSide&) { return true; }, {fd});
  ::close(fd);
  closer.fds.clear();

  const std::vector<int64_t> onlyB{b.pid()};
  const std::vector<int64_t> bThenA{b.pid(), a.pid()};
  const std::vector<int64_t> aThenB{a.pid(), b.pid()};
  const std::vector<int64_t> holdsNothing{::getpid(), 0, -1, 999999999};
  EXPECT_EQ(scanSocketOwner(inode, onlyB).pid, b.pid());
  EXPECT_EQ(scanSocketOwner(inode, bThenA).pid, b.pid());
  EXPECT_EQ(scanSocketOwner(inode, aThenB).pid, a.pid());
  const int64_t found = scanSocketOwner(inode, holdsNothing).pid;
  EXPECT_TRUE(found == a.pid() || found == b.pid()) << found;
  EXPECT_EQ(scanSocketOwner(inode).pid, found);
  // Both children hold it under the test's descriptor number.
  EXPECT_EQ(scanSocketOwner(inode, onlyB), (socketHolder{b.pid(), fd}));

  // A descriptor given as a hint is read before any process: one that holds the socket
  // answers, one that holds something else (or nothing) is passed over.
  const std::vector<socketHolder> hintA{{a.pid(), fd}};
  const std::vector<socketHolder> wrongHints{{b.pid(), fd + 1}, {::getpid(), 0}, {0, fd}};
  EXPECT_EQ(scanSocketOwner(inode, onlyB, hintA), (socketHolder{a.pid(), fd}));
  EXPECT_EQ(scanSocketOwner(inode, aThenB, wrongHints), (socketHolder{a.pid(), fd}));

  a.stop();
  b.stop();
  EXPECT_EQ(scanSocketOwner(inode, onlyB).pid, 0);
  EXPECT_EQ(scanSocketOwner(inode, onlyB, hintA).pid, 0);
  EXPECT_EQ(scanSocketOwner(inode).pid, 0);
}

// A child that makes, closes and passes sockets on command (socketOp) at descriptor
// numbers from clearNumber() up: each command reports the inode of the socket it put in
// place, or 0.
enum socketOp : int64_t { kMake = 0, kClose = 1, kSend = 2, kReceive = 3 };
int64_t socketCommand(socketOp op, int fd) { return int64_t{fd} * 4 + op; }

// A descriptor number well above every one the test process holds now, so that no pipe of
// a child made later (each at the lowest free number) sits there or above.
int clearNumber() {
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  return highest + 64;
}

uint64_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// via: a UNIX socket that kSend and kReceive pass descriptors over.
std::unique_ptr<Child> socketChild(int via = -1, pid_t pid = 0) {
  std::vector<int> keep;
  if (via >= 0) keep.push_back(via);
  return std::make_unique<Child>(
      [via](ChildSide& side) {
        for (int64_t c; (c = side.command()) >= 0;) {
          const int fd = static_cast<int>(c / 4);
          int made = -1;
          switch (c % 4) {
            case kMake:
              made = boundSocket(SOCK_DGRAM, "127.0.0.1");
              break;
            case kClose:
              ::close(fd);
              break;
            case kSend:
              (void)testing::sendFd(via, fd);
              ::close(fd);
              break;
            case kReceive:
              made = testing::receiveFd(via);
              break;
          }
          if (made >= 0 && made != fd) {
            ::dup3(made, fd, O_CLOEXEC);
            ::close(made);
          }
          side.report(made >= 0 ? static_cast<int64_t>(inodeOf(fd)) : 0);
        }
        return false;
      },
      keep, -1, -1, pid);
}

uint64_t run(Child& c, socketOp op, int fd) {
  c.send(socketCommand(op, fd));
  return static_cast<uint64_t>(c.next());
}

// What the search keeps only orders its reads: after a socket moved to another process,
// a descriptor number was given to another socket, or its process ended, every answer is
// the one the full search gives.
TEST(LinuxOwnerSearch, KeptPlacesNeverGiveAWrongOwner) {
  const int fd0 = clearNumber();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Closer closer{{pair[0], pair[1]}};
  auto a = socketChild(pair[0]);
  auto b = socketChild(pair[1]);
  socketOwnerSearch search;
  auto expectFound = [&](uint64_t inode, socketHolder want, const char* step) {
    // At the kept places alone the answer is the full search's, or none.
    if (std::optional<socketHolder> kept = search.findKept(inode)) {
      EXPECT_EQ(*kept, want) << step;
    }
    EXPECT_EQ(search.find(inode), want) << step;
    EXPECT_EQ(scanSocketOwner(inode).pid, want.pid) << step;
  };

  const uint64_t s1 = run(*a, kMake, fd0);
  ASSERT_NE(s1, 0u);
  expectFound(s1, {a->pid(), fd0}, "first");
  // The kept place (a, fd0) now holds another socket; the first is gone.
  const uint64_t s2 = run(*a, kMake, fd0);
  const uint64_t s3 = run(*b, kMake, fd0);
  expectFound(s3, {b->pid(), fd0}, "same number, other process");
  expectFound(s2, {a->pid(), fd0}, "same number, new socket");
  expectFound(s1, {}, "closed");
  // s2 moves from a to b, at another number; a's fd0 is closed, then its fd0 + 1 made.
  run(*a, kSend, fd0);
  ASSERT_EQ(run(*b, kReceive, fd0 + 1), s2);
  expectFound(s2, {b->pid(), fd0 + 1}, "moved");
  const uint64_t s4 = run(*a, kMake, fd0 + 1);
  expectFound(s4, {a->pid(), fd0 + 1}, "the number the moved one had elsewhere");
  // The latest holder ends.
  a->stop();
  expectFound(s4, {}, "holder ended");
  expectFound(s3, {b->pid(), fd0}, "after the end of another");
}

// A process that ended and the pid taken by a new process: the kept folder of the old one
// reads nothing, and the new one is found under the same pid.
TEST(LinuxOwnerSearch, APidTakenByANewProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose a child's pid";
  const int fd0 = clearNumber();
  socketOwnerSearch search;
  auto first = socketChild();
  const pid_t pid = first->pid();
  const uint64_t old = run(*first, kMake, fd0);
  ASSERT_EQ(search.find(old), (socketHolder{pid, fd0}));
  first->stop();

  std::unique_ptr<Child> second;
  try {
    second = socketChild(-1, pid);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "pid " << pid << " was taken meanwhile: " << e.what();
  }
  ASSERT_EQ(second->pid(), pid);
  const uint64_t now = run(*second, kMake, fd0);
  auto other = socketChild();
  const uint64_t elsewhere = run(*other, kMake, fd0);
  EXPECT_EQ(search.find(now), (socketHolder{pid, fd0}));
  EXPECT_EQ(search.find(elsewhere), (socketHolder{other->pid(), fd0}));
  EXPECT_EQ(search.find(old), (socketHolder{}));
  EXPECT_EQ(search.find(now), (socketHolder{pid, fd0}));  // now through its new folder
}

// The kept places read within a bound of reads (as a lookup made at once reads them): a
// socket further on is left to the full search, never given wrongly.
TEST(LinuxOwnerSearch, KeptPlacesWithinABoundOfReads) {
  const int fd0 = clearNumber();
  auto a = socketChild();
  auto b = socketChild();
  socketOwnerSearch search;
  std::vector<uint64_t> inA;
  for (int i = 0; i < 4; ++i) {
    inA.push_back(run(*a, kMake, fd0 + i));
    ASSERT_EQ(search.find(inA.back()), (socketHolder{a->pid(), fd0 + i}));
  }
  const uint64_t inB = run(*b, kMake, fd0);
  ASSERT_EQ(search.find(inB), (socketHolder{b->pid(), fd0}));
  // A socket no listing saw (a's first number given another): b's number after its latest
  // and its one kept number are read first, then a's number after its latest and its kept
  // ones, the latest first: it is the seventh read.
  const uint64_t again = run(*a, kMake, fd0);
  EXPECT_EQ(search.findKept(inB, 0), std::nullopt);
  EXPECT_EQ(search.findKept(again, 6), std::nullopt);
  EXPECT_EQ(search.findKept(again, 7), (socketHolder{a->pid(), fd0}));
  // One that a listing saw is read first where it saw it (the search for b's socket listed
  // a's folder on its way); the one it saw at a number reused since is not found there.
  EXPECT_EQ(search.findKept(inA[1], 1), (socketHolder{a->pid(), fd0 + 1}));
  EXPECT_EQ(search.findKept(inA[0], 1), std::nullopt);
  EXPECT_EQ(search.findKept(inA[1]), (socketHolder{a->pid(), fd0 + 1}));
}

// A process that opens socket after socket and keeps them all (a burst of new flows): each
// new one is at the number after its latest, read first; those looked up out of order are
// near the latest; a socket further off is left to the full search.
TEST(LinuxOwnerSearch, NumbersNearTheLatestAreReadFirst) {
  const int fd0 = clearNumber();
  auto a = socketChild();
  socketOwnerSearch search;
  ASSERT_EQ(search.find(run(*a, kMake, fd0)), (socketHolder{a->pid(), fd0}));
  for (int i = 1; i < 40; ++i) {
    const uint64_t inode = run(*a, kMake, fd0 + i);
    ASSERT_EQ(search.findKept(inode, 1), (socketHolder{a->pid(), fd0 + i})) << i;
  }
  const uint64_t first = run(*a, kMake, fd0 + 40);
  const uint64_t second = run(*a, kMake, fd0 + 41);
  EXPECT_EQ(search.findKept(second), (socketHolder{a->pid(), fd0 + 41}));
  EXPECT_EQ(search.findKept(first), (socketHolder{a->pid(), fd0 + 40}));
  const int far = fd0 + 42 + socketOwnerSearch::kNear;
  const uint64_t skipped = run(*a, kMake, far);
  EXPECT_EQ(search.findKept(skipped), std::nullopt);
  EXPECT_EQ(search.find(skipped), (socketHolder{a->pid(), far}));
  // A socket that a listing saw is read first where it saw it, however far from the latest.
  const int seenAt = far + 3 * socketOwnerSearch::kNear;
  const uint64_t seen = run(*a, kMake, seenAt);
  const int lastAt = far + 6 * socketOwnerSearch::kNear;
  const uint64_t last = run(*a, kMake, lastAt);
  EXPECT_EQ(search.find(last), (socketHolder{a->pid(), lastAt}));  // lists the folder
  EXPECT_EQ(search.findKept(seen, 1), (socketHolder{a->pid(), seenAt}));
}

// Sockets made and closed at changing numbers in three processes, as applications that
// keep several connections going do: every socket is found where it is, whatever order
// the kept places give the reads.
TEST(LinuxOwnerSearch, FollowsSocketsMadeAndClosedInSeveralProcesses) {
  const int fd0 = clearNumber();
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 3; ++i) children.push_back(socketChild());
  // (child, number) -> the inode there.
  std::map<std::pair<size_t, int>, uint64_t> held;
  socketOwnerSearch search;
  uint32_t rng = 12345;
  auto next = [&](uint32_t below) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 8) % below;
  };
  int keptHits = 0;
  for (int step = 0; step < 150; ++step) {
    const size_t c = next(3);
    const int fd = fd0 + static_cast<int>(next(12));
    if (next(4) == 0) {
      run(*children[c], kClose, fd);
      held.erase({c, fd});
    } else {
      held[{c, fd}] = run(*children[c], kMake, fd);
    }
    // Each step looks up one socket: the one just made, or another still held.
    if (held.empty()) continue;
    auto it = held.begin();
    std::advance(it, static_cast<ptrdiff_t>(next(static_cast<uint32_t>(held.size()))));
    const socketHolder want{children[it->first.first]->pid(), it->first.second};
    if (std::optional<socketHolder> kept = search.findKept(it->second)) {
      ASSERT_EQ(*kept, want) << "step " << step;
      ++keptHits;
    }
    ASSERT_EQ(search.find(it->second), want) << "step " << step;
  }
  // The kept places answer most lookups of sockets that stay where they were found.
  EXPECT_GT(keptHits, 50);
}

// Lookups one after another of sockets held by different processes each find their own
// holder, though the search reads the last owners first.
TEST(LinuxLookup, EachSocketGoesToItsOwnProcess) {
  ::orvo::testing::ManualClock clock;
  resolver r(std::make_shared<linuxSystem>());
  std::vector<std::unique_ptr<Child>> holders;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Child>([](ChildSide& s) {
      int fd = boundSocket(SOCK_DGRAM, "127.0.0.1");
      s.report(localPort(fd));
      return true;
    }));
    ports.push_back(static_cast<uint16_t>(holders.back()->next()));
  }
  int mine = boundSocket(SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(mine, 0);
  Closer closer{{mine}};
  // One table holds every socket (the clock stands still); each lookup of another
  // process's socket reads the owners found before it first.
  for (size_t i = 0; i < holders.size(); ++i) {
    Lookup l = r.lookup(kUDP, loop4(ports[i]), ap(""));
    ASSERT_FALSE(l.err) << l.err.message();
    EXPECT_EQ(l.info.PID, holders[i]->pid()) << i;
  }
  Lookup own = r.lookup(kUDP, loop4(localPort(mine)), ap(""));
  ASSERT_FALSE(own.err) << own.err.message();
  EXPECT_EQ(own.info.PID, ::getpid());
}

// In a namespace of the test's own: /proc/net lists every socket of its namespace, time-wait
// ones included, and the fallback reads it whole for each table, so the test's time would
// follow whatever else the machine's namespace holds.
TEST(LinuxLookup, TheProcNetFallbackGivesTheSameAnswers) {
  REQUIRE_NETNS();
  ::orvo::testing::Netns ns("orvo-procnet-" + std::to_string(::getpid()));
  if (!ns.error().empty()) {
    ::orvo::testing::markNetnsMissing(ns.error());
    return;
  }
  ::orvo::testing::EnteredNetns inside(ns.name());
  ASSERT_TRUE(inside.entered());
  Connection conn;
  Ipv6Sockets s;
  int udp = boundSocket(SOCK_DGRAM, "127.0.0.1");
  Closer closer{{udp}};

  int diagCalls = 0;
  linuxOptions refused;
  refused.diag = [&](proto) -> base::Result<std::vector<sockEntry>> {
    ++diagCalls;
    return base::fail(
        base::osError({EPERM, boost::system::system_category()}, "procinfo: sock_diag tcp"));
  };
  refused.exact = [&](const query&) -> base::Result<std::optional<sockEntry>> {
    ++diagCalls;
    return base::fail(
        base::osError({EPERM, boost::system::system_category()}, "procinfo: sock_diag tcp"));
  };
  auto fallbackSys = std::make_shared<linuxSystem>(refused);
  resolver viaDiag(std::make_shared<linuxSystem>());
  resolver viaProcNet(fallbackSys);

  struct Case {
    proto p;
    base::AddrPort local, remote;
  };
  // Not the IPv6-only listener over IPv4: /proc/net does not tell IPv6-only sockets apart,
  // so the fallback takes the system's default (dual) for every socket on ::.
  const Case cases[] = {
      {kTCP, loop4(conn.port), conn.client},
      {kTCP, loop4(conn.port), ap("127.0.0.1:1")},
      {kTCP, conn.client, loop4(conn.port)},
      {kUDP, loop4(localPort(udp)), ap("")},
      {kTCP, loop6(s.v6only), ap("")},
      {kTCP, loop4(s.dual), ap("127.0.0.1:1")},
      {kTCP, loop4(s.dual), s.client4},  // queued: no process yet
      {kTCP, s.client4, loop4(s.dual)},
      {kTCP, s.client6, loop6(s.dual)},
      {kUDP, loop4(s.udp), ap("")},
      {kUDP, loop4(localPort(udp)), ap("127.0.0.1:9")},  // matches the unconnected socket
      {kTCP, loop4(1), ap("")},                          // nothing there
  };
  for (const Case& c : cases) {
    Lookup a = viaDiag.lookup(c.p, c.local, c.remote);
    Lookup b = viaProcNet.lookup(c.p, c.local, c.remote);
    EXPECT_EQ(b.info, a.info) << c.local.toString();
    EXPECT_EQ(b.err ? b.err.message() : "", a.err ? a.err.message() : "") << c.local.toString();
  }
  EXPECT_TRUE(fallbackSys->fallbackOnly());
  // The first TCP lookup was refused twice (its single socket, then its table); after that
  // neither is asked, and UDP went straight to /proc/net.
  EXPECT_EQ(diagCalls, 2);
}

// A connection's owner comes from its single socket, without a table; whatever the single
// answer cannot stand for (a listener the kernel falls back to, a socket the kernel does
// not have, a refusal, a wrong socket) goes to the tables and gets their answer.
// The tables fetched and the single sockets asked for by a linuxSystem's lookups.
struct Counts {
  std::atomic<int> tables{0};
  std::atomic<int> singles{0};
};
using Exact = std::function<base::Result<std::optional<sockEntry>>(const query&)>;

// A system that asks for single sockets through exact and counts both kinds of request.
std::shared_ptr<linuxSystem> countingSystem(Counts& n, Exact exact) {
  linuxOptions o;
  o.diag = [&n](proto pr) {
    ++n.tables;
    return readSockDiag(pr);
  };
  o.exact = [&n, exact](const query& q) {
    ++n.singles;
    return exact(q);
  };
  return std::make_shared<linuxSystem>(o);
}

TEST(LinuxLookup, AConnectionIsFoundWithoutATable) {
  Connection conn;
  const base::AddrPort server = loop4(conn.port);
  auto lookupWith = [](Counts& n, Exact exact, proto p, base::AddrPort local,
                       base::AddrPort remote) {
    resolver r(countingSystem(n, std::move(exact)));
    return r.lookup(p, local, remote);
  };

  // Both ends of the connection: the accepted end in the child, the client end here.
  for (auto [local, remote, pid] : {std::tuple{server, conn.client, int64_t(conn.holder->pid())},
                                    std::tuple{conn.client, server, int64_t(::getpid())}}) {
    Counts n;
    Lookup got = lookupWith(n, querySockDiag, kTCP, local, remote);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.info.PID, pid);
    EXPECT_EQ(got.info.Path, selfExe());
    EXPECT_EQ(n.singles, 1);
    EXPECT_EQ(n.tables, 0);  // no table fetched
  }
  auto single = querySockDiag(*newQuery(kTCP, conn.client, server));
  ASSERT_TRUE(single && *single) << (single ? "nothing" : single.error().message());
  EXPECT_EQ((*single)->state, kStateEstablished);
  EXPECT_NE((*single)->inode, 0u);

  const Exact refused = [](const query&) -> base::Result<std::optional<sockEntry>> {
    return base::fail(base::osError({EINVAL, boost::system::system_category()}, "refused"));
  };
  const Exact nothing = [](const query&) -> base::Result<std::optional<sockEntry>> {
    return std::optional<sockEntry>();
  };
  const Exact listener = [&](const query&) -> base::Result<std::optional<sockEntry>> {
    return querySockDiag(*newQuery(kTCP, server, ap("127.0.0.1:1")));
  };
  const Exact otherEnd = [&](const query&) -> base::Result<std::optional<sockEntry>> {
    return querySockDiag(*newQuery(kTCP, conn.client, server));
  };
  const uint16_t unused = [] {
    int fd = boundSocket(SOCK_DGRAM, "127.0.0.1");
    uint16_t port = localPort(fd);
    ::close(fd);
    return port;
  }();
  struct Case {
    const char* name;
    Exact exact;
    base::AddrPort local, remote;
    bool asked;  // whether the single query was made
  };
  const Case cases[] = {
      {"a listener for another remote", querySockDiag, server, ap("127.0.0.1:1"), true},
      {"no such connection", querySockDiag, loop4(unused), server, true},
      {"refused", refused, server, conn.client, true},
      {"nothing found", nothing, server, conn.client, true},
      {"the listener instead", listener, server, conn.client, true},
      {"the other end instead", otherEnd, server, conn.client, true},
      {"any remote", querySockDiag, server, ap(""), false},
  };
  for (const Case& c : cases) {
    Counts n;
    Lookup got = lookupWith(n, c.exact, kTCP, c.local, c.remote);
    Lookup want = resolver(std::make_shared<linuxSystem>(linuxOptions{.exact = nullptr}))
                      .lookup(kTCP, c.local, c.remote);
    EXPECT_EQ(got.info, want.info) << c.name;
    EXPECT_EQ(got.err ? got.err.message() : "", want.err ? want.err.message() : "") << c.name;
    EXPECT_EQ(n.singles, c.asked ? 1 : 0) << c.name;
    EXPECT_EQ(n.tables, 1) << c.name;
  }
}

// The at-once lookup of a real connection: nothing until a lookup has found its holder and
// read its process, then the lookup's own answers, for either end and for the parents.
TEST(LinuxLookup, AConnectionIsKnownAtOnceAfterItsFirstLookup) {
  Connection conn;
  const base::AddrPort server = loop4(conn.port);
  resolver r(std::make_shared<linuxSystem>());
  for (auto [local, remote] : {std::pair{server, conn.client}, std::pair{conn.client, server}}) {
    SCOPED_TRACE(local.toString());
    EXPECT_FALSE(r.lookupAtOnce(kTCP, local, remote));
    Lookup want = r.lookup(kTCP, local, remote);
    ASSERT_FALSE(want.err) << want.err.message();
    std::optional<Lookup> got = r.lookupAtOnce(kTCP, local, remote);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->info, want.info);
    EXPECT_FALSE(got->err);
    std::vector<Info> parents = r.ancestors(want.info.PID, 8);
    EXPECT_EQ(r.ancestorsAtOnce(want.info.PID, 8), parents);
  }
  // A listener (any remote) is told by the socket tables only.
  (void)r.lookup(kTCP, server, ap(""));
  EXPECT_FALSE(r.lookupAtOnce(kTCP, server, ap("")));
}

// A captured UDP flow's owner: the socket that would receive the flow's replies, asked of
// the kernel alone and with the tables' answer; known at once after its process was read;
// a burst of flows whose single answers do not stand shares one table.
TEST(LinuxLookup, AFlowIsFoundWithoutATable) {
  ::orvo::testing::ManualClock clock;  // a table stays fresh: the burst's one fetch serves all
  Child holder([](ChildSide& s) {
    int wildcard = boundSocket(SOCK_DGRAM, "0.0.0.0");
    int connected = connectedSocket(SOCK_DGRAM, "127.0.0.1", 9);
    int v6 = boundSocket(SOCK_DGRAM, "::", false);
    s.report(localPort(wildcard));
    s.report(localPort(connected));
    s.report(localPort(v6));
    return wildcard >= 0 && connected >= 0 && v6 >= 0;
  });
  const auto wildcard = static_cast<uint16_t>(holder.next());
  const auto connected = static_cast<uint16_t>(holder.next());
  const auto dual = static_cast<uint16_t>(holder.next());
  int mine = boundSocket(SOCK_DGRAM, "127.0.0.1");
  Closer closer{{mine}};

  resolver tablesOnly(std::make_shared<linuxSystem>(linuxOptions{.exact = nullptr}));

  struct Case {
    base::AddrPort local, remote;
    int64_t pid;  // 0: no socket
  };
  const Case cases[] = {
      {loop4(wildcard), ap("203.0.113.9:443"), holder.pid()},
      {ap("198.18.0.1:" + std::to_string(wildcard)), ap("203.0.113.9:53"), holder.pid()},
      {loop4(connected), loop4(9), holder.pid()},
      {loop4(localPort(mine)), loop4(9), ::getpid()},
      {loop4(dual), ap("127.0.0.1:53"), holder.pid()},
      {loop6(dual), ap("[::1]:53"), holder.pid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local.toString() + " -> " + c.remote.toString());
    Counts n;
    resolver r(countingSystem(n, querySockDiag));
    EXPECT_FALSE(r.lookupAtOnce(kUDP, c.local, c.remote));  // its process not read yet
    Lookup got = r.lookup(kUDP, c.local, c.remote);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.info.PID, c.pid);
    const Info want = tablesOnly.lookup(kUDP, c.local, c.remote).info;
    EXPECT_EQ(got.info.PID, want.PID);
    EXPECT_EQ(got.info.Path, want.Path);
    EXPECT_EQ(n.tables, 0);  // no table fetched
    std::optional<Lookup> again = r.lookupAtOnce(kUDP, c.local, c.remote);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->info, got.info);
    EXPECT_EQ(n.tables, 0);
  }

  // No socket for the flow: the tables have the last word.
  {
    Counts n;
    resolver r(countingSystem(n, querySockDiag));
    Lookup got = r.lookup(kUDP, loop4(1), ap("127.0.0.1:9"));
    EXPECT_TRUE(base::is(got.err, ErrNotFound()));
    EXPECT_EQ(n.singles, 1);
    EXPECT_EQ(n.tables, 1);
  }

  // A burst of flows whose single answers stand for nothing (here: none given) at once,
  // from many threads: one table serves them all.
  Counts n;
  const Exact nothing = [](const query&) -> base::Result<std::optional<sockEntry>> {
    return std::optional<sockEntry>();
  };
  resolver r(countingSystem(n, nothing));
  std::vector<std::thread> burst;
  std::atomic<int> right{0}, ended{0};
  for (int i = 0; i < 16; ++i) {
    burst.emplace_back([&, i] {
      const Case& c = cases[i % 3];
      if (r.lookup(kUDP, c.local, c.remote).info.PID == c.pid) ++right;
      ++ended;
    });
  }
  // A lookup that waits for a second fetch's turn sleeps on the clock, which stands still:
  // fail then, and move the clock so that it ends, rather than hang.
  if (!::orvo::testing::waitUntil([&] { return ended == 16; })) {
    ADD_FAILURE() << 16 - ended << " lookups of the burst still wait (a second table fetch?)";
    clock.advance(std::chrono::hours(1));
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(right, 16);
  EXPECT_EQ(n.singles, 16);
  EXPECT_EQ(n.tables, 1);
}

TEST(LinuxProcesses, BasicsAndDetailsFromProcfs) {
  linuxSystem sys;
  auto self = sys.basic(::getpid());
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->uid, static_cast<int64_t>(::geteuid()));
  EXPECT_EQ(self->comm, std::filesystem::path(selfExe()).filename().string().substr(0, 15));
  EXPECT_NE(self->start, base::kZeroTime);
  EXPECT_LE(self->start, std::chrono::system_clock::now());
  EXPECT_EQ(self->key, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 self->start.time_since_epoch())
                                                 .count()));
  procDetails d = sys.details(*self);
  EXPECT_EQ(d.path, selfExe());
  EXPECT_EQ(d.name, std::filesystem::path(selfExe()).filename().string());
  EXPECT_EQ(d.appPath, d.path);
  EXPECT_EQ(d.start, self->start);
  EXPECT_EQ(d.uid, -1);

  EXPECT_EQ(sys.userName(0), "root");
  EXPECT_EQ(sys.userName(2147480000), "");
  for (int64_t pid : {int64_t(-1), int64_t(0), int64_t(2147483000)}) {
    auto none = sys.basic(pid);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "procinfo: process " + std::to_string(pid) + ": procinfo: not found");
  }

  // Every process, sorted, this one with its path.
  auto all = List();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const Info& a, const Info& b) { return a.PID < b.PID; }));
  auto me =
      std::find_if(all->begin(), all->end(), [](const Info& i) { return i.PID == ::getpid(); });
  ASSERT_NE(me, all->end());
  EXPECT_EQ(me->Path, selfExe());
}

TEST(LinuxProcesses, AZombieIsNotFound) {
  pid_t zombie = ::fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  linuxSystem sys;
  auto b = sys.basic(zombie);
  EXPECT_FALSE(b);
  EXPECT_TRUE(!b && base::is(b.error(), ErrNotFound()));
  auto all = sys.list();
  ASSERT_TRUE(all);
  EXPECT_TRUE(
      std::none_of(all->begin(), all->end(), [&](const procBasic& p) { return p.pid == zombie; }));
  ::waitpid(zombie, nullptr, 0);
}

// The entries of a process stay open between reads: every read still tells the process as
// it is now, and never outlives it.
TEST(LinuxProcesses, RepeatedReadsFollowTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account and run as it";
  orvo::testing::TestAccount account("orvopb" + std::to_string(::getpid()));
  ASSERT_EQ(account.error(), "");
  const int uid = account.uid();
  const int gid = account.gid();
  Child child([uid, gid](ChildSide& s) {
    s.report(0);
    if (s.command() < 0) return false;
    // A new name, then another user: the kernel no longer lets others dump this process,
    // which gives the files of its /proc folder to root.
    ::prctl(PR_SET_NAME, "renamed", 0, 0, 0);
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return false;
    s.report(1);
    return true;
  });
  ASSERT_EQ(child.next(), 0);
  linuxSystem sys;
  auto before = sys.basic(child.pid());
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->uid, 0);
  child.send(1);
  ASSERT_EQ(child.next(), 1);
  auto after = sys.basic(child.pid());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->comm, "renamed");
  EXPECT_EQ(after->uid, uid);
  EXPECT_EQ(after->key, before->key);
  const pid_t pid = child.pid();
  child.stop();
  auto gone = sys.basic(pid);
  EXPECT_TRUE(!gone && base::is(gone.error(), ErrNotFound()));
}

// Many processes read once each keep a bounded number of descriptors open, and those of
// processes that ended are let go when they are asked about again.
TEST(LinuxProcesses, OpenEntriesAreBounded) {
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  linuxSystem sys;
  const auto start = openFds();
  std::vector<pid_t> pids;
  int wait[2];
  ASSERT_EQ(::pipe(wait), 0);
  for (int i = 0; i < 100; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(wait[1]);
      (void)!::read(wait[0], &c, 1);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  ::close(wait[0]);
  for (pid_t pid : pids) {
    auto b = sys.basic(pid);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->ppid, ::getpid());
  }
  const auto held = openFds() - start - 1;  // without the pipe's end
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 2 * 64);  // two descriptors for each of the 64 processes kept
  ::close(wait[1]);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  int found = 0;
  for (pid_t pid : pids) {
    auto b = sys.basic(pid);
    if (b) {
      ++found;  // the pid went to another process meanwhile
    } else {
      EXPECT_TRUE(base::is(b.error(), ErrNotFound())) << b.error().message();
    }
  }
  EXPECT_EQ(openFds() - start, 2 * found);
}

TEST(LinuxProcesses, ADeletedExecutableKeepsItsPath) {
  ::orvo::testing::TempDir dir;
  const std::string copy = dir.file("sleeper");
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(copy.c_str(), "sleeper", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for the exec, then take the file away.
  linuxSystem sys;
  testing::waitUntil([&] {
    auto b = sys.basic(pid);
    return b && b->comm == "sleeper";
  });
  std::filesystem::remove(copy);
  procDetails d = sys.details(*sys.basic(pid));
  EXPECT_EQ(d.path, copy);
  EXPECT_EQ(d.name, "sleeper");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A program started from inside an app bundle on Linux: its socket's lookup names the bundle
// (a binary Info.plist beside Contents/MacOS) and the ".app" folder.
TEST(LinuxLookup, AProgramInsideAnAppBundle) {
  orvo::testing::TempDir dir;
  const std::string app = dir.file("Foo.app");
  std::filesystem::create_directories(app + "/Contents/MacOS");
  const std::string exe = app + "/Contents/MacOS/holder";
  std::filesystem::copy_file(ORVO_SOCKET_HOLDER, exe);
  ::chmod(exe.c_str(), 0755);
  std::filesystem::copy_file(
      orvo::testing::sourceDir() / "tests/internal/procinfo/testdata/realistic.bplist",
      app + "/Contents/Info.plist");

  int listener = boundSocket(SOCK_STREAM, "127.0.0.1");
  Closer closer{{listener}};
  const uint16_t port = localPort(listener);
  orvo::testing::ChildProcess holder({exe, std::to_string(port)}, {});
  ASSERT_TRUE(holder.started());
  auto line = holder.readLine();
  ASSERT_TRUE(line && !line->empty()) << holder.errText();
  const base::AddrPort client = loop4(static_cast<uint16_t>(std::stoi(*line)));

  Lookup l = LookupTCP(client, loop4(port));
  ASSERT_FALSE(l.err) << l.err.message();
  EXPECT_EQ(l.info.PID, holder.pid());
  EXPECT_EQ(l.info.Path, std::filesystem::canonical(exe).string());
  EXPECT_EQ(l.info.Name, "holder");
  EXPECT_EQ(l.info.Bundle, "com.example.mail");
  EXPECT_EQ(l.info.AppPath, std::filesystem::canonical(app).string());
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0);
}

#endif  // __linux__

}  // namespace
}  // namespace orvo::internal::procinfo
