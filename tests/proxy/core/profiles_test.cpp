/*
 * Tests how profiles are normalised, deep-copied and name-checked, then tests the on-disk store
 * that NewProfileStore builds in a temporary folder. StoreTest gives each test a fresh store over
 * data/profiles. Building that store already writes Default.json and state.json, so each store
 * test starts with one active profile named Default. Helper functions read files back byte for
 * byte, report permission bits, and lower the process file-size limit to make writes fail on
 * demand. The expectations pin exact error texts, file modes, backup handling, listing order and
 * the active-profile fallback.
 */
#include "proxy/core/profiles.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.hpp"
#include "support/model_builders.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using base::Status;
using model::Profile;
using model::Rule;
using testing::TempDir;

// Builds a rule through the shared test builder with a "direct" action, then sets Default, so
// tests can put default rules anywhere in the list and watch how Normalize reorders them.
Rule profileRule(std::string id, std::string name, bool isDefault = false) {
  Rule r = testing::ruleRecord(std::move(id), std::move(name), "direct");
  r.Default = isDefault;
  return r;
}

// Accepts only ids of the form r<digits>-<digits> whose first number is below 1000000000 and whose
// second number equals the given index. For example, "r123-2" passes for index 2 but fails for
// index 1. The first number is only range-checked, so the test does not depend on its exact value.
bool generatedId(const std::string& id, size_t index) {
  static const std::regex kForm("r([0-9]+)-([0-9]+)");
  std::smatch m;
  if (!std::regex_match(id, m, kForm)) return false;
  return std::stoll(m[1]) < 1000000000 && m[2] == std::to_string(index);
}

// A default-constructed profile gains exactly one rule, the default rule r-default with a direct
// action, along with the DNS and option defaults checked below.
TEST(Normalize, NoRulesGiveTheDefaultRule) {
  Profile p;
  Normalize(p);
  ASSERT_TRUE(p.Rules);
  ASSERT_EQ(p.Rules->size(), 1u);
  const Rule& r = p.Rules->front();
  EXPECT_EQ(r.ID, "r-default");
  EXPECT_EQ(r.Name, "Default");
  EXPECT_TRUE(r.Enabled && r.Default);
  EXPECT_EQ(r.Action.Type, "direct");

  EXPECT_EQ(p.Version, 1);
  EXPECT_EQ(p.DNS.Mode, "auto");
  EXPECT_EQ(p.DNS.Servers, (std::vector<std::string>{"system"}));
  EXPECT_EQ(p.DNS.FakeIPv4, "198.18.0.0/15");
  EXPECT_EQ(p.DNS.FakeIPv6, "fdfe:dcba:9876::/48");
  EXPECT_EQ(p.DNS.IPv6, "auto");
  EXPECT_EQ(p.Options.Mode, "off");
  EXPECT_EQ(p.Options.LogLevel, "normal");
  EXPECT_EQ(p.Options.ListenPort, 7890);
  EXPECT_EQ(p.Options.ConnectTimeout, 15);
  EXPECT_EQ(p.Options.MaxConnections, 10000);
  EXPECT_TRUE(p.Proxies && p.Proxies->empty());
  EXPECT_TRUE(p.Groups && p.Groups->empty());
  // Only the listed fields are defaulted.
  EXPECT_EQ(p.DNS.List, "");
  EXPECT_EQ(p.Options.SystemProxyBypass, "");
  EXPECT_FALSE(p.DNS.LeakProtection);
  EXPECT_FALSE(p.Options.LoopDetection);

  // A server list that is present but empty is treated like an absent one and refilled with
  // "system".
  Profile q;
  q.DNS.Servers = std::vector<std::string>{};
  Normalize(q);
  EXPECT_EQ(q.DNS.Servers, (std::vector<std::string>{"system"}));
}

// The first holder of an id keeps it, and later duplicates and empty ids get generated ones. The
// non-default rule "D" reuses the default rule's id "r-default", so it is renamed as well.
TEST(Normalize, RuleIds) {
  Profile p;
  p.Rules = std::vector<Rule>{profileRule("same", "A"), profileRule("same", "B"), profileRule("", "C"),
                              profileRule("r-default", "Fallback", true), profileRule("r-default", "D")};
  Normalize(p);
  const auto& r = *p.Rules;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].ID, "same");
  EXPECT_TRUE(generatedId(r[1].ID, 1)) << r[1].ID;
  EXPECT_TRUE(generatedId(r[2].ID, 2)) << r[2].ID;
  // A default rule's id counts as taken.
  EXPECT_EQ(r[3].Name, "D");
  // The suffix is 4, which was D's place in the input list. After the default rule moves to the
  // end, D sits at index 3, so generated ids follow the rule's input position.
  EXPECT_TRUE(generatedId(r[3].ID, 4)) << r[3].ID;
  EXPECT_EQ(r[4].ID, "r-default");
  EXPECT_EQ(r[4].Name, "Fallback");
}

// With two default rules only the first survives. It moves to the end, is renamed Default and
// forced enabled, and its matching fields are cleared, while its action and other settings are
// kept. The second default rule is dropped, so three rules become two.
TEST(Normalize, DefaultRuleMovedLastAndStripped) {
  Rule first = profileRule("d1", "", true);
  first.Enabled = false;
  first.Apps = "Safari";
  first.Hosts = "example.com";
  first.Ports = "443";
  first.Network = "tcp";
  first.Action = model::Action{"proxy", "g1"};
  first.SSIDs = "Home";
  first.Interface = "en0";
  first.DNS = "remote";
  first.QUIC = "block";
  first.Notes = "kept";
  Profile p;
  p.Rules = std::vector<Rule>{first, profileRule("mid", "Middle"), profileRule("d2", "Second default", true)};
  Normalize(p);
  const auto& r = *p.Rules;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ID, "mid");
  const Rule& d = r[1];
  EXPECT_EQ(d.ID, "d1");
  EXPECT_EQ(d.Name, "Default");
  EXPECT_TRUE(d.Enabled && d.Default);
  // Concatenating apps, hosts, ports and network checks in one comparison that each of them is
  // empty.
  EXPECT_EQ(d.Apps + d.Hosts + d.Ports + d.Network, "");
  EXPECT_EQ(d.Action.Type, "proxy");
  EXPECT_EQ(d.Action.Ref, "g1");
  EXPECT_EQ(d.SSIDs, "Home");
  EXPECT_EQ(d.Interface, "en0");
  EXPECT_EQ(d.DNS, "remote");
  EXPECT_EQ(d.QUIC, "block");
  EXPECT_EQ(d.Notes, "kept");
}

// The clone must share no nested container with its source: each change made below to the copy's
// optionals and vectors is checked to leave the original untouched.
TEST(CloneProfile, SharesNothing) {
  Profile p = model::Defaults("P");
  model::Proxy px;
  px.ID = "p1";
  px.SendHostname = true;
  px.TLS = model::TLS{"sni", false, std::vector<std::string>{"h2"}, ""};
  model::Proxy bare;
  bare.ID = "p2";
  // The bare proxy has a TLS block with a present but empty ALPN list, and group g2 likewise has a
  // present but empty member list, to see how the copy treats empty containers.
  bare.TLS = model::TLS{};
  bare.TLS->ALPN = std::vector<std::string>{};
  p.Proxies->push_back(px);
  p.Proxies->push_back(bare);
  model::Group g;
  g.ID = "g1";
  g.Members = std::vector<model::Member>{{"p1", true}};
  model::Group empty;
  empty.ID = "g2";
  empty.Members = std::vector<model::Member>{};
  p.Groups->push_back(g);
  p.Groups->push_back(empty);

  Profile c = CloneProfile(p);
  (*c.Proxies)[0].TLS->ALPN->push_back("http/1.1");
  (*c.Proxies)[0].TLS->ServerName = "other";
  *(*c.Proxies)[0].SendHostname = false;
  (*c.Groups)[0].Members->front().Enabled = false;
  // Defaults provides a server list, so pushing onto the copy's list must leave the original at
  // one entry.
  c.DNS.Servers->push_back("1.1.1.1");

  EXPECT_EQ((*p.Proxies)[0].TLS->ALPN->size(), 1u);
  EXPECT_EQ((*p.Proxies)[0].TLS->ServerName, "sni");
  EXPECT_TRUE(*(*p.Proxies)[0].SendHostname);
  EXPECT_TRUE((*p.Groups)[0].Members->front().Enabled);
  EXPECT_EQ(p.DNS.Servers->size(), 1u);
  // Empty member and ALPN lists become absent in the copy.
  EXPECT_FALSE((*c.Groups)[1].Members.has_value());
  EXPECT_FALSE((*c.Proxies)[1].TLS->ALPN.has_value());
  // RuleSets is absent in the source and stays absent in the copy.
  EXPECT_FALSE(c.RuleSets.has_value());
}

TEST(ValidName, Rules) {
  struct Case {
    std::string name;
    std::string want;  // empty: accepted
  };
  // The cases show several rules. Names are trimmed before the reserved check, so " STATE "
  // reports "STATE". Device names are reserved in any letter case and with anything after the
  // first dot ("con.txt", "Lpt1 .json", "Nul.json.txt"), while "com10" is allowed. The limit of 80
  // counts bytes, so 27 three-byte euro signs (81 bytes) are refused.
  const std::vector<Case> cases = {
      {"Work", ""},
      {"  Spaced out  ", ""},
      {"Café & Co", ""},
      {std::string(80, 'a'), ""},
      {"", "the profile name cannot be empty"},
      {" \t ", "the profile name cannot be empty"},
      {"a/b", "a profile name cannot contain \\ / : < > | , \" * or ?"},
      {"a\\b", "a profile name cannot contain \\ / : < > | , \" * or ?"},
      {"what?", "a profile name cannot contain \\ / : < > | , \" * or ?"},
      {"a,b", "a profile name cannot contain \\ / : < > | , \" * or ?"},
      {"tab\tinside", "a profile name cannot contain control characters"},
      {"del\x7f", "a profile name cannot contain control characters"},
      {"Untitled", "\"Untitled\" is reserved"},
      {" STATE ", "\"STATE\" is reserved"},
      {".hidden", "\".hidden\" is reserved"},
      {"CON", "\"CON\" is reserved"},
      {"con.txt", "\"con.txt\" is reserved"},
      {"Lpt1 .json", "\"Lpt1 .json\" is reserved"},
      {"Nul.json.txt", "\"Nul.json.txt\" is reserved"},
      {"com10", ""},
      {std::string(81, 'a'), "the profile name is too long"},
      {[] {
         std::string s;
         for (int i = 0; i < 27; ++i) s += "\xe2\x82\xac";  // 27 euro signs, 81 bytes
         return s;
       }(),
       "the profile name is too long"},
  };
  // Accepted names must give a true status. If a name expected to fail passes, ASSERT_FALSE ends
  // the test before error() is read on a success.
  for (const auto& c : cases) {
    auto st = ValidName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

// Reads the whole file in binary mode so the bytes compare exactly. If the file cannot be opened,
// the stream buffer gives nothing and the result is an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masking with 07777 keeps only the permission, setuid, setgid and sticky bits and drops the
// file-type bits. A failed stat records a test failure and leaves the zeroed struct, which gives
// mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The store is rooted two levels below a fresh temporary folder, so creating it must also create
// the data folder above profiles.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() + "/data/profiles";
    auto s = NewProfileStore(dir_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Lists names in List order with "*" after the active one, so one vector comparison checks both
  // the order and the active mark.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& m : store_->List()) out.push_back(m.Name + (m.Active ? "*" : ""));
    return out;
  }
  // Saving the same name twice is how the tests produce a .json.bak backup.
  void save(const std::string& name) {
    Profile p = model::Defaults(name);
    ASSERT_TRUE(store_->Save(p));
  }

  TempDir tmp_;
  std::string dir_;
  std::unique_ptr<ProfileStore> store_;
};

// On an empty folder the store writes Default.json as the indented encoding of the defaults and
// writes a compact state.json that names it active. The folder gets mode 0700 and the file 0600.
TEST_F(StoreTest, FirstStartCreatesTheDefaultProfile) {
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(path("Default.json")), 0600u);
  auto expected = base::json::encode(model::Defaults("Default"), base::json::Style::Indented);
  EXPECT_EQ(readAll(path("Default.json")), *expected);
  EXPECT_EQ(readAll(path("state.json")), R"({"active":"Default"})");
  EXPECT_EQ(store_->Active(), "Default");

  auto list = store_->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Default");
  EXPECT_TRUE(list[0].Active);
  EXPECT_EQ(list[0].Proxies, 0);
  // A fresh default profile carries two rules, one more than Normalize alone adds to an empty
  // profile.
  EXPECT_EQ(list[0].Rules, 2);
  EXPECT_NE(list[0].Modified, base::kZeroTime);
}

// The socks5 proxy makes "work" the only profile with a proxy, so its listing shows a count of 1.
TEST_F(StoreTest, CreateListSwitchAndSurviveRestart) {
  Profile work = model::Defaults("work");
  model::Proxy px;
  px.ID = "p1";
  px.Type = "socks5";
  work.Proxies->push_back(px);
  ASSERT_TRUE(store_->Save(work));
  save("Alpha");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha", "Default*", "work"}));
  // In the sorted list "work" is at index 2.
  EXPECT_EQ(store_->List()[2].Proxies, 1);

  ASSERT_TRUE(store_->SetActive("work"));
  EXPECT_EQ(store_->Active(), "work");
  // An unknown name is refused and the active profile stays "work".
  auto err = store_->SetActive("nothing");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "there is no profile named \"nothing\"");

  // A second store over the same folder reads state.json back, so the choice survives a restart.
  // The first store, still used by listed(), sees the same file.
  auto again = NewProfileStore(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Active(), "work");
  auto loaded = (*again)->Load("work");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Proxies->size(), 1u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha", "Default", "work*"}));
}

// The first save of a name writes no backup. The next save copies the previous content to
// .json.bak with mode 0600 before writing the new one.
TEST_F(StoreTest, SaveKeepsABackup) {
  Profile p = model::Defaults("Work");
  ASSERT_TRUE(store_->Save(p));
  std::string first = readAll(path("Work.json"));
  EXPECT_FALSE(std::filesystem::exists(path("Work.json.bak")));
  p.Options.ListenPort = 1234;
  ASSERT_TRUE(store_->Save(p));
  EXPECT_EQ(readAll(path("Work.json.bak")), first);
  EXPECT_EQ(modeOf(path("Work.json.bak")), 0600u);
  EXPECT_EQ(store_->Load("Work")->Options.ListenPort, 1234);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  // Save checks the profile's name before writing and returns ValidName's message unchanged, with
  // no "profile" prefix.
  Profile bad = model::Defaults("a:b");
  auto st = store_->Save(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a profile name cannot contain \\ / : < > | , \" * or ?");
}

// The file's keys are laid over the defaults. The file's own "name" gives way to the file name,
// listenPort comes from the file, and missing fields such as MaxConnections come from Defaults.
// The DNS list and leak protection, which Normalize alone leaves empty, are filled too. The rule
// list, however, holds only the default rule, not the two a new profile starts with.
TEST_F(StoreTest, LoadLaysTheFileOverTheDefaults) {
  tmp_.write("data/profiles/Port.json", R"({"name": "ignored", "options":{"listenPort":8080}})");
  auto p = store_->Load("Port");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "Port");
  EXPECT_EQ(p->Options.ListenPort, 8080);
  EXPECT_EQ(p->Options.MaxConnections, 10000);
  EXPECT_EQ(p->DNS.List, "%ComputerName%; localhost; *.local; %SimpleHostnames%");
  EXPECT_TRUE(p->DNS.LeakProtection);
  EXPECT_TRUE(p->Proxies->empty());
  ASSERT_EQ(p->Rules->size(), 1u);
  EXPECT_EQ(p->Rules->front().Name, "Default");

  // Load checks the name before touching the disk and prefixes the error with the quoted name.
  auto refused = store_->Load("../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "profile \"../x\": a profile name cannot contain \\ / : < > | , \" * or ?");
}

// Offset 29 is the full length of the damaged text, the point where input ran out. The error also
// names the JSON path being decoded, and the file is left exactly as it was.
TEST_F(StoreTest, DamagedAndUnreadableFiles) {
  const std::string damaged = "{\"options\": {\"listenPort\": 80";
  tmp_.write("data/profiles/Broken.json", damaged);
  auto p = store_->Load("Broken");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "profile \"Broken\" is damaged: options.listenPort: the text ends too soon at offset 29");
  EXPECT_EQ(readAll(path("Broken.json")), damaged);

  // A string where a whole number belongs is reported by path and by both kinds.
  tmp_.write("data/profiles/Typed.json", R"({"options": {"listenPort": "80"}})");
  auto typed = store_->Load("Typed");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "profile \"Typed\" is damaged: options.listenPort: expected a whole number, got a "
            "string");

  // A missing file reports the open error with the file's full path.
  auto missing = store_->Load("Missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "profile \"Missing\": open " + path("Missing.json") + ": no such file or directory");

  // A folder named like a profile cannot be read as one.
  std::filesystem::create_directory(path("Folder.json"));
  EXPECT_FALSE(store_->Load("Folder"));

  // The list shows every readable file with its counts and the others with none.
  std::vector<ProfileMeta> list = store_->List();
  // Folder.json is a directory and is skipped. Broken.json is listed with zero rules but a real
  // modification time, and the list stays sorted by name.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "Broken");
  EXPECT_EQ(list[0].Rules, 0);
  EXPECT_NE(list[0].Modified, base::kZeroTime);
  EXPECT_EQ(list[1].Name, "Default");
  EXPECT_EQ(list[1].Rules, 2);
  EXPECT_EQ(list[2].Name, "Typed");
}

// Names sort without regard to letter case; byte order would put "beta" after "State". Only the
// exact lowercase spelling state.json is kept out of the list.
TEST_F(StoreTest, StateFileAndActiveFallback) {
  save("beta");
  save("Alpha");
  tmp_.write("data/profiles/State.json", "{}");
  // "state.json" is never a profile; "State.json" is listed but cannot be loaded.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha", "beta", "Default*", "State"}));
  EXPECT_FALSE(store_->Load("State"));

  // Active reads state.json again on each call. Keys match in any letter case, as "ACTIVE" shows.
  // A name with no profile, or a file that is not JSON, falls back to "Alpha", the first listed
  // name.
  tmp_.write("data/profiles/state.json", R"({"ACTIVE": "beta"})");
  EXPECT_EQ(store_->Active(), "beta");
  tmp_.write("data/profiles/state.json", R"({"active": "gone"})");
  EXPECT_EQ(store_->Active(), "Alpha");
  tmp_.write("data/profiles/state.json", "not json");
  EXPECT_EQ(store_->Active(), "Alpha");

  // With every profile file gone, Active still answers "Default" and the list is empty.
  for (const char* name : {"Alpha.json", "beta.json", "Default.json", "State.json"}) {
    std::filesystem::remove(path(name));
  }
  EXPECT_EQ(store_->Active(), "Default");
  EXPECT_TRUE(store_->List().empty());
}

// SetActive succeeds even when state.json cannot be written, and the failure becomes a single
// warning in the log.
TEST_F(StoreTest, StateWriteFailureIsLogged) {
  save("Other");
  std::vector<std::string> lines;
  // The log sink is swapped and restored before the assertions, so the captured lines are exactly
  // those SetActive produced.
  auto previous = base::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  // A folder in the way of the file makes every write of it fail.
  std::filesystem::remove(path("state.json"));
  std::filesystem::create_directory(path("state.json"));
  EXPECT_TRUE(store_->SetActive("Other"));
  base::setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warn] could not record \"Other\" as the active profile: "),
            std::string::npos)
      << lines[0];
}

TEST_F(StoreTest, Delete) {
  save("Other");
  // The active profile cannot be deleted under any letter case of its name.
  for (const char* name : {"Default", "DEFAULT", "default"}) {
    auto st = store_->Delete(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "switch to another profile before deleting this one");
  }
  // A name with no file and a reserved name each fail with their own message before anything is
  // removed.
  auto missing = store_->Delete("Nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "there is no profile named \"Nothing\"");
  auto invalid = store_->Delete("con");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "\"con\" is reserved");

  save("Other");  // leaves a backup
  ASSERT_TRUE(std::filesystem::exists(path("Other.json.bak")));
  // Deleting removes the profile's backup along with its file.
  ASSERT_TRUE(store_->Delete("Other"));
  EXPECT_FALSE(std::filesystem::exists(path("Other.json")));
  EXPECT_FALSE(std::filesystem::exists(path("Other.json.bak")));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Default*"}));
}

// Rename moves the file, drops the old backup and rewrites the stored name, so the indented file
// content now says "Office".
TEST_F(StoreTest, Rename) {
  save("Work");
  save("Work");  // a backup to carry along
  ASSERT_TRUE(store_->Rename("Work", "Office"));
  EXPECT_FALSE(std::filesystem::exists(path("Work.json")));
  EXPECT_FALSE(std::filesystem::exists(path("Work.json.bak")));
  EXPECT_EQ(store_->Load("Office")->Name, "Office");
  EXPECT_NE(readAll(path("Office.json")).find("\"name\": \"Office\""), std::string::npos);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Default*", "Office"}));

  // Onto an existing name in any letter case: refused, nothing changes.
  for (const char* target : {"Default", "DEFAULT"}) {
    auto st = store_->Rename("Office", target);
    ASSERT_FALSE(st) << target;
    EXPECT_EQ(st.error().message(), fmt::format("a profile named \"{}\" already exists", target));
  }
  EXPECT_EQ(listed(), (std::vector<std::string>{"Default*", "Office"}));

  // A missing source reports the open error of its file, and an invalid target reports ValidName's
  // message.
  auto missing = store_->Rename("Nope", "Fresh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "profile \"Nope\": open " + path("Nope.json") + ": no such file or directory");
  auto bad = store_->Rename("Office", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the profile name cannot be empty");

  // Renaming the active profile carries the mark, even when it is not the first name.
  save("Zeta");
  ASSERT_TRUE(store_->SetActive("Zeta"));
  ASSERT_TRUE(store_->Rename("Zeta", "Omega"));
  EXPECT_EQ(store_->Active(), "Omega");
}

// When two names differ only in letter case, the file is moved to the new spelling with mode 0600
// kept. The active mark, and the compact state.json, follow the new spelling.
TEST_F(StoreTest, RenameChangingOnlyLetterCase) {
  save("Work");
  save("Work");
  ASSERT_TRUE(store_->SetActive("Work"));
  ASSERT_TRUE(store_->Rename("Work", "WORK"));
  EXPECT_FALSE(std::filesystem::exists(path("Work.json")));
  EXPECT_TRUE(std::filesystem::exists(path("WORK.json")));
  // Nothing is removed: the old backup stays where it was.
  EXPECT_TRUE(std::filesystem::exists(path("Work.json.bak")));
  EXPECT_EQ(store_->Active(), "WORK");
  EXPECT_EQ(readAll(path("state.json")), R"({"active":"WORK"})");
  EXPECT_EQ(store_->Load("WORK")->Name, "WORK");
  EXPECT_EQ(modeOf(path("WORK.json")), 0600u);

  // The same name: the profile is rewritten in its normalised form, not lost.
  tmp_.write("data/profiles/Tiny.json", R"({"options":{"listenPort":1}})");
  // Renaming to the same name rewrites the file. The minimal file then loads with its listenPort
  // of 1 and the default rule added.
  ASSERT_TRUE(store_->Rename("Tiny", "Tiny"));
  auto tiny = store_->Load("Tiny");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->Options.ListenPort, 1);
  EXPECT_EQ(tiny->Rules->size(), 1u);
}

// Files may grow to at most `limit` bytes while this lives; writes beyond it fail with EFBIG
// (SIGXFSZ is ignored meanwhile). Works for root too, unlike folder permissions.
class FileSizeLimit {
 public:
  // Saves the current limit and the SIGXFSZ handler so the destructor can put both back. Only the
  // soft limit is lowered, which needs no privilege because it stays below the hard limit.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the test
    // process.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

// A rename that keeps the name (or changes only its letter case) rewrites the only copy of
// the profile: when the new content cannot be written the old file must stay whole.
TEST_F(StoreTest, RenameInPlaceKeepsTheFileWhenWritingFails) {
  // An encoded default profile is far larger than 16 bytes, so any attempt to write it fails under
  // the limit.
  save("Work");
  std::string before = readAll(path("Work.json"));
  for (const char* target : {"Work", "WORK"}) {
    Status st;
    {
      // The limit lasts only for this block, so the reads and the renaming back below write
      // without it.
      FileSizeLimit limit(16);
      st = store_->Rename("Work", target);
    }
    EXPECT_FALSE(st) << target;
    // For the case change the content is read under the new spelling WORK.json, because the file
    // moved before the failed write.
    EXPECT_EQ(readAll(path(std::string(target) == "Work" ? "Work.json" : "WORK.json")), before)
        << target;
    // A change of letter case moves the file before writing; the content stays whole.
    if (std::string(target) == "WORK") {
      // Once the limit is gone, renaming back must succeed, which shows the failed attempt left
      // the store usable.
      ASSERT_TRUE(store_->Rename("WORK", "Work"));
    }
  }
}

// A name with a path in it answers false, even though a profile named Default exists.
TEST_F(StoreTest, FileNamesStayInTheFolder) {
  EXPECT_FALSE(store_->Exists("../Default"));
  EXPECT_TRUE(store_->Exists("Default"));
  EXPECT_FALSE(store_->Exists("Other"));
}

TEST_F(StoreTest, NamesKeepTheirWhiteSpace) {
  // Surrounding spaces are allowed. They stay in the file name and in the loaded Name rather than
  // being trimmed away.
  save(" Padded ");
  EXPECT_TRUE(std::filesystem::exists(path(" Padded .json")));
  EXPECT_EQ(store_->Load(" Padded ")->Name, " Padded ");
}

TEST(ProfileStore, FolderCannotBeCreated) {
  TempDir tmp;
  tmp.write("file", "x");
  // A regular file in place of a parent folder makes creation fail, and the error names the
  // blocking path.
  auto s = NewProfileStore(tmp.file("file") + "/profiles");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + tmp.file("file") + ": not a directory");
}

TEST(ProfileMeta, JSON) {
  // A zero time encodes as the year-one UTC timestamp. The expected text also fixes the lowercase
  // key names and their order.
  std::vector<ProfileMeta> list = {{"Work", base::kZeroTime, 2, 3, true}};
  EXPECT_EQ(*base::json::encode(list),
            R"([{"name":"Work","modified":"0001-01-01T00:00:00Z","proxies":2,"rules":3,)"
            R"("active":true}])");
}

}  // namespace
}  // namespace orvo::proxy::core
