// The Linux network plan for real: applied through the change log inside a network
// namespace the test makes, on a real TUN device opened there, then reverted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "base/file.hpp"
#include "base/process.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/journal.hpp"
#include "proxy/tun/plan.hpp"
#include "proxy/tun/runner.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::tun::plan_itesting {
namespace {

class LinuxPlanNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TUN();
    if (!pair_.error().empty()) FAIL() << pair_.error();
    {
      testing::EnteredNetns in(pair_.app().name());
      ASSERT_TRUE(in.entered());
      auto dev = openLinuxDevice(io_.get_executor(), kDev);
      ASSERT_TRUE(dev) << dev.error().message();
      dev_ = std::move(*dev);
    }
    runner_ = testing::netnsRunner(pair_.app().name(), runPolicy());
    Config c;
    ASSERT_TRUE(setDefaults(c, "linux"));
    env_.ctx = base::Call::background();
    env_.runner = runner_;
    env_.config = std::make_shared<Config>(c);
    env_.goos = "linux";
    env_.name = kDev;
    env_.warn = [this](const std::string& w) { warnings_.push_back(w); };
    journal_ = dir_.file("state/tun-journal.json");
    ready_ = true;
  }
  void TearDown() override {
    if (dev_) {
      EXPECT_TRUE(dev_->close());
    }
  }

  // The output of a command run in the namespace.
  std::string in(std::vector<std::string> argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto out = runner_->Run(base::Call::background(), argv.front(), args);
    EXPECT_FALSE(out.err) << out.err.message();
    return out.out;
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  base::Status applyAll(changeLog& log) {
    for (auto* plan : {&planAddresses, &planRoutes}) {
      for (const auto& s : plan(env_)) {
        if (auto st = log.apply(base::Call::background(), s); !st) return st;
      }
    }
    return base::ok();
  }

  static constexpr const char* kDev = "orvotun0";
  testing::NetnsPair pair_{{.tag = "plan"}};
  boost::asio::io_context io_;
  devicePtr dev_;
  std::shared_ptr<base::Runner> runner_;
  planEnv env_;
  std::vector<std::string> warnings_;
  testing::TempDir dir_;
  std::string journal_;
  bool ready_ = false;
};

TEST_F(LinuxPlanNetns, ApplyAndRevert) {
  if (!ready_) return;
  // A rule made beforehand is adopted and removed with the rest.
  ASSERT_EQ(
      pair_.app().ip({"rule", "add", "not", "fwmark", "0x2a1", "table", "673", "priority", "9002"}),
      "");
  auto log = newChangeLog(runner_, journal_, "linux", kDev);
  log->setV6Optional(true);
  ASSERT_TRUE(applyAll(*log)) << applyAll(*log).error().message();

  std::string rules = in({"ip", "rule"});
  EXPECT_TRUE(has(rules, "9000:\tfrom all to 224.0.0.0/4 lookup main")) << rules;
  EXPECT_TRUE(has(rules, "9000:\tfrom all to 255.255.255.255 lookup main")) << rules;
  EXPECT_TRUE(has(rules, "9000:\tfrom all to 169.254.0.0/16 lookup main")) << rules;
  EXPECT_TRUE(has(rules, "9001:\tfrom all lookup main suppress_prefixlength 0")) << rules;
  EXPECT_TRUE(has(rules, "9002:\tnot from all fwmark 0x2a1 lookup 673")) << rules;
  std::string rules6 = in({"ip", "-6", "rule"});
  EXPECT_TRUE(has(rules6, "9000:\tfrom all to fe80::/10 lookup main")) << rules6;
  EXPECT_TRUE(has(rules6, "9002:\tnot from all fwmark 0x2a1 lookup 673")) << rules6;
  std::string table = in({"ip", "route", "show", "table", "673"}) +
                      in({"ip", "-6", "route", "show", "table", "673"});
  for (std::string p : {"0.0.0.0/1 dev orvotun0", "128.0.0.0/1 dev orvotun0", "::/1 dev orvotun0",
                        "8000::/1 dev orvotun0"}) {
    EXPECT_TRUE(has(table, p)) << p << "\n" << table;
  }
  EXPECT_TRUE(has(in({"iptables", "-S", "INPUT"}), "-A INPUT -i orvotun0 -j ACCEPT"));
  auto onDisk = readJournal(journal_);
  ASSERT_TRUE(onDisk) << onDisk.error().message();
  EXPECT_FALSE(onDisk->Entries.empty());
  for (const auto& e : onDisk->Entries) EXPECT_FALSE(has(e.Desc, "route 0.0.0.0/1")) << e.Desc;

  ASSERT_TRUE(log->revert(base::Call::background(), ""));
  rules = in({"ip", "rule"}) + in({"ip", "-6", "rule"});
  for (std::string prio : {"9000:", "9001:", "9002:"}) EXPECT_FALSE(has(rules, prio)) << rules;
  EXPECT_EQ(in({"ip", "route", "show", "table", "673"}), "");
  EXPECT_FALSE(has(in({"iptables", "-S", "INPUT"}), "orvotun0"));
  struct stat st {};
  EXPECT_NE(::stat(journal_.c_str(), &st), 0);
}

// A foreign route for the address the check looks up fails the start, naming the veth.
TEST_F(LinuxPlanNetns, RouteCheckNamesTheOtherInterface) {
  if (!ready_) return;
  ASSERT_EQ(pair_.app().ip({"route", "add", "198.18.0.3/32", "dev", pair_.appVeth()}), "");
  auto log = newChangeLog(runner_, journal_, "linux", kDev);
  auto st = applyAll(*log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "tun: check that 198.18.0.3 routes into orvotun0: it routes into \"" + pair_.appVeth() +
                "\": another interface uses this subnet; choose another Addr4/Addr6");
  EXPECT_TRUE(log->revert(base::Call::background(), ""));
}

// What a killed run leaves is taken back from its journal; what is already gone (a revert
// killed halfway, a rule removed by hand) counts as done, and the journal goes.
TEST_F(LinuxPlanNetns, RestoreAfterTheDeviceWentAway) {
  if (!ready_) return;
  {
    auto log = newChangeLog(runner_, journal_, "linux", kDev);
    log->setV6Optional(true);
    ASSERT_TRUE(applyAll(*log));
    // The process dies: the log is dropped without a revert and the device goes.
  }
  EXPECT_TRUE(dev_->close());
  dev_.reset();
  EXPECT_EQ(in({"ip", "route", "show", "table", "673"}), "");
  EXPECT_TRUE(has(in({"ip", "rule"}), "9002:"));
  // A rule removed already is answered "No such file or directory"; a firewall rule removed
  // already, "Bad rule (does a matching rule exist in that chain?)".
  ASSERT_EQ(
      pair_.app().ip({"rule", "del", "to", "224.0.0.0/4", "table", "main", "priority", "9000"}),
      "");
  for (std::string tool : {"iptables", "ip6tables"}) {
    ASSERT_TRUE(has(in({tool, "-S", "INPUT"}), "-A INPUT -i orvotun0 -j ACCEPT")) << tool;
    in({tool, "-w", "-D", "INPUT", "-i", kDev, "-j", "ACCEPT"});
  }
  auto st = RestoreJournal(journal_, runner_);
  EXPECT_TRUE(st) << st.error().message();
  std::string rules = in({"ip", "rule"}) + in({"ip", "-6", "rule"});
  for (std::string prio : {"9000:", "9001:", "9002:"}) EXPECT_FALSE(has(rules, prio)) << rules;
  struct stat gone {};
  EXPECT_NE(::stat(journal_.c_str(), &gone), 0);
}

// A process killed with SIGKILL after applying the plan: the device and its table go with
// it, the rules and the iptables rule stay until the journal is restored.
TEST_F(LinuxPlanNetns, RestoreAfterKill) {
  if (!ready_) return;
  EXPECT_TRUE(dev_->close());
  dev_.reset();
  auto ipPath = base::lookPath("ip");
  ASSERT_TRUE(ipPath);
  ASSERT_TRUE(base::mkdirAll(dir_.file("state"), 0700));
  testing::ChildProcess probe(
      {*ipPath, "netns", "exec", pair_.app().name(), ORVO_PLAN_PROBE, kDev, journal_},
      base::processEnv());
  ASSERT_TRUE(probe.started());
  auto line = probe.readLine();
  ASSERT_TRUE(line) << probe.errText();
  ASSERT_EQ(*line, "applied") << probe.errText();
  EXPECT_TRUE(has(in({"ip", "rule"}), "9002:"));
  probe.signal(SIGKILL);
  probe.wait();

  EXPECT_NE(pair_.app().ip({"link", "show", "dev", kDev}), "");
  EXPECT_EQ(in({"ip", "route", "show", "table", "673"}), "");
  EXPECT_TRUE(has(in({"ip", "rule"}), "9002:"));
  EXPECT_TRUE(has(in({"iptables", "-S", "INPUT"}), "-A INPUT -i orvotun0 -j ACCEPT"));

  auto st = RestoreJournal(journal_, runner_);
  EXPECT_TRUE(st) << st.error().message();
  std::string rules = in({"ip", "rule"}) + in({"ip", "-6", "rule"});
  for (std::string prio : {"9000:", "9001:", "9002:"}) EXPECT_FALSE(has(rules, prio)) << rules;
  EXPECT_FALSE(has(in({"iptables", "-S", "INPUT"}), "orvotun0"));
  struct stat gone {};
  EXPECT_NE(::stat(journal_.c_str(), &gone), 0);
  // A second restore finds nothing to do.
  EXPECT_TRUE(RestoreJournal(journal_, runner_));
}

}  // namespace
}  // namespace orvo::proxy::tun::plan_itesting
