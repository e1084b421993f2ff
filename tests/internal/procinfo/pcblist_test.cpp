// The macOS socket records, parsed from bytes laid out as the kernel writes them.
#include "internal/procinfo/pcblist.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "internal/procinfo/darwin_records.hpp"
#include "internal/procinfo/helpers.hpp"

namespace orvo::internal::procinfo {
namespace {

using namespace testing::darwin;
using testing::ap;

// Each inpcb record opens a socket, and the xsocket and xtcpcb records after it fill that socket
// in, so the leading xsocket has nothing to attach to. As the expectations show, xsocket takes the
// record length, uid, pid and effective pid: at 80 bytes all are read, at 72 the effective pid is
// not, and at 68 none are, leaving pid 0 and uid -1.
TEST(Pcblist, ReadsEverySocketWithItsProcessesAndState) {
  Bytes data = reply({
      xsocket(76, 7, 7, 0),  // before any socket: ignored
      inpcb(kV4, "127.0.0.1:8080", "127.0.0.1:50000"),
      xsocket(80, 501, 300, 0),
      record(48, 0x02),  // a socket buffer record: skipped
      xtcpcb(4),
      inpcb(kV6, "[::1]:443", ""),
      xsocket(80, 0, 300, 400),  // the effective process differs from the last one
      xtcpcb(1),
      inpcb(kV4, "10.0.0.2:5353", ""),
      xsocket(72, 20, 500, 0),  // too short for the effective process
      inpcb(kV4 | kV6, "[::]:8443", ""),
      xsocket(68, 1, 2, 3),  // too short for anything
      xtcpcb(10),
      inpcb(kV6, "[::ffff:192.0.2.1]:25", "[fe80::1]:2525"),
      xtcpcb(99),
  });
  auto got = parsePcblistN(data, kTCP);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 5u);
  struct Want {
    std::string local, remote;
    int32_t pid, altPID, uid;
    uint8_t state;
    bool dual;
  };
  // Traced: the second socket's xsocket gives pid 300 and effective pid 400, so pid becomes 400
  // and altPID keeps 300, while an effective pid of 0 leaves altPID 0. xtcpcb(4) gives
  // established, 1 listen, 10 time wait and 99 no known state; the third socket has no xtcpcb and
  // stays unknown.
  const Want want[] = {
      {"127.0.0.1:8080", "127.0.0.1:50000", 300, 0, 501, kStateEstablished, false},
      {"[::1]:443", "", 400, 300, 0, kStateListen, false},
      {"10.0.0.2:5353", "", 500, 0, 20, kStateUnknown, false},
      {"[::]:8443", "", 0, 0, -1, kStateTimeWait, true},
      // Mapped addresses are IPv4; the remote is [fe80::1]:2525.
      {"192.0.2.1:25", "[fe80::1]:2525", 0, 0, -1, kStateUnknown, false},
  };
  for (size_t i = 0; i < got->size(); ++i) {
    const sockEntry& e = (*got)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.local, ap(want[i].local));
    EXPECT_EQ(e.remote, ap(want[i].remote));
    EXPECT_EQ(e.pid, want[i].pid);
    EXPECT_EQ(e.altPID, want[i].altPID);
    EXPECT_EQ(e.uid, want[i].uid);
    EXPECT_EQ(e.state, want[i].state);
    EXPECT_EQ(e.dual, want[i].dual);
    EXPECT_EQ(e.proto, kTCP);
  }

  // Without the closing record the walk ends with the bytes; an empty table is no error.
  EXPECT_EQ(parsePcblistN(reply({inpcb(kV4, "127.0.0.1:53", "")}, false), kUDP)->size(), 1u);
  EXPECT_TRUE(parsePcblistN(reply({}), kUDP)->empty());
}

// reply puts its header at offset 0 and the first record at offset 24. put32 overwrites the
// header's length field or that record's length, so 16 and 1000 are refused as header lengths and
// 4 and 200 as record lengths. A record of kind 0x10 that is only 72 bytes is refused as too short
// an xinpcb_n.
TEST(Pcblist, MalformedReplies) {
  Bytes shortHeader = reply({});
  put32(shortHeader, 0, 16);
  Bytes longHeader = reply({});
  put32(longHeader, 0, 1000);
  Bytes tinyRecord = reply({inpcb(kV4, "127.0.0.1:53", "")});
  put32(tinyRecord, 24, 4);
  Bytes pastTheEnd = reply({inpcb(kV4, "127.0.0.1:53", "")});
  put32(pastTheEnd, 24, 200);
  struct Case {
    Bytes data;
    std::string want;
  };
  const Case cases[] = {
      {Bytes(20), "procinfo: pcblist_n: 20-byte reply is too short"},
      {shortHeader, "procinfo: pcblist_n: bad header length 16"},
      {longHeader, "procinfo: pcblist_n: bad header length 1000"},
      {tinyRecord, "procinfo: pcblist_n: bad record length 4 at offset 24"},
      {pastTheEnd, "procinfo: pcblist_n: bad record length 200 at offset 24"},
      {reply({record(72, 0x10)}), "procinfo: pcblist_n: 72-byte xinpcb_n at offset 24"},
  };
  for (const Case& c : cases) {
    auto got = parsePcblistN(c.data, kTCP);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Kernel values 5 and 9 both give kStateClosing; 11 and the largest 32-bit value have no known
// state.
TEST(Pcblist, KernelTcpStates) {
  const std::pair<uint32_t, uint8_t> cases[] = {
      {0, kStateClosed},    {1, kStateListen},  {2, kStateSynSent},   {3, kStateSynReceived},
      {4, kStateEstablished}, {5, kStateClosing}, {9, kStateClosing},   {10, kStateTimeWait},
      {11, kStateUnknown},  {0xffffffff, kStateUnknown},
  };
  for (auto [kernel, want] : cases) EXPECT_EQ(darwinTcpState(kernel), want) << kernel;
}

// As the cases use fdinfo, its arguments are the protocol number (6 TCP, 17 UDP, 1 ICMP), the
// address family (2, 30, 1), the kind of socket information (2 with TCP information, 1 without, 3
// other), the vflag bits, the two addresses and the kernel TCP state. Only TCP and UDP sockets
// give an entry.
TEST(SocketFdinfo, ReadsTcpAndUdpSocketsOfTheProcess) {
  struct Case {
    const char* name;
    Bytes data;
    bool entry;
    std::string local, remote;
    proto p;
    uint8_t state;
    bool dual;
  };
  Bytes shortReply = fdinfo(6, 2, 2, kV4, "127.0.0.1:80", "", 1);
  // A reply cut to 347 bytes gives no entry rather than an error.
  shortReply.resize(347);
  const Case cases[] = {
      {"TCP over IPv4", fdinfo(6, 2, 2, kV4, "127.0.0.1:80", "127.0.0.1:4000", 4), true,
       "127.0.0.1:80", "127.0.0.1:4000", kTCP, kStateEstablished, false},
      {"TCP without TCP information: no state", fdinfo(6, 2, 1, kV4, "127.0.0.1:80", "", 4),
       true, "127.0.0.1:80", "", kTCP, kStateUnknown, false},
      {"UDP over IPv6", fdinfo(17, 30, 1, kV6, "[::1]:53", "", 4), true, "[::1]:53", "", kUDP,
       kStateUnknown, false},
      {"dual-stack listener", fdinfo(6, 30, 2, kV4 | kV6, "[::]:443", "", 1), true, "[::]:443",
       "", kTCP, kStateListen, true},
      {"ICMP", fdinfo(1, 2, 1, kV4, "127.0.0.1:1", "", 0), false, "", "", 0, 0, false},
      {"a UNIX socket", fdinfo(0, 1, 3, 0, "127.0.0.1:1", "", 0), false, "", "", 0, 0, false},
      {"other socket information", fdinfo(6, 2, 3, kV4, "127.0.0.1:80", "", 4), false, "", "",
       0, 0, false},
      {"short reply", shortReply, false, "", "", 0, 0, false},
  };
  for (const Case& c : cases) {
    // The pid and uid come from the caller, not from the bytes, so every entry has pid 321, uid
    // 501 and altPID 0.
    auto e = parseSocketFdinfo(c.data, 321, 501);
    ASSERT_EQ(e.has_value(), c.entry) << c.name;
    if (!e) continue;
    EXPECT_EQ(e->local, ap(c.local)) << c.name;
    EXPECT_EQ(e->remote, ap(c.remote)) << c.name;
    EXPECT_EQ(e->proto, c.p) << c.name;
    EXPECT_EQ(e->state, c.state) << c.name;
    EXPECT_EQ(e->dual, c.dual) << c.name;
    EXPECT_EQ(e->pid, 321);
    EXPECT_EQ(e->altPID, 0);
    EXPECT_EQ(e->uid, 501);
  }
}

}  // namespace
}  // namespace orvo::internal::procinfo
