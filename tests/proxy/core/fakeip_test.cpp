#include "proxy/core/fakeip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;

base::Addr ip(std::string_view text) { return base::parseAddr(text).value(); }
base::Prefix net(std::string_view text) { return base::parsePrefix(text).value(); }

// The first 16 addresses of each range, as the engine reserves them.
std::vector<base::Addr> reserved(std::string_view v4, std::string_view v6) {
  std::vector<base::Addr> out;
  for (auto text : {v4, v6}) {
    base::Addr a = net(text).masked().addr();
    for (int i = 0; i < 16; ++i, a = a.next()) out.push_back(a);
  }
  return out;
}

constexpr std::string_view kV4 = "198.18.0.0/15";
constexpr std::string_view kV6 = "fdfe:dcba:9876::/48";

class FakeIPTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeIP> pool(std::string_view v4 = kV4, std::string_view v6 = kV6,
                               std::string file = "") {
    return NewFakeIP(net(v4), net(v6), std::move(file), reserved(v4, v6));
  }
  std::string name(const std::shared_ptr<FakeIP>& p, std::string_view addr) {
    return p->Name(ip(addr)).value_or("<none>");
  }

  ManualClock clock_;
  TempDir dir_;
};

TEST_F(FakeIPTest, FirstAddressesAndCursors) {
  auto p = pool();
  EXPECT_EQ(p->Lookup("a.example", false), ip("198.18.0.16"));
  // The cursor passed the 15 reserved candidates (the network address is never one) and
  // the one handed out.
  EXPECT_EQ(p->next4(), 16u);
  EXPECT_EQ(p->Lookup("b.example", false), ip("198.18.0.17"));
  EXPECT_EQ(p->next4(), 17u);
  EXPECT_EQ(p->Lookup("a.example", true), ip("fdfe:dcba:9876::10"));
  EXPECT_EQ(p->next6(), 15u);

  // The same name, however written, keeps its addresses; each family leads back to it.
  EXPECT_EQ(p->Lookup("A.Example.", false), ip("198.18.0.16"));
  EXPECT_EQ(p->Lookup("a.example.", true), ip("fdfe:dcba:9876::10"));
  EXPECT_EQ(name(p, "198.18.0.16"), "a.example");
  EXPECT_EQ(name(p, "fdfe:dcba:9876::10"), "a.example");
  EXPECT_EQ(name(p, "::ffff:198.18.0.17"), "b.example");
  EXPECT_EQ(name(p, "198.18.0.99"), "<none>");
  EXPECT_EQ(p->Len(), 2u);
}

TEST_F(FakeIPTest, Contains) {
  auto p = pool();
  struct Case {
    std::string addr;
    bool want;
  };
  const Case cases[] = {
      {"198.18.0.0", true},          {"198.19.255.255", true},
      {"198.20.0.0", false},         {"::ffff:198.18.3.4", true},
      {"fdfe:dcba:9876:ffff::1", true}, {"fdfe:dcba:9877::", false},
      {"10.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(p->Contains(ip(c.addr)), c.want) << c.addr;
  auto v4Only = NewFakeIP(net("198.18.0.0/24"), base::Prefix{}, "", {});
  EXPECT_FALSE(v4Only->Contains(ip("fdfe:dcba:9876::10")));
  EXPECT_EQ(v4Only->Lookup("x", true), base::Addr{});
}

TEST_F(FakeIPTest, SmallRangesWrapAndNeverHandOutReservedAddresses) {
  // /27: candidates .1 to .30, of which .1 to .15 are reserved; /123: ::2 to ::1f, of which
  // ::2 to ::f are reserved.
  auto p = pool("10.9.8.0/27", "fd00::/123");
  std::vector<base::Addr> v4, v6;
  for (int i = 0; i < 15; ++i) {
    v4.push_back(p->Lookup("n" + std::to_string(i), false));
    v6.push_back(p->Lookup("n" + std::to_string(i), true));
    EXPECT_EQ(v4.back(), ip("10.9.8." + std::to_string(16 + i)));
    EXPECT_EQ(v6.back(), ip(fmt::format("fd00::{:x}", 16 + i)));
  }

  // A full circle finds nothing free: the least recently used address changes hands, the
  // first such one in probing order.
  clock_.advance(1s);
  (void)p->Name(ip("10.9.8.16"));  // n0 was used again
  clock_.advance(598s);
  EXPECT_EQ(p->Lookup("late", false), ip("10.9.8.17"));
  EXPECT_EQ(name(p, "10.9.8.17"), "late");
  EXPECT_EQ(p->Lookup("n1", true), ip("fd00::11"));  // n1 keeps its other slot
  EXPECT_EQ(p->Len(), 16u);

  // Every candidate reserved: nothing to give, the cursor moves on all the same.
  auto tiny = pool("10.9.9.0/28", "fd01::/124");
  const uint64_t before = tiny->next4();
  EXPECT_EQ(tiny->Lookup("x", false), base::Addr{});
  EXPECT_EQ(tiny->Lookup("x", true), base::Addr{});
  EXPECT_EQ(tiny->next4(), before + 14);
  EXPECT_EQ(tiny->Len(), 0u);
  EXPECT_EQ(NewFakeIP(net("10.0.0.0/31"), net("fd02::/127"), "", {})->Lookup("x", false),
            base::Addr{});
  for (const std::string_view small : {"fd02::/127", "fd02::/128"}) {
    EXPECT_EQ(NewFakeIP(net("10.0.0.0/31"), net(small), "", {})->Lookup("x", true),
              base::Addr{})
        << small;
  }
}

TEST_F(FakeIPTest, ReuseOnlyWhenTheCursorReachesAnIdleAddress) {
  auto p = pool("10.9.8.0/27", "fd00::/123");
  for (int i = 0; i < 15; ++i) (void)p->Lookup("n" + std::to_string(i), false);
  clock_.advance(600s);
  (void)p->Lookup("n1", false);  // used again: stays with n1

  // The cursor comes round to .16, idle for 600 s: it goes to the new name and n0, with no
  // other slot, is gone.
  EXPECT_EQ(p->Lookup("x", false), ip("10.9.8.16"));
  EXPECT_EQ(name(p, "10.9.8.16"), "x");
  EXPECT_EQ(p->Len(), 15u);
  // .17 is in use again; .18 has been idle long enough.
  EXPECT_EQ(p->Lookup("y", false), ip("10.9.8.18"));
  // n0 asks again and gets a new address.
  EXPECT_EQ(p->Lookup("n0", false), ip("10.9.8.19"));

  // In a large range an idle address waits for the cursor: a new name gets a fresh one.
  auto big = pool();
  EXPECT_EQ(big->Lookup("a", false), ip("198.18.0.16"));
  clock_.advance(3600s);
  EXPECT_EQ(big->Lookup("b", false), ip("198.18.0.17"));
  EXPECT_EQ(name(big, "198.18.0.16"), "a");
}

// Every usable address of a range (from its 17th on, up to the last candidate: the address
// before the broadcast for IPv4, the 2^min(host bits, 32)-th for IPv6).
std::vector<base::Addr> usable(std::string_view range) {
  const base::Prefix p = net(range).masked();
  const bool v4 = p.addr().is4();
  const int hostBits = std::min(p.addr().bitLen() - p.bits(), 32);
  const base::u128 first = base::toU128(p.addr()) + 16;
  const base::u128 last = base::toU128(p.addr()) + (base::u128{1} << hostBits) - (v4 ? 2 : 1);
  std::vector<base::Addr> out;
  for (base::u128 v = first; v <= last; ++v) out.push_back(base::fromU128(v, v4));
  return out;
}

// Which address a new name gets when the cursor has to come round the whole range (or, for
// IPv6, its 4096 probes) because every usable address is held. The state file holds every
// usable address of both ranges, all used at load time; the steps then move the clock and
// use some of them again.
TEST_F(FakeIPTest, FullCircle) {
  struct Step {
    base::Duration wait;
    std::string first;  // then Name() of every address from first to last; none when empty
    std::string last;
  };
  struct Case {
    std::string name{};
    std::string v4 = "10.9.8.0/27";
    std::string v6 = "fd00::/123";
    uint64_t cursor = 0;  // of the family asked for, as the file gives it
    std::vector<Step> steps{};
    bool ipv6 = false;
    std::string want{};  // "" for none
    uint64_t cursorAfter = 0;
    std::string reservedHeld{};  // a reserved address the file also gives to a name
  };
  const Case cases[] = {
      {.name = "nothing idle: the least recently used, the first in probing order at a tie",
       .steps = {{1s, "10.9.8.16", "10.9.8.17"}},
       .want = "10.9.8.18",
       .cursorAfter = 30},
      {.name = "a tie from mid-circle goes to the first address after the cursor",
       .cursor = 20,
       .steps = {{1s, "", ""}},
       .want = "10.9.8.21",
       .cursorAfter = 50},
      {.name = "the least recently used lies behind the cursor",
       .cursor = 20,
       .steps = {{1s, "10.9.8.16", "10.9.8.16"}, {0s, "10.9.8.18", "10.9.8.30"}},
       .want = "10.9.8.17",
       .cursorAfter = 50},
      {.name = "the first idle address after the cursor, not the idlest",
       .cursor = 20,
       .steps = {{1s, "10.9.8.16", "10.9.8.17"},
                 {0s, "10.9.8.19", "10.9.8.30"},
                 {600s, "10.9.8.16", "10.9.8.17"},
                 {0s, "10.9.8.19", "10.9.8.24"},
                 {0s, "10.9.8.26", "10.9.8.30"}},
       .want = "10.9.8.25",
       .cursorAfter = 25},
      {.name = "an idle address behind the cursor, found after the wrap",
       .cursor = 20,
       .steps = {{600s, "10.9.8.16", "10.9.8.16"}, {0s, "10.9.8.18", "10.9.8.30"}},
       .want = "10.9.8.17",
       .cursorAfter = 47},
      {.name = "600 s unused is idle",
       .steps = {{1s, "10.9.8.16", "10.9.8.16"}, {599s, "", ""}},
       .want = "10.9.8.17",
       .cursorAfter = 17},
      {.name = "1 ns short of 600 s is not idle",
       .steps = {{1s, "10.9.8.16", "10.9.8.16"}, {599s - 1ns, "", ""}},
       .want = "10.9.8.17",
       .cursorAfter = 30},
      {.name = "a cursor many circles on",
       .cursor = 30 * 1000 + 29,
       .steps = {{1s, "10.9.8.30", "10.9.8.30"}},
       .want = "10.9.8.16",
       .cursorAfter = 30 * 1001 + 29},
      {.name = "a reserved address held by a name is neither idle nor the oldest",
       .steps = {{1s, "10.9.8.16", "10.9.8.30"}, {599s, "", ""}},
       .want = "10.9.8.16",
       .cursorAfter = 30,
       .reservedHeld = "10.9.8.5"},
      {.name = "every candidate reserved", .v4 = "10.9.9.0/28", .want = "", .cursorAfter = 14},
      {.name = "IPv6: the least recently used",
       .steps = {{1s, "fd00::10", "fd00::10"}},
       .ipv6 = true,
       .want = "fd00::11",
       .cursorAfter = 30},
      {.name = "IPv6: every candidate reserved",
       .v6 = "fd01::/124",
       .ipv6 = true,
       .want = "",
       .cursorAfter = 14},
      // 8190 candidates, 4096 probes: the idle addresses past the probes are not seen, and
      // the least recently used is looked for among the probed ones only.
      {.name = "IPv6: only the probed part of a larger range",
       .v6 = "fd00::/115",
       .steps = {{600s, "fd00::10", "fd00::10"}, {1s, "fd00::11", "fd00::1001"}},
       .ipv6 = true,
       .want = "fd00::10",
       .cursorAfter = 4096},
      {.name = "IPv6: the probes wrap round the end of a larger range",
       .v6 = "fd00::/115",
       .cursor = 8190 * 3 + 8000,
       .steps = {{600s, "fd00::10", "fd00::10"},
                 {1s, "fd00::1f42", "fd00::1fff"},
                 {0s, "fd00::11", "fd00::f43"}},
       .ipv6 = true,
       .want = "fd00::10",
       .cursorAfter = 8190 * 3 + 8000 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<std::string>> names;
    const std::vector<base::Addr> four = usable(c.v4), six = usable(c.v6);
    for (size_t i = 0; i < std::max(four.size(), six.size()); ++i) {
      names["h" + std::to_string(i)] = {i < four.size() ? four[i].toString() : "",
                                        i < six.size() ? six[i].toString() : ""};
    }
    if (!c.reservedHeld.empty()) names["old"] = {c.reservedHeld, ""};
    std::string text;
    for (const auto& [n, pair] : names) {
      text += fmt::format("{}\"{}\":[\"{}\",\"{}\"]", text.empty() ? "" : ",", n, pair[0], pair[1]);
    }
    const std::string file = dir_.write(
        "full.json", fmt::format(R"({{"v4":"{}","v6":"{}","next4":{},"next6":{},"names":{{{}}}}})",
                                 c.v4, c.v6, c.ipv6 ? 0 : c.cursor, c.ipv6 ? c.cursor : 0, text));
    auto p = pool(c.v4, c.v6, file);
    ASSERT_EQ(p->Len(), names.size());
    for (const Step& s : c.steps) {
      clock_.advance(s.wait);
      if (s.first.empty()) continue;
      for (base::Addr a = ip(s.first);; a = a.next()) {
        ASSERT_TRUE(p->Name(a)) << a.toString();
        if (a == ip(s.last)) break;
      }
    }
    const base::Addr got = p->Lookup("new.example", c.ipv6);
    EXPECT_EQ(got, c.want.empty() ? base::Addr{} : ip(c.want));
    EXPECT_EQ(c.ipv6 ? p->next6() : p->next4(), c.cursorAfter);
    if (!c.want.empty()) {
      EXPECT_EQ(name(p, c.want), "new.example");
    }
  }
}

TEST_F(FakeIPTest, SaveAndReload) {
  const std::string file = dir_.file("placeholders.json");
  auto p = pool(kV4, kV6, file);
  EXPECT_TRUE(p->Save());  // nothing changed: nothing written
  EXPECT_FALSE(base::readFile(file));

  (void)p->Lookup("a.example", false);
  (void)p->Lookup("a.example", true);
  (void)p->Lookup("b.example", false);
  ASSERT_TRUE(p->Save());
  EXPECT_EQ(base::readFile(file).value(),
            R"({"v4":"198.18.0.0/15","v6":"fdfe:dcba:9876::/48","next4":17,"next6":15,)"
            R"("names":{"a.example":["198.18.0.16","fdfe:dcba:9876::10"],)"
            R"("b.example":["198.18.0.17",""]}})");
  ::unlink(file.c_str());
  EXPECT_TRUE(p->Save());  // saved already
  EXPECT_FALSE(base::readFile(file));

  // A mapping changed since: written again.
  (void)p->Lookup("c.example", false);
  ASSERT_TRUE(p->Save());
  auto again = pool(kV4, kV6, file);
  EXPECT_EQ(again->Len(), 3u);
  EXPECT_EQ(again->next4(), 18u);
  EXPECT_EQ(again->Lookup("a.example", true), ip("fdfe:dcba:9876::10"));
  EXPECT_EQ(name(again, "198.18.0.17"), "b.example");
  EXPECT_EQ(again->Lookup("d.example", false), ip("198.18.0.19"));

  // After Flush the names are gone and the next save writes none.
  again->Flush();
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(name(again, "198.18.0.17"), "<none>");
  ASSERT_TRUE(again->Save());
  EXPECT_EQ(base::readFile(file).value(),
            R"({"v4":"198.18.0.0/15","v6":"fdfe:dcba:9876::/48","next4":19,"next6":15,)"
            R"("names":{}})");
}

TEST_F(FakeIPTest, RestoredAddressesCountAsUsedAtLoad) {
  // The cursor stands at .16, which the file gives to "old".
  const std::string file = dir_.write(
      "p.json", R"({"v4":"10.9.8.0/27","v6":"fd00::/123","next4":15,"next6":0,)"
                R"("names":{"old":["10.9.8.16",""]}})");
  auto p = pool("10.9.8.0/27", "fd00::/123", file);
  clock_.advance(599s);
  EXPECT_EQ(p->Lookup("x", false), ip("10.9.8.17"));
  EXPECT_EQ(name(p, "10.9.8.16"), "old");
}

TEST_F(FakeIPTest, FilesThatDoNotFitAreIgnored) {
  const std::string good =
      R"({"v4":"198.18.0.0/15","v6":"fdfe:dcba:9876::/48","next4":40,"next6":7,)"
      R"("names":{"a":["198.18.0.30",""]}})";
  struct Case {
    std::string name;
    std::string text;  // "" for no file
  };
  const Case cases[] = {
      {"missing", ""},
      {"notJson", "{\"v4\":"},
      {"wrongType", R"({"v4":"198.18.0.0/15","v6":"fdfe:dcba:9876::/48","next4":"40"})"},
      {"otherV4", R"({"v4":"198.18.0.0/16","v6":"fdfe:dcba:9876::/48","next4":40})"},
      {"hostBits", R"({"v4":"198.18.0.1/15","v6":"fdfe:dcba:9876::/48","next4":40})"},
      {"otherV6", R"({"v4":"198.18.0.0/15","v6":"fdfe:dcba:9876:0::/48","next4":40})"},
      {"noV6", R"({"v4":"198.18.0.0/15","next4":40})"},
  };
  for (const Case& c : cases) {
    const std::string file = dir_.file(c.name + ".json");
    if (!c.text.empty()) (void)dir_.write(c.name + ".json", c.text);
    auto p = pool(kV4, kV6, file);
    EXPECT_EQ(p->Len(), 0u) << c.name;
    EXPECT_EQ(p->next4(), 0u) << c.name;
    EXPECT_EQ(p->next6(), 0u) << c.name;
  }
  // The same content for the right ranges is taken.
  auto p = pool(kV4, kV6, dir_.write("good.json", good));
  EXPECT_EQ(p->next4(), 40u);
  EXPECT_EQ(name(p, "198.18.0.30"), "a");
}

TEST_F(FakeIPTest, RestoredPairs) {
  const std::string file = dir_.write(
      "p.json", R"({"V4":"198.18.0.0/15","v6":"fdfe:dcba:9876::/48","Next4":3,"extra":1,)"
                R"("NAMES":{"six.only":["","fdfe:dcba:9876::20"],)"
                R"("outside":["10.0.0.1","2001:db8::1"],)"
                R"("broken":["198.18.0.x","fdfe:dcba:9876::21","198.18.0.40"],)"
                R"("short":["198.18.0.22"]}})");
  auto p = pool(kV4, kV6, file);
  EXPECT_EQ(p->Len(), 4u);  // names whose slots all stayed unset are kept too
  EXPECT_EQ(p->next4(), 3u);
  EXPECT_EQ(name(p, "fdfe:dcba:9876::20"), "six.only");
  EXPECT_EQ(name(p, "10.0.0.1"), "<none>");
  EXPECT_EQ(name(p, "fdfe:dcba:9876::21"), "broken");
  EXPECT_EQ(name(p, "198.18.0.40"), "<none>");  // only two slots
  EXPECT_EQ(name(p, "198.18.0.22"), "short");
  EXPECT_EQ(p->Lookup("six.only", true), ip("fdfe:dcba:9876::20"));
  // The unset IPv4 slot gets a new address from the saved cursor.
  EXPECT_EQ(p->Lookup("six.only", false), ip("198.18.0.16"));
}

TEST_F(FakeIPTest, FailedSaveIsNotRetriedUntilTheNextChange) {
  const std::string file = dir_.path() + "/missing/placeholders.json";
  auto p = pool(kV4, kV6, file);
  (void)p->Lookup("a", false);
  EXPECT_FALSE(p->Save());
  ASSERT_TRUE(base::mkdirAll(dir_.path() + "/missing", 0700));
  EXPECT_TRUE(p->Save());
  EXPECT_FALSE(base::readFile(file));
  (void)p->Lookup("b", false);
  ASSERT_TRUE(p->Save());
  EXPECT_TRUE(base::readFile(file));
}

TEST(PassiveDNS, KeepsTheNewestAddresses) {
  passiveDNS m(3);
  m.put(ip("1.1.1.1"), "one.example");
  m.put(ip("::ffff:2.2.2.2"), "two.example");
  m.put(ip("3.3.3.3"), "three.example");
  m.put(ip("1.1.1.1"), "uno.example");  // a newer name keeps the old place
  EXPECT_EQ(m.get(ip("1.1.1.1")), "uno.example");
  EXPECT_EQ(m.get(ip("2.2.2.2")), "two.example");
  EXPECT_EQ(m.get(ip("::ffff:2.2.2.2")), "two.example");

  m.put(ip("4.4.4.4"), "four.example");
  EXPECT_EQ(m.get(ip("1.1.1.1")), std::nullopt);
  m.put(ip("5.5.5.5"), "five.example");
  EXPECT_EQ(m.get(ip("2.2.2.2")), std::nullopt);
  EXPECT_EQ(m.get(ip("3.3.3.3")), "three.example");
  EXPECT_EQ(m.get(ip("5.5.5.5")), "five.example");
}

TEST(ResolveCache, FreshForAMinuteAndBounded) {
  ManualClock clock;
  resolveCache c;
  const std::vector<base::Addr> addrs{ip("93.184.216.34"), ip("2606:2800:220:1::1")};
  c.put("example.com", addrs);
  EXPECT_EQ(c.get("example.com"), addrs);
  EXPECT_EQ(c.get("other.com"), std::nullopt);
  clock.advance(60s);
  EXPECT_EQ(c.get("example.com"), addrs);
  clock.advance(1ns);
  EXPECT_EQ(c.get("example.com"), std::nullopt);
  c.put("example.com", addrs);
  EXPECT_EQ(c.get("example.com"), addrs);
  c.flush();
  EXPECT_EQ(c.get("example.com"), std::nullopt);

  for (size_t i = 0; i <= resolveCache::kMaxRecords; ++i) c.put("n" + std::to_string(i), {});
  EXPECT_TRUE(c.get("n0"));  // 20001 records
  c.put("one.more", addrs);   // finds more than 20000: starts over
  EXPECT_EQ(c.get("n0"), std::nullopt);
  EXPECT_EQ(c.get("one.more"), addrs);
}

}  // namespace
}  // namespace orvo::proxy::core
