// The Windows system DNS through a hand-built host: the PowerShell report and netsh
// listings written in the tools' forms, the fallback between them, the generated scripts
// as exact texts, the restore's commands and the merge of two recorded states.
#include "internal/sysnet/dns_win.hpp"

#include <gtest/gtest.h>

#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy_win.hpp"
#include "internal/sysnet/snapshot.hpp"
#include "internal/sysnet/winapi.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"
#include "win_outputs.hpp"

namespace orvo::internal::sysnet {
namespace {

using Strings = std::vector<std::string>;

// A golden script: the file's one line without its line feed.
std::string winGolden(const std::string& name) {
  std::string text = winOutput(name);
  // Only one trailing line feed is dropped, so a golden file saved with a final newline compares
  // equal to a generated script, which ends without one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The fake host compares each argv exactly, so the expectations below must use these exact tool
// paths.
const std::string kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
const std::string kNetsh = "C:\\Windows\\System32\\netsh.exe";
const std::string kIpconfig = "C:\\Windows\\System32\\ipconfig.exe";

// Windows views carry no search domains, so every expected interface here is built with an empty
// domain list.
InterfaceDNS winIface(std::string name, int64_t index, Strings servers, bool isStatic) {
  return {std::move(name), index, std::move(servers), isStatic, {}};
}

TEST(WinDNS, ReportToView) {
  auto report = parseWinDNSState(winOutput("ps-report.txt"));
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->adapters.size(), 3u);
  // The index arrives as a quoted number in the report and still decodes to 7 through the same
  // lenient integer rule tested in FlexibleValues.
  EXPECT_EQ(report->adapters[2].InterfaceIndex, 7);  // a quoted number
  EXPECT_EQ(report->adapters[1].InterfaceDescription, "Hyper-V Virtual Ethernet Adapter");
  ASSERT_EQ(report->entries.size(), 6u);
  // A server given as a single JSON text rather than an array becomes a one-element list.
  EXPECT_EQ(report->entries[2].ServerAddresses, Strings{"2001:4860:4860::8888"});  // one text
  std::vector<int> families;
  for (const auto& e : report->entries) families.push_back(e.AddressFamily);
  // Each family is normalised to 4, 6 or 0, whatever form the report used for it.
  EXPECT_EQ(families, (std::vector<int>{4, 6, 6, 4, 0, 4}));

  SystemDNS view = winDNSFromState(report->adapters, report->entries);
  EXPECT_EQ(view.Backend, "windows-dns");
  // Wi-Fi carries the default route and comes first; the disconnected adapter is left out;
  // IPv4 servers (family 0 among them) before IPv6; what is not an address is dropped.
  EXPECT_EQ(
      view.Interfaces,
      (std::vector<InterfaceDNS>{
          winIface("Wi-Fi", 7, {"8.8.8.8", "1.1.1.1", "192.168.1.1", "2001:4860:4860::8888"}, true),
          winIface("Ethernet", 12, {"192.168.1.1", "fe80::1"}, false)}));
  EXPECT_EQ(view.Defaults,
            (Strings{"8.8.8.8", "1.1.1.1", "192.168.1.1", "2001:4860:4860::8888", "fe80::1"}));
}

// Reports whose lists are shaped differently: one adapter with no DNS entries still yields an
// interface, with no servers and not static.
TEST(WinDNS, ReportShapes) {
  auto single = parseWinDNSState(winOutput("ps-single.txt"));
  ASSERT_TRUE(single) << single.error().message();
  ASSERT_EQ(single->adapters.size(), 1u);
  EXPECT_EQ(single->adapters[0].InterfaceIndex, 5);
  EXPECT_TRUE(single->entries.empty());
  EXPECT_EQ(winDNSFromState(single->adapters, single->entries).Interfaces,
            (std::vector<InterfaceDNS>{winIface("Ethernet", 5, {}, false)}));

  auto nulls = parseWinDNSState(winOutput("ps-null-index.txt"));
  ASSERT_TRUE(nulls) << nulls.error().message();
  // A null index decodes to 0, as flexInt maps null to 0, rather than failing the report.
  EXPECT_EQ(nulls->adapters[0].InterfaceIndex, 0);
  EXPECT_EQ(nulls->entries[0].InterfaceIndex, 0);
  EXPECT_TRUE(nulls->entries[0].ServerAddresses.empty());

  auto word = parseWinDNSState(winOutput("ps-word-index.txt"));
  // A word where an index belongs fails the whole report, and the message nests the integer error
  // under the PowerShell JSON prefix.
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message(),
            "sysnet: PowerShell JSON: sysnet: \"twelve\" is not an integer");
}

TEST(WinDNS, PowerShellOutputFaults) {
  struct Case {
    std::string output;
    std::string err;
  };
  // Output without JSON is quoted in the error, cut to its first 200 characters plus an ellipsis,
  // so this 250-character line shows 200.
  const std::string longLine(250, 'x');
  // Line breaks, CRLF included, are folded to " | " with surrounding spaces trimmed; decode errors
  // name the field or array index where they stopped, and offsets count from the opening brace, so
  // "{\"adapters\": [" ends at offset 14.
  std::vector<Case> cases = {
      {"", "sysnet: no JSON in PowerShell output \"\""},
      {"WARNING: one\r\n  two\n", "sysnet: no JSON in PowerShell output \"WARNING: one | two\""},
      {longLine, "sysnet: no JSON in PowerShell output \"" + std::string(200, 'x') + "…\""},
      {"noise {\"adapters\": [",
       "sysnet: PowerShell JSON: adapters: the text ends too soon at offset 14"},
      {"{\"adapters\":{\"Name\":5}}",
       "sysnet: PowerShell JSON: Name: expected a string, got a number"},
      {"{\"dns\":[{\"ServerAddresses\":[1]}]}",
       "sysnet: PowerShell JSON: [0]: expected a string, got a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 40));
    auto got = parseWinDNSState(c.output);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // A byte-order mark alone is not JSON; what follows the value is not read.
  EXPECT_FALSE(parseWinDNSState("\xEF\xBB\xBF"));
  // After the mark the first complete value is decoded and anything after it is ignored, so the
  // stray bracket causes no error.
  auto trailing = parseWinDNSState("\xEF\xBB\xBF{} ] not JSON");
  ASSERT_TRUE(trailing);
  EXPECT_TRUE(trailing->adapters.empty());
}

TEST(WinDNS, FlexibleValues) {
  struct IntCase {
    std::string raw;
    std::optional<int64_t> want;
  };
  // Plain and quoted integers are accepted, null and empty give 0, and fractions, booleans and
  // words are rejected with the raw text in the message.
  for (const auto& c : std::vector<IntCase>{{"12", 12},
                                            {"\"12\"", 12},
                                            {"null", 0},
                                            {"", 0},
                                            {"-3", -3},
                                            {"\"twelve\"", std::nullopt},
                                            {"1.5", std::nullopt},
                                            {"true", std::nullopt}}) {
    SCOPED_TRACE(c.raw);
    auto got = flexInt(c.raw);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "sysnet: " + c.raw + " is not an integer");
    }
  }
  struct FamilyCase {
    std::string raw;
    int want;
  };
  // The numeric codes 2 and 23, and the family names in any letter case, map to 4 and 6; null and
  // any other name give 0.
  for (const auto& c : std::vector<FamilyCase>{{"2", 4},
                                               {"\"IPv4\"", 4},
                                               {"\"InterNetwork\"", 4},
                                               {"23", 6},
                                               {"\"ipv6\"", 6},
                                               {"\"INTERNETWORKV6\"", 6},
                                               {"\"23\"", 6},
                                               {"null", 0},
                                               {"\"AppleTalk\"", 0}}) {
    EXPECT_EQ(addrFamily(c.raw), c.want) << c.raw;
  }
  // flexStrings accepts null (empty), one text (one element) or an array of texts, and rejects an
  // object.
  EXPECT_EQ(*flexStrings(" null "), Strings{});
  EXPECT_EQ(*flexStrings("\"1.1.1.1\""), Strings{"1.1.1.1"});
  EXPECT_EQ(*flexStrings("[\"1.1.1.1\",\"::1\"]"), (Strings{"1.1.1.1", "::1"}));
  EXPECT_FALSE(flexStrings("{}"));
  // oneOrMany returns the raw, trimmed JSON text of each element, treating a lone object as a list
  // of one and null as empty.
  EXPECT_EQ(*oneOrMany("null"), Strings{});
  EXPECT_EQ(*oneOrMany(" {\"a\":1} "), Strings{"{\"a\":1}"});
  EXPECT_EQ(*oneOrMany("[{\"a\":1}, {\"b\":[2]}]"), (Strings{"{\"a\":1}", "{\"b\":[2]}"}));
  // Commas, spaces and semicolons all separate servers; empty pieces and words that are not
  // addresses, such as "x", are dropped.
  EXPECT_EQ(splitServerList("8.8.8.8,1.1.1.1 9.9.9.9;;x ::1"),
            (Strings{"8.8.8.8", "1.1.1.1", "9.9.9.9", "::1"}));
  EXPECT_TRUE(splitServerList(",").empty());
}

TEST(WinDNS, StaticTexts) {
  struct Case {
    std::string v4, v6;
    bool isStatic;
  };
  // An adapter is static only when its static IPv4 or IPv6 text still holds an address after
  // splitting; separators alone or a non-address give false.
  for (const auto& c : std::vector<Case>{{"8.8.8.8,1.1.1.1", "", true},
                                         {"8.8.8.8 1.1.1.1", "", true},
                                         {"8.8.8.8;1.1.1.1", "", true},
                                         {"", "2001:db8::53", true},
                                         {"", "", false},
                                         {" , ", "not-an-address", false}}) {
    winDNSAdapter a;
    a.Name = "Ethernet";
    // Status "UP" keeps the adapter in the view, since a disconnected one is left out.
    a.Status = "UP";
    a.StaticIPv4 = c.v4;
    a.StaticIPv6 = c.v6;
    EXPECT_EQ(winDNSFromState({a}, {}).Interfaces.at(0).Static, c.isStatic) << c.v4 << c.v6;
  }
}

TEST(WinDNS, NetshListing) {
  // netsh listings name interfaces but give no index, so every expected index is 0.
  auto v4 = parseNetshDNSServers(winOutput("netsh-dnsservers-ipv4.txt"));
  // The DHCP key gives a non-static interface and its continuation lines add servers, up
  // to the next key; the second DNS key of Wi-Fi is ignored; "None" leaves no servers.
  EXPECT_EQ(
      v4, (std::vector<InterfaceDNS>{winIface("Ethernet", 0, {"192.168.1.1", "192.168.1.2"}, false),
                                     winIface("Wi-Fi", 0, {"8.8.8.8", "1.1.1.1"}, true),
                                     winIface("Loopback Pseudo-Interface 1", 0, {}, false)}));
  // The IPv6 listing yields its own entries; the two families are not merged by interface name.
  auto v6 = parseNetshDNSServers(winOutput("netsh-dnsservers-ipv6.txt"));
  EXPECT_EQ(v6,
            (std::vector<InterfaceDNS>{
                winIface("Ethernet", 0,
                         {"fec0:0:0:ffff::1%1", "fec0:0:0:ffff::2%1", "fec0:0:0:ffff::3%1"}, false),
                winIface("Wi-Fi", 0, {"2001:4860:4860::8888"}, true)}));
  // Indented lines before any interface, a header without a quoted name, and a blank line
  // that ends the continuation.
  EXPECT_EQ(parseNetshDNSServers("    DNS Servers: 1.1.1.1\n"
                                 "Configuration for interface \"LAN\"\n"
                                 "    Statically Configured DNS Servers: 9.9.9.9\n"
                                 "\n"
                                 "        8.8.4.4\n"
                                 "Some other header\n"
                                 "        8.8.8.8\n"),
            (std::vector<InterfaceDNS>{winIface("LAN", 0, {"9.9.9.9"}, true)}));
}

class WinDNSTest : public ::testing::Test {
 protected:
  testing::FakeReply& powershell(const std::string& script) {
    // Every PowerShell call runs with -NoProfile -NonInteractive and the whole script as the
    // single argument after -Command.
    return fake.script().expect({kPowerShell, "-NoProfile", "-NonInteractive", "-Command", script});
  }
  testing::FakeReply& netsh(Strings args) {
    Strings argv{kNetsh};
    argv.insert(argv.end(), args.begin(), args.end());
    return fake.script().expect(argv);
  }

  testing::FakeHost fake{"windows"};
  base::Call call = base::Call::background();
};

TEST_F(WinDNSTest, ReadScriptAndFallback) {
  // The read script is fixed text, so it is compared byte for byte against the golden file.
  EXPECT_EQ(winReadDNSScript(), winGolden("read-script.ps1"));

  powershell(winGolden("read-script.ps1")).out(winOutput("ps-report.txt"));
  auto dns = GetSystemDNS(fake.host(), call);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Interfaces.size(), 2u);

  // A report that does not decode: both netsh listings, appended in family order.
  powershell(winGolden("read-script.ps1")).out(winOutput("ps-word-index.txt"));
  // The IPv4 listing is expected before the IPv6 one, and its entries come first in the result.
  netsh({"interface", "ipv4", "show", "dnsservers"}).out(winOutput("netsh-dnsservers-ipv4.txt"));
  netsh({"interface", "ipv6", "show", "dnsservers"}).out(winOutput("netsh-dnsservers-ipv6.txt"));
  dns = GetSystemDNS(fake.host(), call);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Backend, "windows-dns");
  // Three IPv4 entries plus two IPv6 entries give five interfaces.
  EXPECT_EQ(dns->Interfaces.size(), 5u);
  EXPECT_EQ(dns->Defaults,
            (Strings{"192.168.1.1", "192.168.1.2", "8.8.8.8", "1.1.1.1", "fec0:0:0:ffff::1%1",
                     "fec0:0:0:ffff::2%1", "fec0:0:0:ffff::3%1", "2001:4860:4860::8888"}));

  // One listing failing is passed over.
  powershell(winGolden("read-script.ps1")).exit(1).err("Get-NetAdapter : not recognized");
  // A failing IPv4 listing is skipped, leaving the two IPv6 interfaces.
  netsh({"interface", "ipv4", "show", "dnsservers"}).exit(1);
  netsh({"interface", "ipv6", "show", "dnsservers"}).out(winOutput("netsh-dnsservers-ipv6.txt"));
  dns = GetSystemDNS(fake.host(), call);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->Interfaces.size(), 2u);

  // Both failing: the read script's error.
  powershell(winGolden("read-script.ps1")).out("WARNING: nothing\n");
  netsh({"interface", "ipv4", "show", "dnsservers"}).exit(1);
  netsh({"interface", "ipv6", "show", "dnsservers"}).exit(1);
  dns = GetSystemDNS(fake.host(), call);
  ASSERT_FALSE(dns);
  // When both listings also fail, the reported error is the read script's, not netsh's.
  EXPECT_EQ(dns.error().message(), "sysnet: no JSON in PowerShell output \"WARNING: nothing\"");
  EXPECT_TRUE(fake.script().pending().empty());
}

// Three ways an interface can be recorded: a braced upper-case GUID, a GUID without braces in
// lower case, and no GUID at all.
const std::vector<winDNSIface> kThreeIfaces = {
    {12,
     "Ethernet",
     "{4D36E972-E325-11CE-BFC1-08002BE10318}",
     {"8.8.8.8", "1.1.1.1"},
     {"2001:4860:4860::8888"}},
    {7, "Wi-Fi", "4d36e972-e325-11ce-bfc1-08002be10319", {"9.9.9.9"}, {}},
    {3, "vEthernet", "", {}, {}},
};

TEST(WinDNS, RestoreScript) {
  EXPECT_EQ(winRestoreDNSScript(kThreeIfaces), winGolden("restore-script.ps1"));
  // A recorded server is a quoted text, whatever it holds.
  std::string script = winRestoreDNSScript({{1, "x", "", {"1.1.1.1'); Remove-Item C:\\ #"}, {}}});
  EXPECT_NE(script.find("@('1.1.1.1''); Remove-Item C:\\ #')"), std::string::npos) << script;
}

TEST(WinDNS, Quoting) {
  struct Case {
    std::string in, want;
  };
  // Each single quote is doubled, the typographic single quotes among them, while a typographic
  // double quote, $ and backtick stay as they are, because PowerShell expands nothing in
  // single-quoted text.
  for (const auto& c : std::vector<Case>{{"", "''"},
                                         {"plain", "'plain'"},
                                         {"it's", "'it''s'"},
                                         {"it\u2019s", "'it\u2019\u2019s'"},
                                         {"\u2018\u201B\u201C", "'\u2018\u2018\u201B\u201B\u201C'"},
                                         {"$x `n \"q\"", "'$x `n \"q\"'"}}) {
    EXPECT_EQ(psQuote(c.in), c.want) << c.in;
  }
  // Elements are quoted one by one and joined with commas inside @( ); an empty list gives @().
  EXPECT_EQ(psArray({"a", "b'c"}), "@('a','b''c')");
  EXPECT_EQ(psArray({}), "@()");
}

TEST_F(WinDNSTest, RestoreRunsScriptThenFlush) {
  // An empty recorded list succeeds without running any command, not even the flush.
  EXPECT_TRUE(winRestoreDNS(fake.host(), call, {}));
  EXPECT_TRUE(fake.script().calls().empty());

  powershell(winGolden("restore-script.ps1"));
  fake.script().expect({kIpconfig, "/flushdns"});
  EXPECT_TRUE(winRestoreDNS(fake.host(), call, kThreeIfaces));

  // Both failing: both errors, the script's first; the flush runs regardless.
  powershell(winGolden("restore-script.ps1"))
      .exit(1)
      .err("{4D36E972-E325-11CE-BFC1-08002BE10318}: Access denied; 7: No such interface");
  // The flush's failure text comes from its standard output, and it must still appear in the
  // error.
  fake.script().expect({kIpconfig, "/flushdns"}).exit(1).out("Could not flush the DNS cache");
  auto st = winRestoreDNS(fake.host(), call, kThreeIfaces);
  ASSERT_FALSE(st);
  const std::string text = st.error().message();
  size_t script = text.find("7: No such interface");
  size_t flush = text.find("Could not flush");
  EXPECT_NE(script, std::string::npos) << text;
  EXPECT_NE(flush, std::string::npos) << text;
  // The script's error comes before the flush's in the combined message.
  EXPECT_LT(script, flush);
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST(WinDNS, MergeKeepsTheOlderInterface) {
  winDNSIface oldEth{12, "Ethernet", "{ABCDEF01-0000-0000-0000-000000000001}", {"1.1.1.1"}, {}};
  winDNSIface newEth{13, "Ethernet 2", "{abcdef01-0000-0000-0000-000000000001}", {}, {}};
  winDNSIface newWifi{7, "Wi-Fi", "{ABCDEF01-0000-0000-0000-000000000002}", {}, {}};
  winDNSIface oldBare{3, "a", "", {}, {}};
  winDNSIface newBare{4, "b", "", {"9.9.9.9"}, {}};
  // Interfaces are keyed by GUID in any letter case; the older Ethernet stays despite its newer
  // index and name, and the unmatched Wi-Fi is appended.
  EXPECT_EQ(mergeWinDNS({oldEth}, {newEth, newWifi}), (std::vector<winDNSIface>{oldEth, newWifi}));
  // Interfaces without a GUID share one key.
  EXPECT_EQ(mergeWinDNS({oldBare}, {newBare}), std::vector<winDNSIface>{oldBare});
  EXPECT_EQ(mergeWinDNS({oldEth}, {newBare}), (std::vector<winDNSIface>{oldEth, newBare}));
}

// A journal left by an earlier run with a WinHTTP and a Windows DNS record: RestoreAll puts
// both back, the most recent first, and a later record of DNS merges into the older one.
TEST_F(WinDNSTest, JournalRestoresHandWrittenRecords) {
  // The journal file is written by hand with owner-only permissions, as an earlier run would have
  // left it.
  testing::TempDir dir;
  const std::string path = dir.write("journal.json", R"({
  "version": 1,
  "records": [
    {
      "kind": "winhttp-proxy",
      "snapshot": {
        "kind": "winhttp-proxy",
        "os": "windows",
        "backend": "netsh",
        "taken": "2023-11-14T22:13:20Z",
        "state": {"direct": false, "server": "proxy.corp:3128", "bypass": "<local>"}
      },
      "recorded": "2023-11-14T22:13:20Z"
    },
    {
      "kind": "system-dns",
      "snapshot": {
        "kind": "system-dns",
        "os": "windows",
        "backend": "windows-dns",
        "taken": "2023-11-14T22:13:21Z",
        "state": {"interfaces": [
          {"index": 3, "alias": "vEthernet"},
          {"index": 12, "alias": "Ethernet", "guid": "{4D36E972-E325-11CE-BFC1-08002BE10318}",
           "staticV4": ["8.8.8.8", "1.1.1.1"], "staticV6": ["2001:4860:4860::8888"]}
        ]}
      },
      "recorded": "2023-11-14T22:13:21Z"
    }
  ]
}
)",
                                     0600);
  auto j = Journal::NewJournal(path, std::make_shared<const Host>(fake.host()));
  // The hand-written records must load without error before any protection or restore is tried.
  ASSERT_FALSE(j->LoadError());

  // A later capture of the same kind and backend: its Ethernet (same GUID, other case) is
  // dropped, its Wi-Fi appended.
  winDNSState later{{{14, "Ethernet", "{4d36e972-e325-11ce-bfc1-08002be10318}", {}, {}},
                     {7, "Wi-Fi", "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}", {"9.9.9.9"}, {}}}};
  // A system-dns record already exists, so this capture merges into it instead of adding a third
  // record; the apply step does nothing and succeeds.
  ASSERT_TRUE(j->protect(
      call, kSystemDNSKind,
      [&] { return fake.host().newSnapshot(kSystemDNSKind, kWinDNSBackend, later); },
      [](const Snapshot&) { return base::ok(); }));
  auto recs = j->current();
  ASSERT_EQ(recs.size(), 2u);
  winDNSState merged;
  // Records keep their order, so the DNS record is still the second.
  ASSERT_TRUE(decodeState(merged, recs[1].Snapshot));
  ASSERT_EQ(merged.Interfaces.size(), 3u);
  // The older Ethernet entry, index 12, survives; the later one with index 14 and the same GUID is
  // dropped.
  EXPECT_EQ(merged.Interfaces[1].Index, 12);
  EXPECT_EQ(merged.Interfaces[2].Alias, "Wi-Fi");

  std::vector<winDNSIface> restored = merged.Interfaces;
  // The expected script is built from the merged state, which therefore must match what RestoreAll
  // restores.
  powershell(winRestoreDNSScript(restored));
  fake.script().expect({kIpconfig, "/flushdns"});
  // The WinHTTP proxy is restored after DNS, because the DNS record is the more recent one.
  netsh({"winhttp", "set", "proxy", "proxy-server=proxy.corp:3128", "bypass-list=<local>"});
  ASSERT_TRUE(j->RestoreAll(call));
  EXPECT_TRUE(fake.script().pending().empty());
  // Every restored record is removed, leaving the journal empty.
  EXPECT_TRUE(j->current().empty());
  // The script selects the first interface by index, the others by GUID.
  const std::string script = fake.script().calls().at(0).at(4);
  // The vEthernet entry has no GUID, so it can only be selected by its index.
  EXPECT_NE(script.find("try { $i=3; "), std::string::npos);
  EXPECT_NE(script.find("$i=$idx['{4D36E972-E325-11CE-BFC1-08002BE10318}']"), std::string::npos);
  EXPECT_NE(script.find("$i=$idx['{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}']"), std::string::npos);
}

}  // namespace
}  // namespace orvo::internal::sysnet
