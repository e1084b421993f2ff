/*
 * Tests the macOS proxy code, which reads and writes each network service's proxy settings by
 * running /usr/sbin/networksetup through the FakeHost's scripted replies. The parsers for
 * networksetup output and error lines are checked on their own, then capture, which lists services
 * and reads five settings per enabled service. Further tests cover the command lists for applying
 * a ProxyConfig or restoring a captured snapshot, and the runs of those lists. A Journal round
 * trip ties capture, apply, merge and restore together, and the last test covers the parser for
 * nested <dictionary> text.
 */
#include "internal/sysnet/proxy_mac.hpp"

#include <gtest/gtest.h>

#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

using Strings = std::vector<std::string>;
using Commands = std::vector<Args>;

// What networksetup prints, as recorded on macOS.
constexpr std::string_view kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "USB 10/100/1000 LAN\n"
    "*Thunderbolt Bridge\n"
    "Wi-Fi\n";
// Reply for a proxy that is off; expectRead uses it for the secure web and SOCKS reads of every
// service.
constexpr std::string_view kProxyOff =
    "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";
constexpr std::string_view kProxyOn =
    "Enabled: Yes\nServer: proxy.corp\nPort: 3128\nAuthenticated Proxy Enabled: 0\n";
// "(null)" is read as an empty URL.
constexpr std::string_view kAutoNone = "URL: (null)\nEnabled: No\n";
// Text printed in place of an empty bypass list; parseMacList turns it into no entries.
constexpr std::string_view kNoDomains = "There aren't any bypass domains set on Wi-Fi.\n";

// Empty on success, so one EXPECT_EQ compares a Status with the expected message.
std::string macErrorText(const base::Status& st) { return st ? "" : st.error().message(); }

class MacProxyTest : public ::testing::Test {
 protected:
  // Queues one networksetup run with these arguments and returns its reply for chaining out(),
  // err() or exit().
  testing::FakeReply& ns(Strings args) {
    Strings argv{"/usr/sbin/networksetup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return fake.script().expect(argv);
  }
  // The five reads of one service.
  void expectRead(const std::string& service, std::string_view web, std::string_view autoProxy,
                  std::string_view domains) {
    // The order capture reads one service in; the secure web and SOCKS proxies are always off
    // here.
    ns({"-getwebproxy", service}).out(std::string(web));
    ns({"-getsecurewebproxy", service}).out(std::string(kProxyOff));
    ns({"-getsocksfirewallproxy", service}).out(std::string(kProxyOff));
    ns({"-getautoproxyurl", service}).out(std::string(autoProxy));
    ns({"-getproxybypassdomains", service}).out(std::string(domains));
  }
  // Every call made, with the networksetup path checked and dropped, so results compare with
  // argument lists such as those from macProxyCommands.
  Commands calls() {
    Commands out;
    for (auto argv : fake.script().calls()) {
      EXPECT_EQ(argv.front(), "/usr/sbin/networksetup");
      out.emplace_back(argv.begin() + 1, argv.end());
    }
    return out;
  }

  testing::FakeHost fake{"darwin"};
  base::Call call = base::Call::background();
};

TEST_F(MacProxyTest, ErrorLinesOfNetworksetup) {
  // Each case pairs output with the trimmed error-like line expected from it, or empty when there
  // is none; leading spaces before "** Error" are trimmed, and "Errors: none" does not count as an
  // "Error:" line.
  const std::pair<std::string, std::string> cases[] = {
      {"Enabled: No\n", ""},
      {"ok\n  ** Error: The parameters were not valid.\n",
       "** Error: The parameters were not valid."},
      {"Error: unable to commit changes\n", "Error: unable to commit changes"},
      {"AuthorizationCreate() failed: -60007\n", "AuthorizationCreate() failed: -60007"},
      {"setwebproxy requires admin privileges.\n", "setwebproxy requires admin privileges."},
      {"Wi-Fi is not a recognized network service.\n",
       "Wi-Fi is not a recognized network service."},
      {"Errors: none\n", ""},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(networksetupError(out), want) << out;

  // A run that exits 0 but prints an error line still fails, as a command error.
  ns({"-getwebproxy", "Wi-Fi"}).out("** Error: The parameters were not valid.\n");
  // Exit status 0 is not enough: an error line in the output makes the run a CommandError whose
  // message is the command followed by that line and whose Output keeps the full text.
  auto out = networksetup(fake.host(), call, {"-getwebproxy", "Wi-Fi"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "/usr/sbin/networksetup -getwebproxy Wi-Fi: ** Error: The parameters were not valid.");
  auto* ce = base::as<CommandError>(out.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Output, "** Error: The parameters were not valid.\n");
}

TEST_F(MacProxyTest, ServiceListing) {
  // Lines before the asterisk notice are skipped; names keep leading spaces but lose trailing
  // ones, a leading "*" and the space after it mark a disabled service, and blank lines are
  // dropped.
  auto names = parseNetworkServices(
      "networksetup: a warning first\n"
      "An asterisk (*) denotes that a network service is disabled.\n"
      "  Spaced Name\t\n"
      "* Thunderbolt Bridge \n"
      "\n"
      "Wi-Fi\n");
  ASSERT_TRUE(names);
  // enabled leaves out disabled services; all keeps them, without the asterisk.
  EXPECT_EQ(names->enabled, (Strings{"  Spaced Name", "Wi-Fi"}));
  EXPECT_EQ(names->all, (Strings{"  Spaced Name", "Thunderbolt Bridge", "Wi-Fi"}));

  // Output without the notice is an error quoting its first 200 characters followed by "…".
  auto bad = parseNetworkServices(std::string(300, 'x'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "sysnet: unexpected networksetup -listallnetworkservices output: \"" +
                std::string(200, 'x') + "…\"");
}

TEST_F(MacProxyTest, OutputOfOneService) {
  EXPECT_EQ(*parseMacProxyEntry(kProxyOn), (macProxyEntry{true, "proxy.corp", 3128}));
  // Later lines override earlier ones, so the last "Enabled: off" wins; a non-numeric port reads
  // as 0 and the missing server stays empty.
  EXPECT_EQ(*parseMacProxyEntry("Enabled: 1\nPort: abc\nEnabled: off\n"), (macProxyEntry{}));
  // Without an Enabled line the text is rejected, its lines joined by " | " in the message.
  auto noEnabled = parseMacProxyEntry("Server: x\nPort: 1\n");
  ASSERT_FALSE(noEnabled);
  EXPECT_EQ(noEnabled.error().message(),
            "sysnet: unexpected networksetup proxy output: \"Server: x | Port: 1\"");

  auto none = parseMacAutoProxy(kAutoNone);
  EXPECT_EQ(none->url, "");
  EXPECT_FALSE(none->on);
  auto set = parseMacAutoProxy("URL: http://wpad/wpad.dat\nEnabled: Yes\n");
  EXPECT_EQ(set->url, "http://wpad/wpad.dat");
  EXPECT_TRUE(set->on);
  // A reply without a URL line is rejected.
  EXPECT_EQ(parseMacAutoProxy("Enabled: Yes\n").error().message(),
            "sysnet: unexpected networksetup -getautoproxyurl output: \"Enabled: Yes\"");

  EXPECT_TRUE(parseMacList(kNoDomains).empty());
  // The same sentence with a typographic apostrophe also gives no entries.
  EXPECT_TRUE(parseMacList("There aren’t any bypass domains set on Wi-Fi.\n").empty());
  // Entries are trimmed and blank lines dropped.
  EXPECT_EQ(parseMacList(" *.local \n\n169.254/16\n"), (Strings{"*.local", "169.254/16"}));

  // Case and surrounding spaces are ignored, and only the words shown count as yes, so "enabled"
  // is no.
  for (auto yes : {"1", " ON ", "yes", "True"}) EXPECT_TRUE(macYes(yes)) << yes;
  for (auto no : {"0", "No", "", "enabled"}) EXPECT_FALSE(macYes(no)) << no;
}

TEST_F(MacProxyTest, CaptureLeavesOutServicesThatFail) {
  // Only enabled services are read, so the disabled Thunderbolt Bridge gets no queued reads.
  ns({"-listallnetworkservices"}).out(std::string(kListing));
  expectRead("USB 10/100/1000 LAN", kProxyOn, "URL: http://wpad/wpad.dat\nEnabled: No\n",
             "*.local\n169.254/16\n");
  // Wi-Fi's first read fails, so Wi-Fi is left out of the result; no other reads are queued for
  // it.
  ns({"-getwebproxy", "Wi-Fi"}).err("networksetup: busy\n").exit(1);
  auto services = macCaptureProxy(fake.host(), call);
  ASSERT_TRUE(services) << services.error().message();
  // Fields: name, web, secure web and SOCKS entries, auto proxy URL and state, bypass domains; the
  // URL is kept although auto proxy is off.
  EXPECT_EQ(*services, (std::vector<macServiceProxy>{{"USB 10/100/1000 LAN",
                                                      {true, "proxy.corp", 3128},
                                                      {},
                                                      {},
                                                      "http://wpad/wpad.dat",
                                                      false,
                                                      {"*.local", "169.254/16"}}}));
  EXPECT_TRUE(fake.script().pending().empty());

  // Only when every enabled service fails does the capture fail, naming the first.
  ns({"-listallnetworkservices"}).out(std::string(kListing));
  // Unparseable output fails like a non-zero exit, and the error names the first failing service
  // in quotes.
  ns({"-getwebproxy", "USB 10/100/1000 LAN"}).out("garbage\n");
  ns({"-getwebproxy", "Wi-Fi"}).exit(1);
  services = macCaptureProxy(fake.host(), call);
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().message(),
            "read proxy of \"USB 10/100/1000 LAN\": sysnet: unexpected networksetup proxy output: "
            "\"garbage\"");

  // No enabled service: nothing captured, nothing to fail.
  ns({"-listallnetworkservices"})
      .out("An asterisk (*) denotes that a network service is disabled.\n*Wi-Fi\n");
  services = macCaptureProxy(fake.host(), call);
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->empty());
  // With no services there are no commands, whatever the mode.
  EXPECT_TRUE(macProxyCommands({}, {"manual", "h:1", "", "", "", {}}).empty());
}

TEST_F(MacProxyTest, ApplyCommands) {
  const std::string port = "7890";
  const std::string local = "127.0.0.1:" + port;
  struct Case {
    ProxyConfig cfg;
    Commands want;
  };
  // Commands for service "S" run web, secure web, SOCKS, auto proxy, then bypass. Manual mode
  // splits each server into host and port or turns that protocol off, turns auto proxy off, and
  // passes bypass entries as separate arguments, "Empty" when none remain once "<local>" is
  // dropped; the SOCKS value is trimmed and loses its IPv6 brackets. Off turns all four states off
  // and leaves bypass alone. PAC sets the URL first, turns the three proxies off, and writes
  // bypass only when entries remain, entries differing only in case written once.
  const Case cases[] = {
      // The setting of capture mode "system".
      {{"manual", local, local, local, "", {"localhost", "127.0.0.1", "*.local", "169.254/16"}},
       {{"-setwebproxy", "S", "127.0.0.1", port},
        {"-setsecurewebproxy", "S", "127.0.0.1", port},
        {"-setsocksfirewallproxy", "S", "127.0.0.1", port},
        {"-setautoproxystate", "S", "off"},
        {"-setproxybypassdomains", "S", "localhost", "127.0.0.1", "*.local", "169.254/16"}}},
      {{"manual", "", "", " [::1]:1080 ", "", {"<local>"}},
       {{"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxy", "S", "::1", "1080"},
        {"-setautoproxystate", "S", "off"},
        {"-setproxybypassdomains", "S", "Empty"}}},
      {{"off", "", "", "", "", {"a.example"}},
       {{"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxystate", "S", "off"},
        {"-setautoproxystate", "S", "off"}}},
      {{"pac", "", "", "", "http://wpad/wpad.dat", {"<local>"}},
       {{"-setautoproxyurl", "S", "http://wpad/wpad.dat"},
        {"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxystate", "S", "off"}}},
      {{"pac", "", "", "", "http://wpad/wpad.dat", {"*.corp", "*.CORP"}},
       {{"-setautoproxyurl", "S", "http://wpad/wpad.dat"},
        {"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxystate", "S", "off"},
        {"-setproxybypassdomains", "S", "*.corp"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(macProxyCommands({"S"}, c.cfg), c.want) << c.cfg.ProxyMode;

  // Applying stops at the first failure and returns it unchanged.
  ns({"-setwebproxystate", "A", "off"});
  ns({"-setsecurewebproxystate", "A", "off"}).out("** Error: no\n");
  std::vector<macServiceProxy> captured{{"A", {}, {}, {}, "", false, {}},
                                        {"B", {}, {}, {}, "", false, {}}};
  auto st = macApplyProxy(fake.host(), call, captured, {"off", "", "", "", "", {}});
  EXPECT_EQ(macErrorText(st), "/usr/sbin/networksetup -setsecurewebproxystate A off: ** Error: no");
  // Two calls: nothing ran after the failure.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(MacProxyTest, RestoreCommands) {
  // A service with nothing set gets every state turned off and an empty bypass list.
  macServiceProxy bare{"S", {}, {}, {}, "", false, {}};
  EXPECT_EQ(macRestoreProxyCommands({bare}, std::nullopt),
            (Commands{{"-setwebproxystate", "S", "off"},
                      {"-setsecurewebproxystate", "S", "off"},
                      {"-setsocksfirewallproxystate", "S", "off"},
                      {"-setautoproxystate", "S", "off"},
                      {"-setproxybypassdomains", "S", "Empty"}}));

  macServiceProxy mixed{"S",
                        {false, "proxy.corp", 3128},
                        {true, "proxy.corp", 0},
                        {true, "", 0},
                        "http://wpad/wpad.dat",
                        false,
                        {"*.local", "169.254/16"}};
  // A server with a port is written with its set command, and since web was disabled a state off
  // follows. The enabled secure entry, with a server but port 0, only has its state turned on; the
  // enabled SOCKS entry, with no server, is turned off. The URL is written even with auto proxy
  // off, then the off state.
  EXPECT_EQ(macRestoreProxyCommands({mixed}, std::nullopt),
            (Commands{{"-setwebproxy", "S", "proxy.corp", "3128"},
                      {"-setwebproxystate", "S", "off"},
                      {"-setsecurewebproxystate", "S", "on"},
                      {"-setsocksfirewallproxystate", "S", "off"},
                      {"-setautoproxyurl", "S", "http://wpad/wpad.dat"},
                      {"-setautoproxystate", "S", "off"},
                      {"-setproxybypassdomains", "S", "*.local", "169.254/16"}}));

  macServiceProxy on{"T", {true, "proxy.corp", 3128}, {}, {}, "http://wpad/wpad.dat", true, {}};
  // An enabled web proxy with server and port, and an auto proxy that is on, get no separate state
  // command after their set command. The set passed as second argument limits the restore to the
  // services named in it, so "S" is left out.
  EXPECT_EQ(macRestoreProxyCommands({on, bare}, std::set<std::string>{"T"}),
            (Commands{{"-setwebproxy", "T", "proxy.corp", "3128"},
                      {"-setsecurewebproxystate", "T", "off"},
                      {"-setsocksfirewallproxystate", "T", "off"},
                      {"-setautoproxyurl", "T", "http://wpad/wpad.dat"},
                      {"-setproxybypassdomains", "T", "Empty"}}));
}

TEST_F(MacProxyTest, RestoreRunsEveryCommandOfTheServicesThatExist) {
  macServiceProxy wifi{"Wi-Fi", {}, {}, {}, "", false, {}};
  macServiceProxy bridge{"Thunderbolt Bridge", {}, {}, {}, "", false, {}};
  macServiceProxy gone{"Gone", {}, {}, {}, "", false, {}};
  // The listing knows Wi-Fi and the disabled Thunderbolt Bridge but not "Gone", so nothing is
  // queued for Gone.
  ns({"-listallnetworkservices"}).out(std::string(kListing));
  for (const auto& cmd : macRestoreProxyCommands({wifi, bridge}, std::nullopt)) {
    auto& reply = ns(cmd);
    // The failure shows only in the output, with exit status 0; the later commands of the same
    // service are still queued.
    if (cmd[0] == "-setwebproxystate")
      reply.out(cmd[1] + " is not a recognized network service.\n");
  }
  // Every command of each listed service runs; failures are joined one per line, and the name with
  // spaces is quoted in its command.
  auto st = macRestoreProxy(fake.host(), call, {wifi, gone, bridge});
  EXPECT_EQ(
      macErrorText(st),
      "/usr/sbin/networksetup -setwebproxystate Wi-Fi off: Wi-Fi is not a recognized network "
      "service.\n"
      "/usr/sbin/networksetup -setwebproxystate \"Thunderbolt Bridge\" off: Thunderbolt Bridge "
      "is not a recognized network service.");
  EXPECT_TRUE(fake.script().pending().empty());

  // Without a listing every recorded service is restored, and the listing's failure is not
  // reported.
  ns({"-listallnetworkservices"}).exit(1);
  for (const auto& cmd : macRestoreProxyCommands({gone}, std::nullopt)) ns(cmd);
  EXPECT_TRUE(macRestoreProxy(fake.host(), call, {gone}));
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST_F(MacProxyTest, MergeKeepsTheOlderEntryOfEachService) {
  macServiceProxy oldWifi{"Wi-Fi", {}, {}, {}, "", false, {}};
  macServiceProxy newWifi{"Wi-Fi", {true, "127.0.0.1", 7890}, {}, {}, "", false, {}};
  macServiceProxy newUsb{"USB", {}, {}, {}, "", false, {"x"}};
  // For a name in both lists the first list's entry is kept; services only in the second list
  // follow the first list's entries.
  EXPECT_EQ(mergeMacProxy({oldWifi}, {newUsb, newWifi}),
            (std::vector<macServiceProxy>{oldWifi, newUsb}));
}

// Set twice and restore through the journal: the second capture sees the first change, but
// the restore writes back what was there before the first.
TEST_F(MacProxyTest, JournalRoundTrip) {
  // The journal keeps its state in a file in a temporary folder.
  testing::TempDir dir;
  auto j = Journal::NewJournal(dir.file("journal.json"), std::make_shared<const Host>(fake.host()));
  ProxyConfig cfg{"manual", "127.0.0.1:7890", "", "", "", {"*.local"}};
  auto expectSet = [&](const std::string& service) {
    for (const auto& cmd : macProxyCommands({service}, cfg)) ns(cmd);
  };

  // First set: only Wi-Fi exists, with a web proxy on; it is captured and then changed.
  ns({"-listallnetworkservices"})
      .out("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
  expectRead("Wi-Fi", kProxyOn, kAutoNone, kNoDomains);
  expectSet("Wi-Fi");
  ASSERT_TRUE(j->SetSystemProxy(call, cfg));

  // Second set: Wi-Fi now shows the first change and a USB service has appeared; both are read and
  // set again.
  ns({"-listallnetworkservices"}).out(std::string(kListing));
  expectRead("USB 10/100/1000 LAN", kProxyOff, kAutoNone, kNoDomains);
  expectRead("Wi-Fi", "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\n", kAutoNone, "*.local\n");
  expectSet("USB 10/100/1000 LAN");
  expectSet("Wi-Fi");
  ASSERT_TRUE(j->SetSystemProxy(call, cfg));
  ASSERT_TRUE(fake.script().pending().empty());

  ns({"-listallnetworkservices"}).out(std::string(kListing));
  // Wi-Fi gets its settings from the first capture and USB from the second, Wi-Fi first, as the
  // merge keeps older entries ahead of newer ones.
  Commands restore{{"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"},
                   {"-setsecurewebproxystate", "Wi-Fi", "off"},
                   {"-setsocksfirewallproxystate", "Wi-Fi", "off"},
                   {"-setautoproxystate", "Wi-Fi", "off"},
                   {"-setproxybypassdomains", "Wi-Fi", "Empty"},
                   {"-setwebproxystate", "USB 10/100/1000 LAN", "off"},
                   {"-setsecurewebproxystate", "USB 10/100/1000 LAN", "off"},
                   {"-setsocksfirewallproxystate", "USB 10/100/1000 LAN", "off"},
                   {"-setautoproxystate", "USB 10/100/1000 LAN", "off"},
                   {"-setproxybypassdomains", "USB 10/100/1000 LAN", "Empty"}};
  for (const auto& cmd : restore) ns(cmd);
  ASSERT_TRUE(j->Restore(call, "system-proxy"));
  EXPECT_TRUE(fake.script().pending().empty());
  // Nothing of the restored change is left in the journal's current state.
  EXPECT_TRUE(j->current().empty());

  // Without administrator rights nothing is read or changed.
  fake.admin = false;
  // Counted before so the check after shows that no command ran.
  size_t before = fake.script().calls().size();
  auto st = j->SetSystemProxy(call, cfg);
  EXPECT_EQ(macErrorText(st),
            "changing the macOS network proxy: sysnet: administrator rights are required");
  EXPECT_EQ(fake.script().calls().size(), before);
}

TEST(SCDict, Reading) {
  constexpr std::string_view kGlobal =
      "<dictionary> {\n"
      "  PrimaryInterface : en0\n"
      "  PrimaryService : 8A3D6C1E-0000-4B7E-9C3A-2D1F00000000\n"
      "  Router : 192.168.1.1\n"
      "  Addresses : <array> {\n"
      "    1 : 192.168.1.24\n"
      "    0 : 192.168.1.23\n"
      "    10 : 192.168.1.99\n"
      "    x : dropped\n"
      "  }\n"
      "  Nested : <dictionary> {\n"
      "    Key : value : with colon\n"
      "    List : <array> {\n"
      "      0 : <dictionary> {\n"
      "        Name : first\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}\n"
      "<dictionary> {\n"
      "  Second : ignored\n"
      "}\n";
  // Only the first top-level dictionary is read; the second is ignored.
  auto dict = parseSCDict(kGlobal);
  ASSERT_TRUE(dict) << dict.error().message();
  // The five keys of the first dictionary.
  EXPECT_EQ(dict->size(), 5u);
  EXPECT_EQ(*dict->at("PrimaryInterface").text(), "en0");
  // Array items are ordered by numeric index, 0, 1, 10, not by text or by where they appear, and
  // the item with index "x" is dropped.
  EXPECT_EQ(*dict->at("Addresses").list(),
            (scList{{"192.168.1.23"}, {"192.168.1.24"}, {"192.168.1.99"}}));
  const scDict& nested = *dict->at("Nested").dict();
  // Key and value are split at the first " : ", so later ones stay in the value.
  EXPECT_EQ(*nested.at("Key").text(), "value : with colon");
  EXPECT_EQ(*nested.at("List").list()->at(0).dict()->at("Name").text(), "first");

  // Lines outside every level are ignored; levels left open are dropped.
  auto loose = parseSCDict(
      "key : outside\n<dictionary> {\n  A : 1\n  B : <dictionary> {\n  }\n}\n"
      "<dictionary> {\n  C : <dictionary> {\n");
  ASSERT_TRUE(loose) << loose.error().message();
  // The loose key line is skipped, the empty nested B is kept, and the second dictionary, never
  // closed, is dropped.
  EXPECT_EQ(*loose, (scDict{{"A", {"1"}}, {"B", {scDict{}}}}));

  // A "}" with nothing open is an error; text with no dictionary at top level, including one
  // opening with an array, is rejected, quoting the text with lines joined by " | " and cut to 120
  // characters plus "…": here the 14 characters of "No such key | " and 106 z.
  const std::pair<std::string, std::string> failures[] = {
      {"}\n<dictionary> {\n}\n", "sysnet: unbalanced } in property list"},
      {"<array> {\n  0 : a\n}\n", "sysnet: no property list in \"<array> { | 0 : a | }\""},
      {"", "sysnet: no property list in \"\""},
      {"No such key\n" + std::string(200, 'z'),
       "sysnet: no property list in \"No such key | " + std::string(106, 'z') + "…\""},
  };
  for (const auto& [text, want] : failures) {
    auto r = parseSCDict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace orvo::internal::sysnet
