// The Proxifier export: the platform names, the plan (ids, groups as chains, rules), the
// byte-exact layout against hand-written files under testdata/ppx_export, the round trip
// through the Proxifier import, and xmllint's view of every file written.
#include "proxy/importer/ppx_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "proxy/importer/ppx.hpp"
#include "support/model_builders.hpp"
#include "support/peers.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::importer {
namespace {

// On a read failure this fails the current test and returns an empty string, so the caller's
// comparison then fails too.
std::string exportTestdata(const std::string& rel) {
  auto r = base::readFile((testing::sourceDir() / "tests/proxy/importer/testdata" / rel).string());
  EXPECT_TRUE(r) << rel;
  return r.value_or("");
}

// A rule without an id.
model::Rule mkRule(std::string name, std::string type, std::string ref = "") {
  return testing::ruleRecord("", std::move(name), std::move(type), std::move(ref));
}

// Proxies, Groups and Rules are set to empty lists rather than left unset; the empty-*.ppx golden
// files are written from this profile.
model::Profile ppxEmptyProfile() {
  model::Profile p;
  p.Proxies.emplace();
  p.Groups.emplace();
  p.Rules.emplace();
  return p;
}

// The profile behind full-{windows,macos}.ppx.
model::Profile ppxFullProfile() {
  // Expected Proxifier ids: p1 becomes 100, p2 101, "7" is kept, p4 becomes 102 and chain g1 103,
  // as ImportReadsBackWhatProxifierCarries checks. The SSH proxy gets no id.
  model::Profile p = ppxEmptyProfile();
  model::Proxy office = testing::proxyRecord("p1", "http", "192.0.2.10", 8080);
  office.Label = "Office";
  model::Proxy secure = testing::proxyRecord("p2", "https", "proxy.example.com", 443);
  secure.Username = "alice";
  // The password holds &, <, ' and ", so escaping is exercised; the import must read the same text
  // back.
  secure.Password = "pw&<'\"";
  model::Proxy s4 = testing::proxyRecord("7", "socks4", "192.0.2.11", 1080);
  s4.UserID = "bob";
  model::Proxy s5 = testing::proxyRecord("p4", "socks5", "2001:db8::1", 1080);
  // The note carries the options bitmask that the export writes to <Options>; the import brings
  // the note back unchanged.
  s5.Notes = "from the old profile. Proxifier proxy options bitmask: 16.";
  p.Proxies = {office, secure, s4, s5, testing::proxyRecord("s1", "ssh", "192.0.2.12", 22)};
  p.Groups = {testing::groupRecord("g1", "Two hops", "chain", {{"p4", true}, {"p1", true}}),
              testing::groupRecord("g2", "Backup", "failover", {{"p2", true}, {"p4", false}})};
  model::Rule web = mkRule("Web", "proxy", "g1");
  // "+.example.com" is exported as "example.com; *.example.com", which is how the import reads it
  // back.
  web.Hosts = "+.example.com; 10.0.0.0/8";
  web.Ports = "443";
  model::Rule apps = mkRule("Apps & \"more\"", "proxy", "p2");
  apps.Apps = "chrome.exe";
  apps.Enabled = false;
  model::Rule def = mkRule("Everything else", "proxy", "7");
  def.Default = true;
  p.Rules = {web, apps, def};
  p.DNS.Mode = "remote";
  p.DNS.List = "localhost; *.local; %LAN%";
  // A server list of only "system" draws no DNS-server warning, unlike the explicit servers in
  // "DNS servers and the kill switch".
  p.DNS.Servers = std::vector<std::string>{"system"};
  p.Options.HandleDirect = true;
  p.Options.LoopDetection = true;
  p.Options.BlockQUIC = true;
  // The excluded hosts become a Direct rule at the top. That is why the import reads back four
  // rules, with Web at index 1.
  p.Options.ExcludeHosts = "192.168.1.1";
  return p;
}

TEST(PPXExport, Platforms) {
  // Names are matched after trimming spaces and without regard to case, and several aliases map to
  // each of the two platform names.
  const std::pair<std::string_view, std::string_view> ok[] = {
      {" macOS ", "MacOSX"}, {"OSX", "MacOSX"},  {"darwin", "MacOSX"},  {"mac", "MacOSX"},
      {"MacOSX", "MacOSX"},  {"Win", "Windows"}, {"windows", "Windows"}};
  for (const auto& [in, want] : ok) EXPECT_EQ(ppxExportPlatform(in).value_or("?"), want) << in;
  // Unknown names reach ExportPPX, and its error quotes the input as given, including the spaces
  // of " x ".
  for (std::string_view bad : {"linux", "", " x "}) {
    ExportResult r = ExportPPX(bad, ppxEmptyProfile());
    ASSERT_TRUE(r.Err) << bad;
    EXPECT_EQ(r.Err->message(),
              fmt::format("ppx: unknown platform \"{}\" (use Windows or MacOSX)", bad));
  }
}

// The output must equal the golden file byte for byte. Warnings are compared as whole vectors, so
// their order is fixed too, and it differs between the platforms.
TEST(PPXExport, GoldenFiles) {
  const struct {
    const char* file;
    std::string platform;
    model::Profile profile;
    std::vector<std::string> warnings;
  } cases[] = {
      {"empty-windows.ppx", "Windows", ppxEmptyProfile(), {}},
      {"empty-macos.ppx", "MacOSX", ppxEmptyProfile(), {}},
      {"full-windows.ppx",
       "Windows",
       ppxFullProfile(),
       {"proxy 192.0.2.12:22 was not exported: Proxifier has no SSH tunnels",
        "the excluded hosts were exported as a Direct rule at the top",
        "name resolution list: %LAN% was left out (Proxifier's list holds host names only)",
        "Proxifier's type names for redundancy and load-balancing chains are not documented; if "
        "Proxifier shows chain \"Backup\" as a simple chain, set its type there",
        "the exported file contains 1 password(s) in plain text (password encryption is "
        "disabled); keep it private, and turn encryption on in Proxifier after importing"}},
      {"full-macos.ppx",
       "MacOSX",
       ppxFullProfile(),
       {"proxy 192.0.2.12:22 was not exported: Proxifier has no SSH tunnels",
        "group \"Backup\": Proxifier for Mac has simple chains only, so it was exported as a "
        "chain through its first member, proxy.example.com:443",
        "the excluded hosts were exported as a Direct rule at the top",
        "name resolution list: %LAN% was left out (Proxifier's list holds host names only)",
        "proxy labels were not exported (Proxifier for Mac has no labels)",
        "the exported file contains 1 password(s) in plain text (password encryption is "
        "disabled); keep it private, and turn encryption on in Proxifier after importing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ExportResult r = ExportPPX(c.platform, c.profile);
    ASSERT_FALSE(r.Err) << r.Err->message();
    EXPECT_EQ(r.Data, exportTestdata(std::string("ppx_export/") + c.file));
    EXPECT_EQ(r.Warnings, c.warnings);
  }
}

// The whole warning must match exactly; a substring is not enough.
bool hasText(const std::vector<std::string>& ws, std::string_view w) {
  return std::find(ws.begin(), ws.end(), w) != ws.end();
}

// Formats the warnings for failure messages, one per indented line.
std::string joinedWarnings(const std::vector<std::string>& ws) {
  std::string out;
  for (const auto& w : ws) out += "\n  " + w;
  return out;
}

// warnings and contains are only checked for presence, so a case may produce warnings it does not
// list.
struct exportCase {
  const char* what;
  std::string platform;
  std::function<void(model::Profile&)> build;
  std::vector<std::string> warnings;    // each among the warnings
  std::vector<std::string> contains;    // each in the written file
  std::vector<std::string> lacks = {};  // none in the written file
  std::vector<std::string> silent = {};  // no warning contains any
};

TEST(PPXExport, PlanAndLayout) {
  const exportCase cases[] = {
      {"ids 100, 101, 102",
       "Windows",
       [](model::Profile& p) {
         // Proxies are numbered from 100, and the chain gets the next number after the proxies,
         // 102.
         p.Proxies = {testing::proxyRecord("p1", "socks5", "a", 1),
                      testing::proxyRecord("p2", "socks5", "b", 2)};
         p.Groups = {testing::groupRecord("g1", "G", "chain", {{"p1", true}})};
       },
       {},
       {"<Proxy id=\"100\" type=\"SOCKS5\">", "<Proxy id=\"101\" type=\"SOCKS5\">",
        "<Chain id=\"102\" type=\"simple\">"}},
      {"canonical ids kept, the rest numbered after the largest",
       "Windows",
       [](model::Profile& p) {
         // Only plain decimal ids are kept, and "0" counts. Forms with leading zeros, signs or
         // spaces, and "x", are renumbered, so lacks checks that none of them appears as an id.
         for (const char* id :
              {"7", "0", "1073741824", "007", "+7", "-3", " 7", "1073741825", "250", "x"}) {
           p.Proxies->push_back(testing::proxyRecord(id, "socks5", "h", 1));
         }
       },
       {},
       {"<Proxy id=\"7\" ", "<Proxy id=\"0\" ", "<Proxy id=\"1073741824\" ",
        "<Proxy id=\"1073741825\" "},  // 1073741824 is the largest kept: numbering goes on from it
       {"id=\"007\"", "id=\"+7\"", "id=\"-3\"", "id=\" 7\""}},
      {"numbering starts after a kept 250",
       "Windows",
       [](model::Profile& p) {
         // A kept id of 250 is above 100, so numbering starts at 251 instead of 100.
         p.Proxies = {testing::proxyRecord("250", "socks5", "h", 1),
                      testing::proxyRecord("a", "socks5", "h", 2)};
       },
       {},
       {"<Proxy id=\"250\" ", "<Proxy id=\"251\" "}},
      {"a proxy id used twice",
       "Windows",
       [](model::Profile& p) {
         // The first proxy with a repeated id is exported as 100 and the second is dropped. A rule
         // naming p1 therefore points at 100, and the host "second" appears nowhere in the file.
         p.Proxies = {testing::proxyRecord("p1", "socks5", "first", 1),
                      testing::proxyRecord("p1", "socks5", "second", 2)};
         p.Rules = {mkRule("R", "proxy", "p1")};
       },
       {"proxy second:2 was not exported: its id \"p1\" is used twice"},
       {"<Address>first</Address>", "<Action type=\"Proxy\">100</Action>"},
       {"second"}},
      {"a group with a proxy's id",
       "Windows",
       [](model::Profile& p) {
         // The group is dropped because the proxy holds its id first, so the rule's "x" resolves
         // to proxy 100 and the chain list is empty.
         p.Proxies = {testing::proxyRecord("x", "socks5", "h", 1)};
         p.Groups = {testing::groupRecord("x", "Dup", "chain", {{"x", true}})};
         p.Rules = {mkRule("R", "proxy", "x")};
       },
       {"group \"Dup\" was not exported: its id \"x\" is used twice"},
       {"<Action type=\"Proxy\">100</Action>", "<ChainList />"}},
      {"disabled members and an inlined simple chain",
       "Windows",
       [](model::Profile& p) {
         p.Proxies = {testing::proxyRecord("a", "socks5", "h", 1),
                      testing::proxyRecord("b", "socks5", "h", 2),
                      testing::proxyRecord("c", "socks5", "h", 3)};
         // A simple chain inside a chain is inlined in place: Out lists a and b from inner, then
         // c. Each inlined proxy is enabled only if both the outer member and the inner member
         // are. Out has inner disabled, so all three proxies are disabled; Out2 has inner enabled,
         // so a is enabled and b is not.
         p.Groups = {
             testing::groupRecord("inner", "In", "chain", {{"a", true}, {"b", false}}),
             testing::groupRecord("outer", "Out", "chain", {{"inner", false}, {"c", false}}),
             testing::groupRecord("outer2", "Out2", "chain", {{"inner", true}})};
       },
       {},
       {"<Name>Out</Name>\n\t\t\t<Proxy enabled=\"false\">100</Proxy>\n\t\t\t<Proxy "
        "enabled=\"false\">101</Proxy>\n\t\t\t<Proxy enabled=\"false\">102</Proxy>",
        "<Name>Out2</Name>\n\t\t\t<Proxy enabled=\"true\">100</Proxy>\n\t\t\t<Proxy "
        "enabled=\"false\">101</Proxy>\n"}},
      {"an empty chain blocks its rule",
       "Windows",
       [](model::Profile& p) {
         // The empty chain is not exported, and the rule that used it becomes a Block rule.
         p.Groups = {testing::groupRecord("g", "Empty", "chain", {})};
         p.Rules = {mkRule("R", "proxy", "g")};
       },
       {"group \"Empty\" was not exported: it has no members (Proxifier would connect directly)",
        "rule \"R\" uses group \"Empty\", which cannot be exported; it blocks instead"},
       {"<Action type=\"Block\" />"}},
      {"a chain that holds itself",
       "Windows",
       [](model::Profile& p) {
         // A chain listing itself is dropped with a warning, and nothing particular is expected in
         // the file.
         p.Groups = {testing::groupRecord("g", "Self", "chain", {{"g", true}})};
       },
       {"group \"Self\" was not exported: its member group \"Self\" cannot be exported (it "
        "contains itself)"},
       {}},
      {"failover on macOS through its first usable member",
       "MacOSX",
       [](model::Profile& p) {
         // The SSH proxy is not exported and takes no id, so k becomes 100 and the chain 101. The
         // chain runs through k, the first member that can be exported. The macOS layout indents
         // with spaces; Windows uses tabs.
         p.Proxies = {testing::proxyRecord("s", "ssh", "h", 22),
                      testing::proxyRecord("k", "socks5", "k", 1080)};
         p.Groups = {testing::groupRecord("f", "F", "failover", {{"s", true}, {"k", true}})};
       },
       {"group \"F\": Proxifier for Mac has simple chains only, so it was exported as a chain "
        "through its first member, k:1080"},
       {"<Chain id=\"101\" type=\"simple\">\n            <Name>F</Name>\n            <Proxy "
        "enabled=\"true\">100</Proxy>\n        </Chain>"}},
      {"failover on Windows without its SSH member",
       "Windows",
       [](model::Profile& p) {
         // On Windows the failover group keeps its kind as a "redundancy" chain, and only the SSH
         // member is left out.
         p.Proxies = {testing::proxyRecord("s", "ssh", "h", 22),
                      testing::proxyRecord("k", "socks5", "k", 1080)};
         p.Groups = {testing::groupRecord("f", "F", "failover", {{"s", true}, {"k", true}})};
       },
       {"group \"F\": member h:22 was left out (Proxifier has no SSH tunnels)"},
       {"<Chain id=\"101\" type=\"redundancy\">\n\t\t\t<Name>F</Name>\n\t\t\t<Proxy "
        "enabled=\"true\">100</Proxy>\n\t\t</Chain>"}},
      {"load balancing health checks on Windows",
       "Windows",
       [](model::Profile& p) {
         // A group that only sets Strategy to "random" draws no warning (see silent), while one
         // with an Interval of 300 does.
         p.Proxies = {testing::proxyRecord("k", "socks5", "k", 1080)};
         model::Group plain = testing::groupRecord("l1", "Plain", "loadbalance", {{"k", true}});
         plain.Strategy = "random";
         model::Group timed = testing::groupRecord("l2", "Timed", "loadbalance", {{"k", true}});
         timed.Interval = 300;
         p.Groups = {plain, timed};
       },
       {"group \"Timed\": its health-check, timeout and strategy settings were not exported (set "
        "them in Proxifier)"},
       {"type=\"load-balancing\""},
       {},
       {"\"Plain\": its health-check"}},
      {"load balancing health checks on macOS",
       "MacOSX",
       [](model::Profile& p) {
         // On macOS the load-balancing group becomes a simple chain, and no warning mentions
         // health checks at all.
         p.Proxies = {testing::proxyRecord("k", "socks5", "k", 1080)};
         model::Group timed = testing::groupRecord("l2", "Timed", "loadbalance", {{"k", true}});
         timed.Interval = 300;
         p.Groups = {timed};
       },
       {},
       {"<Chain id=\"101\" type=\"simple\">"},
       {},
       {"health-check"}},
      {"a select group with only disabled members",
       "Windows",
       [](model::Profile& p) {
         // A select group whose members are all disabled is not exported.
         p.Proxies = {testing::proxyRecord("k", "socks5", "k", 1080)};
         p.Groups = {testing::groupRecord("s", "Sel", "select", {{"k", false}})};
       },
       {"group \"Sel\" was not exported: it has no enabled member"},
       {}},
      {"Wi-Fi, UDP and TCP rules",
       "Windows",
       [](model::Profile& p) {
         // The Wi-Fi rule and the UDP-only rule are dropped. The TCP-only rule is kept, minus its
         // network condition.
         model::Rule wifi = mkRule("Wifi", "direct");
         wifi.SSIDs = "home";
         model::Rule udp = mkRule("Udp", "direct");
         udp.Network = "udp";
         model::Rule tcp = mkRule("Tcp", "direct");
         tcp.Network = "tcp";
         p.Rules = {wifi, udp, tcp};
       },
       {"rule \"Wifi\" was not exported: Proxifier cannot limit a rule to Wi-Fi networks",
        "rule \"Udp\" was not exported: it matches UDP only, and Proxifier proxies TCP only",
        "rule \"Tcp\": the TCP-only condition was dropped (Proxifier proxies TCP only anyway)"},
       {"<Name>Tcp</Name>"},
       {"<Name>Wifi", "<Name>Udp"}},
      {"a rule of one regular expression; a rule without hosts",
       "Windows",
       [](model::Profile& p) {
         // Dropping the rule's only host, a regular expression, leaves nothing, so the rule is not
         // exported. A rule that never had hosts ("Bare") is still exported, with an empty target
         // list.
         model::Rule re = mkRule("Re", "direct");
         re.Hosts = "/^a+\\.example$/";
         p.Rules = {re, mkRule("Bare", "block")};
       },
       {"rule \"Re\": the regular expression /^a+\\.example$/ was left out (Proxifier has "
        "wildcards only)",
        "rule \"Re\" was not exported: none of its target hosts can be expressed"},
       {"\t\t<Rule enabled=\"true\">\n\t\t\t<Action type=\"Block\" />\n\t\t\t<Name>Bare</Name>"},
       {"<Name>Re</Name>"}},
      {"suffix, keyword and %LAN% on Windows",
       "Windows",
       [](model::Profile& p) {
         // "+.a.example" becomes the domain and its wildcard, "keyword:tube" becomes "*tube*", and
         // %LAN% expands to the IPv4 and IPv6 local blocks, in CIDR form on Windows.
         model::Rule r = mkRule("H", "direct");
         r.Hosts = "+.a.example; keyword:tube; %LAN%";
         p.Rules = {r};
       },
       {},
       {"<Targets>a.example; *.a.example; *tube*; 10.0.0.0/8; 172.16.0.0/12; 192.168.0.0/16; "
        "127.0.0.0/8; 169.254.0.0/16; ::1; fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff; "
        "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff</Targets>"}},
      {"%LAN% on macOS",
       "MacOSX",
       [](model::Profile& p) {
         // On macOS the IPv4 blocks of %LAN% are written as start-end ranges instead of CIDR; the
         // IPv6 parts are the same as on Windows.
         model::Rule r = mkRule("H", "direct");
         r.Hosts = "%LAN%";
         p.Rules = {r};
       },
       {},
       {"<Targets>10.0.0.0-10.255.255.255; 172.16.0.0-172.31.255.255; "
        "192.168.0.0-192.168.255.255; 127.0.0.0-127.255.255.255; 169.254.0.0-169.254.255.255; "
        "::1; fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff; "
        "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff</Targets>"}},
      {"rule sets: copied, not downloaded",
       "Windows",
       [](model::Profile& p) {
         // The set's newline-separated entries are appended after the rule's own hosts.
         // "ads.example", in both, appears only once in the targets, and "+.track.example" expands
         // as in rule hosts.
         model::RuleSet full;
         full.ID = "rs1";
         full.Name = "Ads";
         full.Entries = "ads.example\n+.track.example\n";
         model::RuleSet none;
         none.ID = "rs2";
         none.Name = "Later";
         p.RuleSets = {full, none};
         model::Rule a = mkRule("A", "block");
         a.Hosts = "ads.example; x.example";
         a.RuleSet = "rs1";
         model::Rule b = mkRule("B", "block");
         b.RuleSet = "rs2";
         p.Rules = {a, b};
       },
       {"rule \"A\": the entries of rule set \"Ads\" were copied into the rule (Proxifier has no "
        "rule sets)",
        "rule \"B\": rule set \"Later\" has not been downloaded, so its hosts could not be copied "
        "into the rule",
        "rule \"B\" was not exported: none of its target hosts can be expressed"},
       {"<Targets>ads.example; x.example; track.example; *.track.example</Targets>"},
       {"<Name>B</Name>"}},
      {"the Default rule through an SSH proxy",
       "Windows",
       [](model::Profile& p) {
         // The Default rule through an SSH proxy becomes a Block rule, and it is written under the
         // name "Default", not its own name "D".
         p.Proxies = {testing::proxyRecord("s", "ssh", "h", 22)};
         model::Rule d = mkRule("D", "proxy", "s");
         d.Default = true;
         p.Rules = {d};
       },
       {"the Default rule uses proxy h:22, which cannot be exported (Proxifier has no SSH "
        "tunnels); it blocks instead"},
       {"<Action type=\"Block\" />\n\t\t\t<Name>Default</Name>"}},
      {"excluded applications by user only",
       "Windows",
       [](model::Profile& p) { p.Options.ExcludeApps = "user=bob"; },
       {"the excluded applications: \"user=bob\" was left out (Proxifier cannot match by user)"},
       {},
       {"Excluded applications"}},
      {"escaping in names",
       "Windows",
       [](model::Profile& p) { p.Rules = {mkRule("a&b<c\"d\x01'e", "direct")}; },
       {},
       {"<Name>a&amp;b&lt;c\"d'e</Name>"}},
      {"a socks4 user id without a password; two HTTPS proxies",
       "Windows",
       [](model::Profile& p) {
         // A SOCKS4 proxy exports its UserID as the username with an empty password, even though
         // Password is set. It is not counted in the plain-text password warning (see silent). The
         // file is expected to have HttpProxiesSupport disabled.
         model::Proxy s4 = testing::proxyRecord("a", "socks4", "h", 1);
         s4.UserID = "uid";
         s4.Password = "ignored";
         p.Proxies = {s4, testing::proxyRecord("b", "https", "h", 2),
                      testing::proxyRecord("c", "https", "h", 3)};
       },
       {},
       {"<Username>uid</Username>\n\t\t\t\t<Password />",
        "<HttpProxiesSupport enabled=\"false\" />"},
       {"password(s)"}},
      {"options note 16; none gives 0 on macOS",
       "MacOSX",
       [](model::Profile& p) {
         // The bitmask is read from the note: "16." gives 16, while a non-number and a number too
         // large to hold both give 0.
         model::Proxy a = testing::proxyRecord("a", "socks5", "h", 1);
         a.Notes = "Proxifier proxy options bitmask: 16.";
         model::Proxy b = testing::proxyRecord("b", "socks5", "h", 2);
         b.Notes = "Proxifier proxy options bitmask: x";
         model::Proxy c = testing::proxyRecord("c", "socks5", "h", 3);
         c.Notes = "Proxifier proxy options bitmask: 99999999999999999999999";
         p.Proxies = {a, b, c};
       },
       {},
       {"<Port>1</Port>\n            <Options>16</Options>",
        "<Port>2</Port>\n            <Options>0</Options>",
        "<Port>3</Port>\n            <Options>0</Options>"}},
      {"macOS labels warned once; DNS list attributes",
       "MacOSX",
       [](model::Profile& p) {
         // Two labelled proxies draw the label warning only once. In the name list the IP address
         // is dropped, "+.corp.example" expands to both forms, and localhost stays in the list and
         // sets ExcludeLocalhost.
         model::Proxy a = testing::proxyRecord("a", "socks5", "h", 1);
         a.Label = "A";
         model::Proxy b = testing::proxyRecord("b", "socks5", "h", 2);
         b.Label = "B";
         p.Proxies = {a, b};
         p.DNS.List = "localhost; 10.0.0.1; +.corp.example";
       },
       {"proxy labels were not exported (Proxifier for Mac has no labels)",
        "name resolution list: 10.0.0.1 was left out (Proxifier's list holds host names only)"},
       {"ExcludeLocalhost=\"true\" ExcludeSelfHostname=\"false\" "
        "ExcludeLocalDomain=\"false\">localhost; corp.example; *.corp.example</ExclusionList>"},
       {"<Label>"}},
      {"an inclusion list on macOS",
       "MacOSX",
       [](model::Profile& p) {
         // In inclusion mode, OnlyFromListMode is true, and a listed localhost does not set
         // ExcludeLocalhost as it does in the exclusion list above.
         p.DNS.List = "localhost";
         p.DNS.OnlyListed = true;
       },
       {},
       {"<ExclusionList OnlyFromListMode=\"true\" ExcludeSimpleHostnames=\"false\" "
        "ExcludeLocalhost=\"false\" ExcludeSelfHostname=\"false\" "
        "ExcludeLocalDomain=\"false\">localhost</ExclusionList>"}},
      {"DNS servers and the kill switch",
       "Windows",
       [](model::Profile& p) {
         // Explicit DNS servers and the kill switch each draw a warning, and the file is not
         // checked.
         p.DNS.Servers = std::vector<std::string>{"1.1.1.1", "8.8.8.8"};
         p.Options.KillSwitch = true;
       },
       {"the DNS servers were not exported (Proxifier uses the system's DNS servers)",
        "the kill switch has no Proxifier equivalent and was not exported"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the empty profile, with only what build adds.
    model::Profile p = ppxEmptyProfile();
    c.build(p);
    ExportResult r = ExportPPX(c.platform, p);
    ASSERT_FALSE(r.Err) << r.Err->message();
    for (const auto& w : c.warnings) {
      EXPECT_TRUE(hasText(r.Warnings, w))
          << "missing: " << w << "\ngot:" << joinedWarnings(r.Warnings);
    }
    for (const auto& s : c.contains)
      EXPECT_NE(r.Data.find(s), std::string::npos) << s << "\n" << r.Data;
    for (const auto& s : c.lacks) EXPECT_EQ(r.Data.find(s), std::string::npos) << s;
    // Each silent string is looked for as a substring of every warning.
    for (const auto& s : c.silent) {
      for (const auto& w : r.Warnings) EXPECT_EQ(w.find(s), std::string::npos) << w;
    }
  }
}

// In attribute mode, double quotes and tab, newline and carriage return are also escaped, as
// numeric character references in the case of the whitespace. Text mode leaves them as they are.
// In both modes an invalid UTF-8 sequence becomes U+FFFD, while valid non-ASCII characters,
// including ones outside the BMP and private-use ones, pass through.
TEST(PPXExport, EscapeModes) {
  const struct {
    std::string in;
    bool attribute;
    std::string want;
  } cases[] = {
      {"a&b<c>d\"e'f", false, "a&amp;b&lt;c&gt;d\"e'f"},
      {"a&b<c>d\"e'f", true, "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"l\nr\rt\t", false, "l\nr\rt\t"},
      {"l\nr\rt\t", true, "l&#10;r&#13;t&#9;"},
      {"x\x01y\x1F\xEF\xBF\xBE\xEF\xBF\xBFz", false, "xyz"},  // controls, U+FFFE, U+FFFF
      {"bad\xC3(", false, "bad\uFFFD("},
      {"\uFFFD \U0001F600 \uE000", true, "\uFFFD \U0001F600 \uE000"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in, c.attribute), c.want) << c.in;
}

// Export, import, export: the second export is the first one again.
void expectRoundTrip(const std::string& what, const model::Profile& p,
                     const std::string& platform) {
  SCOPED_TRACE(what + " on " + platform);
  ExportResult first = ExportPPX(platform, p);
  ASSERT_FALSE(first.Err) << first.Err->message();
  // The file is always imported with "darwin", whatever platform wrote it. The second export must
  // equal the first byte for byte, so exporting an imported export changes nothing.
  auto back = importPPXOn(first.Data, "darwin");
  ASSERT_TRUE(back) << back.error().message();
  ExportResult second = ExportPPX(platform, back->profile);
  ASSERT_FALSE(second.Err) << second.Err->message();
  EXPECT_EQ(second.Data, first.Data);
}

// The four local fixtures are always included. Every file in the shared proxifier fixtures
// directory is added when that directory exists, and an unreadable file yields an empty string,
// which then fails the import.
std::vector<std::pair<std::string, std::string>> ppxFixtureFiles() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* f : {"windows-tabs.ppx", "macos-spaces.ppx", "latin1.ppx", "cp1252.ppx"}) {
    out.emplace_back(f, exportTestdata(std::string("ppx/") + f));
  }
  const auto shared = testing::fixturesDir() / "proxifier";
  if (std::filesystem::is_directory(shared)) {
    for (const auto& e : std::filesystem::directory_iterator(shared)) {
      out.emplace_back(e.path().filename().string(),
                       base::readFile(e.path().string()).value_or(""));
    }
  }
  return out;
}

TEST(PPXExport, RoundTrips) {
  // Each fixture must import, then round-trip on both platforms.
  for (const auto& [name, data] : ppxFixtureFiles()) {
    auto imported = importPPXOn(data, "darwin");
    ASSERT_TRUE(imported) << name << ": " << imported.error().message();
    for (const char* platform : {"Windows", "MacOSX"})
      expectRoundTrip(name, imported->profile, platform);
  }
  expectRoundTrip("the full profile", ppxFullProfile(), "Windows");
  expectRoundTrip("the full profile", ppxFullProfile(), "MacOSX");
}

TEST(PPXExport, ImportReadsBackWhatProxifierCarries) {
  const model::Profile p = ppxFullProfile();
  ExportResult out = ExportPPX("Windows", p);
  ASSERT_FALSE(out.Err);
  // The Windows export is imported with the platform name "windows".
  auto back = importPPXOn(out.Data, "windows");
  ASSERT_TRUE(back) << back.error().message();
  const model::Profile& q = back->profile;
  // Proxies by their Proxifier ids; the SSH proxy has none.
  ASSERT_EQ(q.Proxies->size(), 4u);
  const struct {
    size_t at;
    const char* id;
    const char* type;
    const char* host;
    int64_t port;
  } proxies[] = {{0, "100", "http", "192.0.2.10", 8080},
                 {1, "101", "https", "proxy.example.com", 443},
                 {2, "7", "socks4", "192.0.2.11", 1080},
                 {3, "102", "socks5", "2001:db8::1", 1080}};
  for (const auto& x : proxies) {
    const model::Proxy& got = (*q.Proxies)[x.at];
    EXPECT_EQ(got.ID, x.id);
    EXPECT_EQ(got.Type, x.type);
    EXPECT_EQ(got.Host, x.host);
    EXPECT_EQ(got.Port, x.port);
  }
  EXPECT_EQ((*q.Proxies)[0].Label, "Office");
  EXPECT_EQ((*q.Proxies)[1].Username, "alice");
  EXPECT_EQ((*q.Proxies)[1].Password, "pw&<'\"");
  EXPECT_EQ((*q.Proxies)[2].UserID, "bob");
  EXPECT_EQ((*q.Proxies)[3].Notes, "Proxifier proxy options bitmask: 16.");  // travels back
  ASSERT_EQ(q.Groups->size(), 2u);
  EXPECT_EQ((*q.Groups)[0].Type, "chain");
  EXPECT_EQ((*q.Groups)[0].Members->size(), 2u);
  EXPECT_EQ((*q.Groups)[1].Type, "failover");
  EXPECT_FALSE((*(*q.Groups)[1].Members)[1].Enabled);
  // Four rules: rules[0] is the Direct rule made from the excluded hosts, then Web, Apps and the
  // Default rule.
  ASSERT_EQ(q.Rules->size(), 4u);
  EXPECT_EQ((*q.Rules)[1].Name, "Web");
  EXPECT_EQ((*q.Rules)[1].Hosts, "example.com; *.example.com; 10.0.0.0/8");
  EXPECT_EQ((*q.Rules)[1].Ports, "443");
  // Web's target was chain g1, exported as 103, the number after the three numbered proxies.
  EXPECT_EQ((*q.Rules)[1].Action.Ref, "103");
  EXPECT_FALSE((*q.Rules)[2].Enabled);
  EXPECT_EQ((*q.Rules)[2].Name, "Apps & \"more\"");
  EXPECT_TRUE((*q.Rules)[3].Default);
  EXPECT_EQ((*q.Rules)[3].Action.Ref, "7");
  EXPECT_EQ(q.DNS.Mode, "remote");
  // %LAN% was left out of the exported list, so it does not come back.
  EXPECT_EQ(q.DNS.List, "localhost; *.local");
  EXPECT_TRUE(q.Options.HandleDirect);
  EXPECT_TRUE(q.Options.LoopDetection);
  // OtherUsers was never set in the profile, and it reads back false.
  EXPECT_FALSE(q.Options.OtherUsers);
}

TEST(PPXExport, XmllintAcceptsEveryExport) {
  REQUIRE_PROGRAM(xmllint, "xmllint");
  testing::TempDir dir;
  std::vector<std::string> files;
  // Writes the Windows and macOS exports of a profile into the temporary directory and records
  // their paths.
  auto add = [&](const std::string& name, const model::Profile& p) {
    for (const char* platform : {"Windows", "MacOSX"}) {
      ExportResult r = ExportPPX(platform, p);
      ASSERT_FALSE(r.Err) << name;
      files.push_back(dir.write(name + "-" + platform + ".ppx", r.Data));
    }
  };
  add("empty", ppxEmptyProfile());
  add("full", ppxFullProfile());
  size_t n = 0;
  for (const auto& [name, data] : ppxFixtureFiles()) {
    auto imported = importPPXOn(data, "darwin");
    ASSERT_TRUE(imported) << name;
    // Temporary file names are numbered, so they do not depend on the fixture file names.
    add("fixture" + std::to_string(n++), imported->profile);
  }
  // One xmllint run checks all the files; --noout makes it parse each file without printing it.
  std::vector<std::string> args = {"--noout"};
  args.insert(args.end(), files.begin(), files.end());
  testing::mustRun(*xmllint, args);
}

TEST(PPXExport, NestedFailuresStayShort) {
  // Forty chains, each holding the next; the last is empty.
  model::Profile p = ppxEmptyProfile();
  for (int i = 0; i < 40; ++i) {
    std::vector<model::Member> m;
    // Only g0 to g38 get a member, the next group, so g39 is the empty chain at the bottom.
    if (i < 39) m.push_back({fmt::format("g{}", i + 1), true});
    p.Groups->push_back(
        testing::groupRecord(fmt::format("g{}", i), fmt::format("G{}", i), "chain", m));
  }
  ExportResult r = ExportPPX("Windows", p);
  ASSERT_FALSE(r.Err);
  const std::string two =
      "group \"G38\" was not exported: its member group \"G39\" cannot be exported (it has no "
      "members (Proxifier would connect directly))";
  // G38's warning holds G39's reason nested inside its own.
  EXPECT_TRUE(hasText(r.Warnings, two)) << joinedWarnings(r.Warnings);
  // Each warning must stay under 1200 characters, though G0's failure lies 39 levels above the
  // empty chain.
  for (const auto& w : r.Warnings) EXPECT_LT(w.size(), 1200u) << w;
}

TEST(PPXExport, RuleSetCopiesStopAtTheSizeBound) {
  model::Profile p = ppxEmptyProfile();
  model::RuleSet rs;
  rs.ID = "big";
  rs.Name = "Big";
  // Long names: few entries make a large set (about 5 MiB).
  const std::string label(60, 'a');
  for (int i = 0; i < 40000; ++i) {
    // Each entry is 147 bytes with its newline: "host-", 7 digits, two 60-character labels, the
    // dots and "example.com". 40000 entries make about 5.9 MB.
    rs.Entries += fmt::format("host-{:07}.{}.{}.example.com\n", i, label, label);
  }
  p.RuleSets = {rs};
  // Eight rules each receive a copy of the set, roughly 47 MB in all, above the 32 MB bound.
  for (int i = 0; i < 8; ++i) {
    model::Rule r = mkRule(fmt::format("R{}", i), "block");
    r.RuleSet = "big";
    p.Rules->push_back(r);
  }
  ExportResult r = ExportPPX("Windows", p);
  ASSERT_TRUE(r.Err);
  // On this error no partial data is returned.
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(r.Err->message(),
            "ppx: the exported profile would be larger than 32 MB (rule sets are copied into "
            "every rule that uses them)");
  // Keeping the first two rules leaves about 11.8 MB of copies, which is under the bound but more
  // than the 10 MiB checked below.
  p.Rules->resize(2);  // two copies fit
  ExportResult ok = ExportPPX("Windows", p);
  ASSERT_FALSE(ok.Err) << ok.Err->message();
  EXPECT_GT(ok.Data.size(), 10u * 1024 * 1024);
}

}  // namespace
}  // namespace orvo::proxy::importer
