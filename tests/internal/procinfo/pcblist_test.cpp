// The macOS socket records, parsed from bytes laid out as the kernel writes them.
#include "internal/procinfo/pcblist.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "internal/procinfo/helpers.hpp"

namespace orvo::internal::procinfo {
namespace {

using testing::ap;

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void putPort(Bytes& b, size_t at, uint16_t port) {
  b[at] = static_cast<uint8_t>(port >> 8);
  b[at + 1] = static_cast<uint8_t>(port);
}
// The address's 16 bytes, an IPv4 address in the last four.
void putAddr(Bytes& b, size_t at, const std::string& addr) {
  auto a = base::parseAddr(addr);
  if (a->is4()) {
    auto v4 = a->as4();
    std::memcpy(&b[at + 12], v4.data(), 4);
  } else {
    auto v6 = a->as16();
    std::memcpy(&b[at], v6.data(), 16);
  }
}

// One record: its length and kind, zeros after.
Bytes record(uint32_t len, uint32_t kind) {
  Bytes b(len);
  put32(b, 0, len);
  if (len >= 8) put32(b, 4, kind);
  return b;
}

constexpr uint8_t kV4 = 1;
constexpr uint8_t kV6 = 2;

// An xinpcb_n of 104 bytes (its real size), with the version flags and the endpoints.
Bytes inpcb(uint8_t vflag, const std::string& local, const std::string& remote) {
  Bytes b = record(104, 0x10);
  auto l = ap(local);
  auto r = remote.empty() ? base::AddrPort() : ap(remote);
  putPort(b, 16, r.port());
  putPort(b, 18, l.port());
  b[44] = vflag;
  if (r.isValid()) putAddr(b, 48, r.addr().toString());
  putAddr(b, 64, l.addr().toString());
  return b;
}

Bytes xsocket(uint32_t len, uint32_t uid, uint32_t lastPid, uint32_t effectivePid) {
  Bytes b = record(len, 0x01);
  if (len >= 72) {
    put32(b, 64, uid);
    put32(b, 68, lastPid);
  }
  if (len >= 76) put32(b, 72, effectivePid);
  return b;
}

Bytes xtcpcb(uint32_t state) {
  Bytes b = record(208, 0x20);
  put32(b, 36, state);
  return b;
}

// A reply: the xinpgen header, the records each at a multiple of 8, the closing xinpgen.
Bytes reply(const std::vector<Bytes>& records, bool closing = true) {
  Bytes out = record(24, 0);
  put32(out, 4, static_cast<uint32_t>(records.size()));
  auto append = [&](const Bytes& r) {
    out.resize((out.size() + 7) & ~size_t(7));
    out.insert(out.end(), r.begin(), r.end());
  };
  for (const Bytes& r : records) append(r);
  if (closing) append(record(24, 0));
  return out;
}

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

TEST(Pcblist, KernelTcpStates) {
  const std::pair<uint32_t, uint8_t> cases[] = {
      {0, kStateClosed},    {1, kStateListen},  {2, kStateSynSent},   {3, kStateSynReceived},
      {4, kStateEstablished}, {5, kStateClosing}, {9, kStateClosing},   {10, kStateTimeWait},
      {11, kStateUnknown},  {0xffffffff, kStateUnknown},
  };
  for (auto [kernel, want] : cases) EXPECT_EQ(darwinTcpState(kernel), want) << kernel;
}

// A socket_fdinfo reply of 792 bytes.
Bytes fdinfo(uint32_t protocol, uint32_t family, uint32_t kind, uint8_t vflag,
             const std::string& local, const std::string& remote, uint32_t state) {
  Bytes b(792);
  put32(b, 180, protocol);
  put32(b, 184, family);
  put32(b, 256, kind);
  auto l = ap(local);
  auto r = remote.empty() ? base::AddrPort() : ap(remote);
  putPort(b, 264, r.port());
  putPort(b, 268, l.port());
  b[288] = vflag;
  if (r.isValid()) putAddr(b, 296, r.addr().toString());
  putAddr(b, 312, l.addr().toString());
  put32(b, 344, state);
  return b;
}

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
