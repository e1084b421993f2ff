// The Linux layer: its parsers on text fixtures, and, on Linux, for real: sockets made by
// this test and by processes it forks (one of them as another user), found through
// sock_diag and through the /proc/net tables, and processes read from procfs.
#include "internal/procinfo/linux_system.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/procinfo/helpers.hpp"

#if defined(__linux__)
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/process.hpp"
#include "internal/procinfo/child.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"
#endif

namespace orvo::internal::procinfo {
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
       std::vector<std::string>{"1234 (x S 1" + tail, "1234 (x) S 1 0 0", "x (y) S 1" + tail, ""}) {
    EXPECT_FALSE(parseProcStat(bad)) << bad;
  }

  EXPECT_EQ(parseStatusUid("Name:\tx\nUid:\t1000\t0\t1000\t1000\nGid:\t0\n"), 0);
  EXPECT_EQ(parseStatusUid("Name:\tx\n"), std::nullopt);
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
      "0 0 1 0000000000000000 20 4 30 10 -1\n";
  auto v4 = parseProcNet(tcp, kTCP, false, true);
  ASSERT_TRUE(v4) << v4.error().message();
  ASSERT_EQ(v4->size(), 5u);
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
  EXPECT_EQ(bad.error().message(), "procinfo: /proc/net/tcp: bad line 7");
}

TEST(LinuxParsers, TcpStates) {
  const std::pair<uint8_t, uint8_t> cases[] = {
      {1, kStateEstablished}, {2, kStateSynSent},   {3, kStateSynReceived}, {4, kStateClosing},
      {5, kStateClosing},     {6, kStateTimeWait},  {7, kStateClosed},      {8, kStateClosing},
      {9, kStateClosing},     {10, kStateListen},   {11, kStateClosing},    {12, kStateSynReceived},
      {0, kStateUnknown},     {13, kStateUnknown},
  };
  for (auto [kernel, want] : cases) EXPECT_EQ(linuxTcpState(kernel), want) << int(kernel);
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
      {kTCP, loop6(s.v6only), ap(""), child},
      {kTCP, loop4(s.dual), ap("127.0.0.1:1"), child},
      {kTCP, loop6(s.dual), ap("[::1]:1"), child},
      {kTCP, s.client4, loop4(s.dual), ::getpid()},
      {kTCP, s.client6, loop6(s.dual), ::getpid()},
      {kUDP, loop4(s.udp), ap("192.0.2.1:53"), child},
      {kUDP, loop6(s.udp), ap(""), child},
  };
  for (const Case& c : cases) {
    Lookup got = c.p == kTCP ? LookupTCP(c.local, c.remote) : LookupUDP(c.local, c.remote);
    ASSERT_FALSE(got.err) << c.local.toString() << ": " << got.err.message();
    EXPECT_EQ(got.info.PID, c.pid) << c.local.toString();
  }
  // The IPv6-only listener does not carry IPv4.
  Lookup v4 = LookupTCP(loop4(s.v6only), ap(""));
  ASSERT_TRUE(v4.err);
  EXPECT_EQ(v4.err.message(), "procinfo: no tcp 127.0.0.1:" + std::to_string(s.v6only) +
                                  " -> *: procinfo: not found");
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
  EXPECT_EQ(gone.err.message(),
            "procinfo: not found: the socket's process is unknown (process " +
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
  EXPECT_EQ(scanSocketOwner(inode, onlyB), b.pid());
  EXPECT_EQ(scanSocketOwner(inode, bThenA), b.pid());
  EXPECT_EQ(scanSocketOwner(inode, aThenB), a.pid());
  const int64_t found = scanSocketOwner(inode, holdsNothing);
  EXPECT_TRUE(found == a.pid() || found == b.pid()) << found;
  EXPECT_EQ(scanSocketOwner(inode), found);

  a.stop();
  b.stop();
  EXPECT_EQ(scanSocketOwner(inode, onlyB), 0);
  EXPECT_EQ(scanSocketOwner(inode), 0);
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

TEST(LinuxLookup, TheProcNetFallbackGivesTheSameAnswers) {
  Connection conn;
  Ipv6Sockets s;
  int udp = boundSocket(SOCK_DGRAM, "127.0.0.1");
  Closer closer{{udp}};

  int diagCalls = 0;
  linuxOptions refused;
  refused.diag = [&](proto) -> base::Result<std::vector<sockEntry>> {
    ++diagCalls;
    return base::fail(base::osError({EPERM, boost::system::system_category()},
                                    "procinfo: sock_diag tcp"));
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
  EXPECT_EQ(diagCalls, 1);  // UDP went straight to /proc/net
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
  auto me = std::find_if(all->begin(), all->end(), [](const Info& i) { return i.PID == ::getpid(); });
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
  EXPECT_TRUE(std::none_of(all->begin(), all->end(),
                           [&](const procBasic& p) { return p.pid == zombie; }));
  ::waitpid(zombie, nullptr, 0);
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

#endif  // __linux__

}  // namespace
}  // namespace orvo::internal::procinfo
