/*
 * Checks the Linux, macOS and Windows network plans as data. Each test builds a PlanFixture whose
 * fake runner is scripted with the answers to the probes a plan runs. It then calls planAddresses,
 * planRoutes, planPhysical or a macOS helper and compares the resulting steps, rendered one line
 * each by render, against expected text. Scripts must be fully consumed (pending() empty), which
 * also pins which probes each plan runs. A few tests go through newChangeLog instead, to show how
 * check steps, objects found already in place and group reverts turn into journal entries and undo
 * commands.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "proxy/tun/journal.hpp"
#include "proxy/tun/plan.hpp"
#include "proxy/tun/runner.hpp"
#include "support/fake_runner.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::tun {
namespace {

using testing::FakeReply;
using testing::FakeRunner;

// Reads recorded command output from testdata/mac under the source tree. Binary mode keeps the
// line endings as recorded. A missing file and an empty file both give empty text, and the
// expectation then fails naming the file.
std::string macOutput(const std::string& name) {
  std::ifstream in(testing::sourceDir() / "tests/proxy/tun/testdata/mac" / name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// Joins the argv lists with "; ", each formatted by base::commandLine with front() as the program
// and the rest as its arguments. An empty list gives "", and every argv must be non-empty because
// front() is read.
std::string commands(const std::vector<commandArgv>& cs) {
  std::string out;
  for (const auto& c : cs) {
    if (!out.empty()) out += "; ";
    out += base::commandLine(c.front(), {c.begin() + 1, c.end()});
  }
  return out;
}

// One line per step: description, commands and the flags that are set.
std::string render(const step& s) {
  // Undo, after and group segments appear only when non-empty, so a bare step renders as just
  // "desc | cmd".
  std::string out = s.desc + " | " + commands(s.doCmds);
  if (!s.undo.empty()) out += " | undo " + commands(s.undo);
  if (!s.after.empty()) out += " | after " + commands(s.after);
  if (!s.group.empty()) out += " | group " + s.group;
  // Flags appear in this fixed order and only when set, so expected strings must keep it: "v6 |
  // gate6", never "gate6 | v6". check is a callable and shows only whether one is set.
  for (auto [on, name] : {std::pair{s.optional, "optional"},
                          {s.bestEffort, "bestEffort"},
                          {s.v6, "v6"},
                          {s.gate6, "gate6"},
                          {s.ownExists, "ownExists"},
                          {s.device, "device"},
                          {bool(s.check), "check"}}) {
    if (on) out += std::string(" | ") + name;
  }
  // Retries appear only when nonzero. Each exists pattern gets its own segment in list order,
  // while the hint shows only that one is present, not its text.
  if (s.retries != 0) out += " | retries " + std::to_string(s.retries);
  for (const auto& e : s.exists) out += " | exists " + e;
  if (!s.hint.empty()) out += " | hint";
  return out;
}

// Renders a whole plan in step order, so comparing the vectors checks order as well as content.
std::vector<std::string> render(const std::vector<step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(render(s));
  return out;
}

// A planEnv wired to a FakeRunner that records warnings. The constructor leaves env.config empty,
// so tests call config before building a plan.
struct PlanFixture {
  explicit PlanFixture(std::string goos, std::string dev) {
    runner = std::make_shared<FakeRunner>(runPolicy());
    env.ctx = base::Call::background();
    env.runner = runner;
    env.goos = std::move(goos);
    env.name = std::move(dev);
    // The lambda holds this, so the fixture is built in place and never copied: a copy would still
    // report into the original's list.
    env.warn = [this](const std::string& w) { warnings.push_back(w); };
  }
  // Completes c with its defaults and hands it to the plan.
  void config(Config c) {
    // Defaults are filled for env.goos, so they follow the platform under test. A failed
    // setDefaults is a non-fatal expectation, and env.config is still set.
    EXPECT_TRUE(setDefaults(c, env.goos));
    env.config = std::make_shared<Config>(std::move(c));
  }
  std::shared_ptr<FakeRunner> runner;
  planEnv env;
  std::vector<std::string> warnings;
};

// Every undo and after command the plans write has a shape a journal may replay.
void expectReplayable(const std::vector<step>& steps) {
  for (const auto& s : steps) {
    // Both lists are checked, since after commands are recorded alongside undo commands.
    for (const auto* list : {&s.undo, &s.after}) {
      for (const auto& c : *list) EXPECT_FALSE(allowedUndo(c)) << render(s);
    }
  }
}

// ---- Linux ------------------------------------------------------------------------------

const std::vector<std::string> kLinFirewall = {
    "accept reflected connections on tun0 (iptables) | iptables -w -I INPUT -i tun0 -j ACCEPT | "
    "undo iptables -w -D INPUT -i tun0 -j ACCEPT | bestEffort",
    "accept reflected connections on tun0 (ip6tables) | ip6tables -w -I INPUT -i tun0 -j ACCEPT | "
    "undo ip6tables -w -D INPUT -i tun0 -j ACCEPT | bestEffort | v6",
};

// Expected steps for the four half-space routes into table 673. A ':' in the prefix selects "ip
// -6" and adds the v6 flag, so "::/1" gives "ip -6 route add ::/1 dev tun0 table 673 | undo ip -6
// route del ::/1 dev tun0 table 673 | v6 | device".
std::vector<std::string> linRouteLines() {
  std::vector<std::string> out;
  for (std::string p : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    std::string ip = p.find(':') == std::string::npos ? "ip" : "ip -6";
    std::string v6 = p.find(':') == std::string::npos ? "" : " | v6";
    out.push_back("route " + p + " into tun0 | " + ip + " route add " + p +
                  " dev tun0 table 673 | undo " + ip + " route del " + p + " dev tun0 table 673" +
                  v6 + " | device");
  }
  return out;
}

std::string linRule(bool v6, const std::string& desc, const std::string& rest) {
  std::string ip = v6 ? "ip -6" : "ip";
  return desc + " | " + ip + " rule add " + rest + " | undo " + ip + " rule del " + rest +
         (v6 ? " | v6" : "") + " | ownExists | exists File exists";
}

TEST(LinuxPlan, AddressSteps) {
  PlanFixture f("linux", "tun0");
  f.config(Config{});
  auto steps = planAddresses(f.env);
  EXPECT_EQ(render(steps),
            (std::vector<std::string>{
                "assign 198.18.0.1/15 to tun0 | ip addr add 198.18.0.1/15 dev tun0",
                "assign fdfe:dcba:9876::1/64 to tun0 | ip -6 addr add fdfe:dcba:9876::1/64 dev "
                "tun0 nodad | v6 | gate6",
                "bring tun0 up | ip link set dev tun0 mtu 1500 up",
                "check that 198.18.0.3 routes into tun0 | ip route get 198.18.0.3 | check",
                "check that fdfe:dcba:9876::3 routes into tun0 | ip -6 route get "
                "fdfe:dcba:9876::3 | v6 | check",
            }));
  // Linux plans nothing for the physical interface.
  EXPECT_TRUE(planPhysical(f.env).empty());
}

TEST(LinuxPlan, RouteStepsInOrder) {
  struct Case {
    std::string name;
    bool strict;
    bool firewalld;
    std::vector<base::Prefix> exclude;
    std::vector<std::string> rules;
  };
  // The parse result is dereferenced unchecked, so only valid literals may be passed.
  auto p = [](const char* s) { return *base::parsePrefix(s); };
  std::vector<Case> cases = {
      {"plain",
       false,
       false,
       {},
       {linRule(false, "exclude 224.0.0.0/4", "to 224.0.0.0/4 table main priority 9000"),
        linRule(false, "exclude 255.255.255.255/32",
                "to 255.255.255.255/32 table main priority 9000"),
        linRule(false, "exclude 169.254.0.0/16", "to 169.254.0.0/16 table main priority 9000"),
        linRule(false, "keep more specific routes (LAN) outside the TUN",
                "table main suppress_prefixlength 0 priority 9001"),
        linRule(false, "send unmarked traffic into table 673",
                "not fwmark 0x2a1 table 673 priority 9002"),
        linRule(true, "exclude fe80::/10", "to fe80::/10 table main priority 9000"),
        linRule(true, "exclude ff00::/8", "to ff00::/8 table main priority 9000"),
        linRule(true, "keep more specific routes (LAN) outside the TUN",
                "table main suppress_prefixlength 0 priority 9001"),
        linRule(true, "send unmarked traffic into table 673",
                "not fwmark 0x2a1 table 673 priority 9002")}},
      {"StrictRoute, firewalld and exclusions masked",
       true,
       true,
       {p("10.1.2.3/16"), p("2001:db8::1/32")},
       {"kill switch: unreachable default in table 673 | ip route add unreachable default table "
        "673 metric 4294967295 | undo ip route del unreachable default table 673 metric "
        "4294967295 | ownExists | exists File exists",
        linRule(false, "exclude 224.0.0.0/4", "to 224.0.0.0/4 table main priority 9000"),
        linRule(false, "exclude 255.255.255.255/32",
                "to 255.255.255.255/32 table main priority 9000"),
        linRule(false, "exclude 169.254.0.0/16", "to 169.254.0.0/16 table main priority 9000"),
        linRule(false, "exclude 10.1.0.0/16", "to 10.1.0.0/16 table main priority 9000"),
        linRule(false, "send unmarked traffic into table 673",
                "not fwmark 0x2a1 table 673 priority 9002"),
        "kill switch: unreachable default in table 673 | ip -6 route add unreachable default "
        "table 673 metric 4294967295 | undo ip -6 route del unreachable default table 673 metric "
        "4294967295 | v6 | ownExists | exists File exists",
        linRule(true, "exclude fe80::/10", "to fe80::/10 table main priority 9000"),
        linRule(true, "exclude ff00::/8", "to ff00::/8 table main priority 9000"),
        linRule(true, "exclude 2001:db8::/32", "to 2001:db8::/32 table main priority 9000"),
        linRule(true, "send unmarked traffic into table 673",
                "not fwmark 0x2a1 table 673 priority 9002")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f("linux", "tun0");
    Config cfg;
    cfg.StrictRoute = c.strict;
    cfg.Exclude = c.exclude;
    f.config(cfg);
    // The firewalld probe is scripted in both cases. "running" adds the trusted-zone step, while
    // exit 252 with "not running" leaves it out.
    if (c.firewalld) {
      f.runner->script.expect({"firewall-cmd", "--state"}).out("running\n");
    } else {
      f.runner->script.expect({"firewall-cmd", "--state"}).exit(252).out("not running\n");
    }
    auto steps = planRoutes(f.env);
    std::vector<std::string> want;
    // When firewalld runs, its step comes first and is optional, so a failure there does not stop
    // the plan.
    if (c.firewalld) {
      want.push_back(
          "let firewalld accept reflected connections on tun0 | firewall-cmd --zone=trusted "
          "--add-interface=tun0 | undo firewall-cmd --zone=trusted --remove-interface=tun0 | "
          "optional");
    }
    want.insert(want.end(), kLinFirewall.begin(), kLinFirewall.end());
    auto routes = linRouteLines();
    want.insert(want.end(), routes.begin(), routes.end());
    want.insert(want.end(), c.rules.begin(), c.rules.end());
    EXPECT_EQ(render(steps), want);
    // The plan must have asked firewall-cmd --state, and nothing else was scripted.
    EXPECT_TRUE(f.runner->script.pending().empty());
    EXPECT_TRUE(f.warnings.empty());
    expectReplayable(steps);
  }
}

TEST(LinuxPlan, SystemDNS) {
  for (bool active : {true, false}) {
    for (bool noV6 : {false, true}) {
      SCOPED_TRACE(fmt::format("active {} noV6 {}", active, noV6));
      PlanFixture f("linux", "tun0");
      Config cfg;
      cfg.SetSystemDNS = true;
      f.config(cfg);
      f.env.noV6 = noV6;
      // The firewalld probe fails to run at all. The plan carries on without the firewalld step
      // and without a warning.
      f.runner->script.expect({"firewall-cmd", "--state"}).fail(base::Error::New("not found"));
      if (active) {
        f.runner->script.expect({"systemctl", "is-active", "systemd-resolved"}).out("active\n");
      } else {
        f.runner->script.expect({"systemctl", "is-active", "systemd-resolved"})
            .exit(3)
            .out("inactive\n");
      }
      auto steps = planRoutes(f.env);
      EXPECT_TRUE(f.runner->script.pending().empty());
      auto lines = render(steps);
      // DNS steps are taken from the first line mentioning resolvectl to the end, so they must
      // come last. With none, first equals end and dns is empty.
      auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("resolvectl") != l.npos;
      });
      std::vector<std::string> dns(first, lines.end());
      // With systemd-resolved inactive, no DNS step is planned and exactly one warning explains
      // why.
      if (!active) {
        EXPECT_TRUE(dns.empty());
        EXPECT_EQ(f.warnings, (std::vector<std::string>{
                                  "system DNS not set: systemd-resolved is not running (port 53 is "
                                  "hijacked when DNSHijack is on)"}));
        continue;
      }
      EXPECT_TRUE(f.warnings.empty());
      std::string servers = noV6 ? "198.18.0.2" : "198.18.0.2 fdfe:dcba:9876::2";
      // Only the first step has an undo (revert the link) and an after (flush caches). The domain
      // step is mandatory, while default-route is optional and the flush is best effort.
      EXPECT_EQ(dns,
                (std::vector<std::string>{
                    "make tun0 the DNS server link of systemd-resolved | resolvectl dns tun0 " +
                        servers + " | undo resolvectl revert tun0 | after resolvectl flush-caches",
                    "route all DNS domains to tun0 | resolvectl domain tun0 ~.",
                    "make tun0 the default DNS route | resolvectl default-route tun0 true | "
                    "optional",
                    "flush the resolver cache | resolvectl flush-caches | bestEffort"}));
      expectReplayable(steps);
    }
  }
}

// ---- macOS ------------------------------------------------------------------------------

const std::string kFw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
// The program path given as env.exe and expected in the firewall steps.
const std::string kExe = "/Applications/Orvo.app/Contents/MacOS/orvod";

TEST(MacPlan, AddressSteps) {
  PlanFixture f("darwin", "utun5");
  Config cfg;
  cfg.Name = "utun5";
  f.config(cfg);
  EXPECT_EQ(render(planAddresses(f.env)),
            (std::vector<std::string>{
                "set the MTU of utun5 | /sbin/ifconfig utun5 mtu 1500",
                "assign 198.18.0.1/15 to utun5 | /sbin/ifconfig utun5 inet 198.18.0.1 198.18.0.1 "
                "netmask 255.254.0.0 up",
                "route 198.18.0.0/15 into utun5 | /sbin/route -n add -inet 198.18.0.0/15 "
                "-interface utun5 | undo /sbin/route -n delete -inet 198.18.0.0/15 -interface "
                "utun5 | device | exists File exists | exists entry already exists | hint",
                "check that 198.18.0.3 routes into utun5 | /sbin/route -n get -inet 198.18.0.3 | "
                "check",
                "assign fdfe:dcba:9876::1/64 to utun5 | /sbin/ifconfig utun5 inet6 "
                "fdfe:dcba:9876::1 prefixlen 64 | v6 | gate6",
                "route fdfe:dcba:9876::/64 into utun5 | /sbin/route -n add -inet6 "
                "fdfe:dcba:9876::/64 -interface utun5 | undo /sbin/route -n delete -inet6 "
                "fdfe:dcba:9876::/64 -interface utun5 | v6 | device | exists File exists | exists "
                "entry already exists | hint",
                "check that fdfe:dcba:9876::3 routes into utun5 | /sbin/route -n get -inet6 "
                "fdfe:dcba:9876::3 | v6 | check",
            }));
}

// Each case scripts the socketfilterfw probes from recorded outputs and states whether the two
// steps and the block-all warning appear.
TEST(MacPlan, FirewallStates) {
  // Both steps are optional, and only adding the program has an undo.
  const std::vector<std::string> two = {
      "add " + kExe + " to the application firewall | " + kFw + " --add " + kExe + " | undo " +
          kFw + " --remove " + kExe + " | optional",
      "allow incoming connections to " + kExe + " | " + kFw + " --unblockapp " + kExe +
          " | optional",
  };
  const std::string blockAllWarning =
      "the macOS firewall blocks all incoming connections, which also stops captured TCP from "
      "reaching the tunnel";
  struct Case {
    std::string name;
    std::string exe;
    std::string global;    // output file; "" fails
    std::string blockAll;  // output file; "" fails; "-" not asked
    std::string app;       // output file; "" fails; "-" not asked
    bool steps;
    bool warns;
  };
  std::vector<Case> cases = {
      {"no program path", "", "-", "-", "-", false, false},
      {"firewall off", kExe, "fw-globalstate-disabled.txt", "-", "-", false, false},
      {"probe fails", kExe, "", "-", "-", false, false},
      {"program unknown", kExe, "fw-globalstate-enabled.txt", "fw-blockall-disabled.txt",
       "fw-appblocked-unknown.txt", true, false},
      {"block all, program unknown", kExe, "fw-globalstate-enabled.txt", "fw-blockall-enabled.txt",
       "fw-appblocked-unknown.txt", true, true},
      {"program permitted", kExe, "fw-globalstate-enabled.txt", "fw-blockall-disabled.txt",
       "fw-appblocked-permitted.txt", false, false},
      {"program blocked", kExe, "fw-globalstate-enabled.txt", "", "fw-appblocked-blocked.txt",
       false, false},
      {"app probe fails", kExe, "fw-globalstate-enabled.txt", "fw-blockall-disabled.txt", "", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f("darwin", "utun5");
    f.env.exe = c.exe;
    // "-" registers nothing, so the plan must not ask. "" scripts exit 1 with an error. Any other
    // value scripts the recorded file as output.
    auto expect = [&](std::vector<std::string> args, const std::string& file) {
      if (file == "-") return;
      args.insert(args.begin(), kFw);
      if (file.empty()) {
        f.runner->script.expect(args).exit(1).err("socketfilterfw: not permitted");
      } else {
        f.runner->script.expect(args).out(macOutput(file));
      }
    };
    // Without a program path no probe is expected at all, the global-state probe included.
    if (!c.exe.empty()) expect({"--getglobalstate"}, c.global);
    expect({"--getblockall"}, c.blockAll);
    expect({"--getappblocked", kExe}, c.app);
    auto steps = macFirewall(f.env);
    EXPECT_TRUE(f.runner->script.pending().empty());
    // Steps appear only when the program is unknown, including when the per-app probe fails.
    // "program blocked" gives none even though its block-all probe fails. Block-all enabled adds
    // the warning next to the steps.
    EXPECT_EQ(render(steps), c.steps ? two : std::vector<std::string>{});
    EXPECT_EQ(f.warnings,
              c.warns ? std::vector<std::string>{blockAllWarning} : std::vector<std::string>{});
    expectReplayable(steps);
  }
}

// Each configured half-space route becomes four steps: a check that nobody else routes it, its two
// halves into utun5, and a loopback blackhole as the kill switch. The /32 is a single route, so 4
// × 4 + 1 = 17.
TEST(MacPlan, StrictRouteSteps) {
  PlanFixture f("darwin", "utun5");
  Config cfg;
  cfg.StrictRoute = true;
  cfg.Routes =
      std::vector<base::Prefix>{*base::parsePrefix("0.0.0.0/1"), *base::parsePrefix("128.0.0.0/1"),
                                *base::parsePrefix("::/1"), *base::parsePrefix("8000::/1"),
                                *base::parsePrefix("203.0.113.7/32")};
  f.config(cfg);
  auto steps = macRoutes(f.env);
  std::vector<std::string> want;
  for (auto [p, lo, hi, fam, loop] :
       {std::tuple{"0.0.0.0/1", "0.0.0.0/2", "64.0.0.0/2", "-inet", "127.0.0.1"},
        {"128.0.0.0/1", "128.0.0.0/2", "192.0.0.0/2", "-inet", "127.0.0.1"},
        {"::/1", "::/2", "4000::/2", "-inet6", "::1"},
        {"8000::/1", "8000::/2", "c000::/2", "-inet6", "::1"}}) {
    std::string v6 = std::string(fam) == "-inet6" ? " | v6" : "";
    auto via = [&](std::string q) {
      return "route " + q + " into utun5 | /sbin/route -n add " + fam + " " + q +
             " -interface utun5 | undo /sbin/route -n delete " + fam + " " + q +
             " -interface utun5" + v6 + " | device | hint";
    };
    // The check accepts "not in table" as an answer, so a prefix nobody routes passes.
    want.push_back(std::string("check that no other route holds ") + p + " | /sbin/route -n get " +
                   fam + " " + p + v6 + " | check | exists not in table | hint");
    want.push_back(via(lo));
    want.push_back(via(hi));
    // The blackhole step owns what it finds (ownExists), so it is undone even when it already
    // existed.
    want.push_back(std::string("blackhole ") + p + " (kill switch) | /sbin/route -n add " + fam +
                   " " + p + " " + loop + " -blackhole | undo /sbin/route -n delete " + fam + " " +
                   p + " " + loop + v6 +
                   " | ownExists | exists File exists | exists entry already exists");
  }
  want.push_back(
      "route 203.0.113.7/32 into utun5 | /sbin/route -n add -inet 203.0.113.7/32 -interface utun5 "
      "| undo /sbin/route -n delete -inet 203.0.113.7/32 -interface utun5 | device | hint");
  EXPECT_EQ(render(steps), want);
  EXPECT_EQ(steps.size(), 17U);
  expectReplayable(steps);
}

// The blackhole check as the change log runs it, over recorded route outputs.
TEST(MacPlan, BlackholeCheck) {
  struct Case {
    std::string file;  // "" : the route tool finds nothing
    std::string err;
  };
  std::vector<Case> cases = {
      {"routeget-blackhole-own.txt", ""},
      {"routeget-default.txt", ""},
      {"routeget-foreign.txt",
       "tun: check that no other route holds 0.0.0.0/1 (another VPN or proxy already routes it): "
       "0.0.0.0/1 is already routed via 127.0.0.1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = std::make_shared<FakeRunner>(runPolicy());
    commandArgv get{"/sbin/route", "-n", "get", "-inet", "0.0.0.0/1"};
    if (c.file.empty()) {
      r->script.expect(get).exit(1).err("route: writing to routing socket: not in table");
    } else {
      r->script.expect(get).out(macOutput(c.file));
    }
    auto log = newChangeLog(r, "", "darwin", "utun5");
    auto st =
        log->apply(base::Call::background(), macBlackholeCheck(*base::parsePrefix("0.0.0.0/1")));
    // Failure must carry the step description, the reason in parentheses and the gateway found.
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(MacPlan, PhysicalSteps) {
  const std::string ns = "/usr/sbin/networksetup";
  // Two commands, rendered with "; " between them as commands() writes them.
  const std::string flush = "/usr/bin/dscacheutil -flushcache; /usr/bin/killall -HUP mDNSResponder";
  struct Case {
    std::string name;
    Iface phys;
    std::string order;    // output file; "-" not asked
    std::string servers;  // output file; "-" not asked
    bool noV6;
    std::vector<std::string> dns;  // the DNS steps
    std::vector<std::string> warnings;
  };
  Iface en0;
  en0.Name = "en0";
  en0.Gateway4 = *base::parseAddr("192.168.1.1");
  Iface bare;
  bare.Name = "en0";
  // The DNS pair for service "Wi-Fi": set the tunnel servers with an undo restoring the given list
  // and an after that flushes, then a best-effort flush. Both belong to group physical.
  auto point = [&](std::string servers, std::string restore) {
    return std::vector<std::string>{
        "point the DNS of network service \"Wi-Fi\" at the tunnel | " + ns +
            " -setdnsservers Wi-Fi " + servers + " | undo " + ns + " -setdnsservers Wi-Fi " +
            restore + " | after " + flush + " | group physical",
        "flush the DNS cache | " + flush + " | group physical | bestEffort"};
  };
  // The restore list comes from -getdnsservers. With no servers set it becomes "Empty". When the
  // servers already point at the tunnel, restore is also "Empty" and a warning is given. A
  // disabled service or a missing interface yields only warnings: one per exclusion and one for
  // DNS.
  std::vector<Case> cases = {
      {"servers kept for the undo",
       en0,
       "serviceorder.txt",
       "dnsservers.txt",
       false,
       point("198.18.0.2 fdfe:dcba:9876::2", "192.168.1.1 2001:4860:4860::8888"),
       {}},
      {"none set: Empty",
       en0,
       "serviceorder.txt",
       "dnsservers-none.txt",
       true,
       point("198.18.0.2", "Empty"),
       {}},
      {"left over from a run without journal",
       en0,
       "serviceorder.txt",
       "dnsservers-tunnel.txt",
       false,
       point("198.18.0.2 fdfe:dcba:9876::2", "Empty"),
       {"Wi-Fi already pointed at the tunnel (left over without a journal?): it will be reset to "
        "DHCP"}},
      {"service disabled",
       bare,
       "serviceorder-disabled.txt",
       "-",
       false,
       {},
       {"system DNS not set: no network service uses en0"}},
      {"no physical interface",
       Iface{},
       "-",
       "-",
       false,
       {},
       {"exclusion 10.0.0.0/8 not routed: no physical interface",
        "exclusion 2001:db8::/32 not routed: no physical interface",
        "system DNS not set: no primary network service (no default route)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f("darwin", "utun5");
    Config cfg;
    cfg.SetSystemDNS = true;
    cfg.Exclude = {*base::parsePrefix("10.1.2.3/8"), *base::parsePrefix("2001:db8::1/32")};
    f.config(cfg);
    f.env.phys = c.phys;
    // Only the second case sets noV6, which drops fdfe:dcba:9876::2 from the servers set.
    f.env.noV6 = c.noV6;
    // Probes are scripted only for cases where the plan must ask, and pending().empty() then
    // proves it asked exactly those.
    if (c.order != "-") {
      f.runner->script.expect({ns, "-listnetworkserviceorder"}).out(macOutput(c.order));
    }
    if (c.servers != "-") {
      f.runner->script.expect({ns, "-getdnsservers", "Wi-Fi"}).out(macOutput(c.servers));
    }
    auto steps = planPhysical(f.env);
    EXPECT_TRUE(f.runner->script.pending().empty());
    std::vector<std::string> want;
    if (!c.phys.Name.empty()) {
      // The IPv4 exclusion goes via the gateway when Gateway4 is valid, otherwise via "-interface
      // en0". en0 has no IPv6 gateway, so the IPv6 exclusion always goes via the interface.
      std::string via4 = c.phys.Gateway4.isValid() ? "192.168.1.1" : "-interface en0";
      want = {"exclude 10.0.0.0/8 via " + via4 + " | /sbin/route -n add -inet 10.0.0.0/8 " + via4 +
                  " | undo /sbin/route -n delete -inet 10.0.0.0/8 " + via4 +
                  " | group physical | optional | exists File exists | exists entry already exists",
              "exclude 2001:db8::/32 via -interface en0 | /sbin/route -n add -inet6 2001:db8::/32 "
              "-interface en0 | undo /sbin/route -n delete -inet6 2001:db8::/32 -interface en0 | "
              "group physical | optional | v6 | exists File exists | exists entry already exists"};
    }
    want.insert(want.end(), c.dns.begin(), c.dns.end());
    EXPECT_EQ(render(steps), want);
    EXPECT_EQ(f.warnings, c.warnings);
    expectReplayable(steps);
  }
}

TEST(MacPlan, Parsers) {
  // Services are listed in their printed order, each with the device from its hardware-port line.
  EXPECT_EQ(parseServiceOrder(macOutput("serviceorder.txt")),
            (std::vector<macService>{{"USB 10/100/1000 LAN", "USB 10/100/1000 LAN", "en7", true},
                                     {"Wi-Fi", "Wi-Fi", "en0", true},
                                     {"Thunderbolt Bridge", "Thunderbolt Bridge", "bridge0", true},
                                     {"iPhone USB", "iPhone USB", "en8", false}}));
  // A service line without its hardware-port line, and one whose port line has no device.
  EXPECT_EQ(parseServiceOrder("(1) Lonely\n(2) Odd\n(Hardware Port: Odd)\n(x) Not a service\n"
                              "(Hardware Port: Stray, Device: en9)\n"),
            (std::vector<macService>{{"Odd", "", "", true}}));
  EXPECT_EQ(parseDNSServers(macOutput("dnsservers.txt")),
            (std::vector<std::string>{"192.168.1.1", "2001:4860:4860::8888"}));
  EXPECT_TRUE(parseDNSServers(macOutput("dnsservers-none.txt")).empty());
  // Whitespace is trimmed and blank lines skipped. IPv6 comes back in canonical form, so
  // "2001:DB8::0001" becomes "2001:db8::1".
  EXPECT_EQ(parseDNSServers(" 2001:DB8::0001 \n\n1.1.1.1"),
            (std::vector<std::string>{"2001:db8::1", "1.1.1.1"}));
  auto h = halves(*base::parsePrefix("10.1.2.3/8"));
  EXPECT_EQ(h.first.toString(), "10.0.0.0/9");
  EXPECT_EQ(h.second.toString(), "10.128.0.0/9");
}

// ---- Windows ----------------------------------------------------------------------------

const std::vector<std::string> kWinAddresses = {
    "assign 198.18.0.1/15 to adapter 12 | netsh interface ipv4 set address name=12 "
    "source=static address=198.18.0.1 mask=255.254.0.0 gateway=none store=active | retries 20",
    "turn off DAD and router discovery on adapter 12 | netsh interface ipv6 set interface 12 "
    "dadtransmits=0 routerdiscovery=disabled store=active | optional | v6",
    "assign fdfe:dcba:9876::1/64 to adapter 12 | netsh interface ipv6 add address interface=12 "
    "address=fdfe:dcba:9876::1/64 store=active | v6 | gate6 | retries 4",
    "set the IPv4 MTU | netsh interface ipv4 set subinterface 12 mtu=1500 store=active",
    "set the IPv6 MTU | netsh interface ipv6 set subinterface 12 mtu=1500 store=active | v6",
    "lower the IPv4 interface metric | netsh interface ipv4 set interface 12 metric=1 | optional",
    "lower the IPv6 interface metric | netsh interface ipv6 set interface 12 metric=1 | optional "
    "| v6",
};

// Expected route steps into adapter 12 at metric 0. The undo omits the metric, and IPv6 prefixes
// add the v6 flag.
std::vector<std::string> winRouteLines() {
  std::vector<std::string> out;
  for (std::string p : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    bool v6 = p.find(':') != std::string::npos;
    std::string f = v6 ? "ipv6" : "ipv4";
    out.push_back("route " + p + " into adapter 12 | netsh interface " + f +
                  " add route prefix=" + p + " interface=12 metric=0 store=active | undo netsh " +
                  "interface " + f + " delete route prefix=" + p + " interface=12 store=active" +
                  (v6 ? " | v6" : "") + " | device");
  }
  return out;
}

// Expected firewall step for the given local addresses, comma-separated. The program path's
// backslashes appear doubled inside the quoted argument: "C:\Program Files" renders as
// "C:\\Program Files".
std::string winFirewallLine(const std::string& local) {
  const std::string rule = "\"name=Orvo Proxy Manager TUN (Orvo Proxy Manager)\"";
  return "allow reflected connections to the TCP listener through the firewall | netsh "
         "advfirewall firewall add rule " +
         rule + " dir=in action=allow protocol=TCP localip=" + local +
         " \"program=C:\\\\Program Files\\\\Orvo\\\\orvo.exe\" profile=any enable=yes | " +
         "undo netsh advfirewall firewall delete rule " + rule + " dir=in | optional";
}

const std::vector<std::string> kWinDNS = {
    "set the adapter's IPv4 DNS server | netsh interface ipv4 set dnsservers name=12 "
    "source=static address=198.18.0.2 register=none validate=no",
    "set the adapter's IPv6 DNS server | netsh interface ipv6 set dnsservers name=12 "
    "source=static address=fdfe:dcba:9876::2 register=none validate=no | v6",
    "flush the DNS cache | ipconfig /flushdns | bestEffort",
};

// The adapter is named by its index (name=12). No address step has an undo, a group or the device
// flag. noV6 changes nothing, and no command runs while planning.
TEST(WinPlan, AddressSteps) {
  PlanFixture f("windows", "Orvo Proxy Manager");
  f.env.index = 12;
  f.config(Config{});
  auto steps = planAddresses(f.env);
  EXPECT_EQ(render(steps), kWinAddresses);
  for (const auto& s : steps) EXPECT_TRUE(s.undo.empty() && s.group.empty() && !s.device);
  // The same whether IPv6 will work or not.
  f.env.noV6 = true;
  EXPECT_EQ(render(planAddresses(f.env)), kWinAddresses);
  EXPECT_TRUE(f.runner->script.calls().empty());
}

TEST(WinPlan, RouteSteps) {
  struct Case {
    std::string name;
    std::string exe;
    bool noV6;
    bool dns;
    std::vector<std::string> want;
  };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string exe = "C:\\Program Files\\Orvo\\orvo.exe";
  // The firewall step comes first only with a program path. With noV6 its localip loses the IPv6
  // address, yet the IPv6 routes stay. DNS steps come last only with SetSystemDNS.
  std::vector<Case> cases = {
      {"firewall with both addresses, DNS", exe, false, true,
       join({{winFirewallLine("198.18.0.1,fdfe:dcba:9876::1")}, winRouteLines(), kWinDNS})},
      {"IPv6 given up: the IPv4 address alone", exe, true, false,
       join({{winFirewallLine("198.18.0.1")}, winRouteLines()})},
      {"no program path: the first tunnel route first", "", false, false, winRouteLines()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f("windows", "Orvo Proxy Manager");
    f.env.index = 12;
    f.env.exe = c.exe;
    f.env.noV6 = c.noV6;
    Config cfg;
    cfg.SetSystemDNS = c.dns;
    f.config(cfg);
    auto steps = planRoutes(f.env);
    EXPECT_EQ(render(steps), c.want);
    expectReplayable(steps);
  }
  // Routes as configured, in their order.
  PlanFixture f("windows", "wintun");
  f.env.index = 3;
  Config cfg;
  cfg.Routes = {*base::parsePrefix("2001:db8::/32"), *base::parsePrefix("10.0.0.0/8")};
  f.config(cfg);
  auto steps = planRoutes(f.env);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].desc, "route 2001:db8::/32 into adapter 3");
  EXPECT_TRUE(steps[0].v6);
  EXPECT_EQ(steps[1].doCmds[0][2], "ipv4");
  EXPECT_FALSE(steps[1].v6);
}

TEST(WinPlan, PhysicalSteps) {
  Iface both;
  both.Name = "Ethernet";
  both.Index = 7;
  both.Gateway4 = *base::parseAddr("192.168.1.1");
  // The zone "%7" must not reach netsh: the expected nexthop is plain fe80::1.
  both.Gateway6 = *base::parseAddr("fe80::1%7");
  Iface v4only = both;
  v4only.Gateway6 = base::Addr();
  Iface bare;
  bare.Index = 9;
  // Expected exclusion step: the nexthop appears only inside args, the undo repeats args without
  // the metric, and "already exists" is the accepted pattern.
  auto line = [](std::string e, std::string j, std::string args) {
    bool v6 = e.find(':') != std::string::npos;
    std::string f = v6 ? "ipv6" : "ipv4";
    return "exclude " + e + " via adapter " + j + " | netsh interface " + f + " add route " + args +
           " metric=0 store=active | undo netsh interface " + f + " delete route " + args +
           " store=active | group physical | optional" + (v6 ? " | v6" : "") +
           " | exists already exists";
  };
  struct Case {
    std::string name;
    Iface phys;
    std::vector<std::string> want;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"both gateways, the zone dropped",
       both,
       {line("10.0.0.0/8", "7", "prefix=10.0.0.0/8 interface=7 nexthop=192.168.1.1"),
        line("2001:db8::/32", "7", "prefix=2001:db8::/32 interface=7 nexthop=fe80::1")},
       {}},
      {"no IPv6 gateway",
       v4only,
       {line("10.0.0.0/8", "7", "prefix=10.0.0.0/8 interface=7 nexthop=192.168.1.1"),
        line("2001:db8::/32", "7", "prefix=2001:db8::/32 interface=7")},
       {}},
      {"no gateway at all",
       bare,
       {line("10.0.0.0/8", "9", "prefix=10.0.0.0/8 interface=9"),
        line("2001:db8::/32", "9", "prefix=2001:db8::/32 interface=9")},
       {}},
      {"no physical interface",
       Iface{},
       {},
       {"exclusion 10.0.0.0/8 not routed: no physical interface",
        "exclusion 2001:db8::/32 not routed: no physical interface"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f("windows", "wintun");
    f.env.index = 12;
    Config cfg;
    cfg.Exclude = {*base::parsePrefix("10.1.2.3/8"), *base::parsePrefix("2001:db8::1/32")};
    f.config(cfg);
    f.env.phys = c.phys;
    auto steps = planPhysical(f.env);
    EXPECT_EQ(render(steps), c.want);
    EXPECT_EQ(f.warnings, c.warnings);
    expectReplayable(steps);
  }
  // winAddrString drops the zone and leaves an IPv4 address as it is.
  EXPECT_EQ(winAddrString(*base::parseAddr("fe80::1%eth0")), "fe80::1");
  EXPECT_EQ(winAddrString(*base::parseAddr("10.0.0.1")), "10.0.0.1");
}

// Through the change log: an exclusion netsh finds in place is not ours and leaves no undo;
// after a rebind to another adapter the group is built and applied again.
TEST(WinPlan, PhysicalAppliedAndRebound) {
  testing::TempDir dir;
  auto runner = std::make_shared<FakeRunner>(runPolicy());
  auto log = newChangeLog(runner, dir.file("tun-journal.json"), "windows", "wintun");
  auto call = base::Call::background();
  PlanFixture f("windows", "wintun");
  Config cfg;
  cfg.Exclude = {*base::parsePrefix("10.0.0.0/8"), *base::parsePrefix("172.16.0.0/12")};
  f.config(cfg);
  f.env.phys.Index = 7;
  f.env.phys.Gateway4 = *base::parseAddr("192.168.1.1");

  const commandArgv add10{"netsh",    "interface",         "ipv4",        "add",
                          "route",    "prefix=10.0.0.0/8", "interface=7", "nexthop=192.168.1.1",
                          "metric=0", "store=active"};
  const commandArgv add172{"netsh",       "interface",
                           "ipv4",        "add",
                           "route",       "prefix=172.16.0.0/12",
                           "interface=7", "nexthop=192.168.1.1",
                           "metric=0",    "store=active"};
  // The first add fails with exit 1, but its output matches the "already exists" pattern. The
  // route counts as in place and not ours, so it gets no journal entry.
  runner->script.expect(add10).exit(1).out("The object already exists.\r\n");
  runner->script.expect(add172);
  for (const auto& s : planPhysical(f.env)) ASSERT_TRUE(log->apply(call, s));
  auto entries = log->journal().Entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Desc, "exclude 172.16.0.0/12 via adapter 7");
  EXPECT_EQ(entries[0].Group, "physical");

  // The revert takes back only the route this program made.
  runner->script.expect({"netsh", "interface", "ipv4", "delete", "route", "prefix=172.16.0.0/12",
                         "interface=7", "nexthop=192.168.1.1", "store=active"});
  // Reverting group physical runs the one journalled undo, which deletes without the metric, and
  // empties the journal.
  ASSERT_TRUE(log->revert(call, "physical"));
  EXPECT_TRUE(log->journal().Entries.empty());

  // Rebound to adapter 9 without a gateway.
  f.env.phys = Iface{};
  // Index 9 with no gateway, so the rebuilt steps carry no nexthop.
  f.env.phys.Index = 9;
  auto rebound = planPhysical(f.env);
  // Each new add is scripted to succeed, so both routes are ours this time.
  for (const auto& s : rebound) runner->script.expect(s.doCmds[0]);
  for (const auto& s : rebound) ASSERT_TRUE(log->apply(call, s));
  EXPECT_TRUE(runner->script.pending().empty());
  std::vector<commandArgv> undo;
  // The first undo of each entry, in journal order, must match the two deletes on interface 9.
  for (const auto& e : log->journal().Entries) undo.push_back(e.Undo.at(0));
  EXPECT_EQ(undo,
            (std::vector<commandArgv>{{"netsh", "interface", "ipv4", "delete", "route",
                                       "prefix=10.0.0.0/8", "interface=9", "store=active"},
                                      {"netsh", "interface", "ipv4", "delete", "route",
                                       "prefix=172.16.0.0/12", "interface=9", "store=active"}}));
  // What the file holds replays.
  auto onFile = readJournal(dir.file("tun-journal.json"));
  // The journal file holds the same two entries, and each undo command is checked with
  // allowedUndo.
  ASSERT_TRUE(onFile);
  ASSERT_EQ(onFile->Entries.size(), 2u);
  for (const auto& e : onFile->Entries) {
    for (const auto& c : e.Undo) EXPECT_FALSE(allowedUndo(c));
  }
}

}  // namespace
}  // namespace orvo::proxy::tun
