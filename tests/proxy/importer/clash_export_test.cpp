// The Clash/mihomo export: the byte-exact layout against hand-written files under
// testdata/clash_export, every document read back by the package's YAML reader, the naming,
// proxies, groups, providers and rule lines with their warnings, tricky texts read back by
// yaml-cpp and by PyYAML, and the writer's one failure as the export reports it.
#include "proxy/importer/clash_export.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/runner.hpp"
#include "proxy/importer/clash.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/util.hpp"
#include "proxy/importer/yaml.hpp"
#include "support/model_builders.hpp"
#include "support/peers.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::importer {
namespace {

std::string clashGolden(const std::string& file) {
  auto r = base::readFile(
      (testing::sourceDir() / "tests/proxy/importer/testdata/clash_export" / file).string());
  EXPECT_TRUE(r) << file;
  return r.value_or("");
}

model::Proxy cxProxy(std::string id, std::string label, std::string type, std::string host,
                     int64_t port) {
  model::Proxy p = testing::proxyRecord(std::move(id), std::move(type), std::move(host), port);
  p.Label = std::move(label);
  return p;
}

// A rule whose id is made from its name.
model::Rule cxRule(std::string name, std::string type, std::string ref = "") {
  std::string id = "r-" + name;
  return testing::ruleRecord(std::move(id), std::move(name), std::move(type), std::move(ref));
}

model::Rule cxDefault(std::string type, std::string ref = "") {
  model::Rule r = cxRule("Default", std::move(type), std::move(ref));
  r.Default = true;
  return r;
}

model::TLS cxTLS(std::string serverName, std::vector<std::string> alpn) {
  model::TLS t;
  t.ServerName = std::move(serverName);
  if (!alpn.empty()) t.ALPN = std::move(alpn);
  return t;
}

model::Subscription cxSub(std::string id, std::string name, std::string url, int64_t hours,
                          std::string group) {
  model::Subscription s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.URL = std::move(url);
  s.Interval = hours;
  s.Group = std::move(group);
  return s;
}

model::RuleSet cxSet(std::string id, std::string name, std::string url, std::string format,
                     std::string entries) {
  model::RuleSet r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.URL = std::move(url);
  r.Format = std::move(format);
  r.Entries = std::move(entries);
  return r;
}

model::Profile cxEmpty() {
  model::Profile p;
  p.Proxies.emplace();
  p.Groups.emplace();
  p.Rules.emplace();
  return p;
}

// Exports and checks that the document reads back through the package's YAML reader as one
// mapping; the warnings are returned through `warnings`.
std::string cxExport(const model::Profile& p, std::vector<std::string>* warnings = nullptr) {
  ExportResult r = ExportClash(p);
  EXPECT_FALSE(r.Err) << (r.Err ? r.Err->message() : "");
  auto doc = parseYAML(r.Data, "clash");
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message()) << "\n" << r.Data;
  if (doc) {
    yw w(*doc);
    EXPECT_TRUE(w.mapping(w.doc().root()).exists()) << r.Data;
  }
  if (warnings != nullptr) *warnings = r.Warnings;
  return r.Data;
}

// The "rules" lines of an export, read back with yaml-cpp.
std::vector<std::string> cxRules(const model::Profile& p,
                                 std::vector<std::string>* warnings = nullptr) {
  const YAML::Node doc = YAML::Load(cxExport(p, warnings));
  return doc["rules"].as<std::vector<std::string>>();
}

// ---------------------------------------------------------------------------------------
// The profiles behind the hand-written files

model::Profile cxProxiesProfile() {
  model::Profile p = cxEmpty();
  p.Options.ListenPort = 7890;
  p.Options.AllowLAN = true;
  p.Options.InboundUser = "me";
  p.Options.InboundPass = "secret";
  p.Options.LogLevel = "debug";
  p.Options.Mode = "tun";
  p.DNS.Mode = "local";
  p.DNS.Servers = {" 1.1.1.1 ", "", "https://dns.example/dns-query"};

  model::Proxy plain = cxProxy("p1", "Plain", "http", "proxy.example", 8080);
  plain.Username = "u";
  plain.Password = "p";
  plain.Auth = "ntlm";
  model::Proxy secure = cxProxy("p2", "Secure", "https", "secure.example", 443);
  secure.TLS = cxTLS("sni.example", {"h2", "http/1.1"});
  secure.TLS->Insecure = true;
  secure.TLS->Fingerprint = "ab01";
  secure.UserAgent = "Orvo/1.0";
  model::Proxy s5 = cxProxy("p3", "", "socks5", "2001:db8::1", 1080);
  s5.Username = "user";
  s5.Password = "yes";
  s5.TLS = cxTLS("s5.example", {"h2"});
  s5.UDP = true;
  s5.Interface = "en0";
  model::Proxy trojan = cxProxy("p4", "Trojan", "trojan", "1.2.3.4", 443);
  trojan.Password = "secret";
  trojan.TLS = cxTLS("t.example", {"h2"});
  model::Proxy ss = cxProxy("p5", "SS", "shadowsocks", "ss.example", 8388);
  ss.Cipher = "aes-256-gcm";
  ss.Password = "pw";
  ss.UDP = true;
  model::Proxy jumpKey = cxProxy("p6", "Jump", "ssh", "ssh.example", 22);
  jumpKey.Username = "root";
  jumpKey.SSHKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
  jumpKey.Password = "phrase";
  jumpKey.SSHHostKey = "SHA256:abc";
  model::Proxy jumpPass = cxProxy("p7", "Jump", "ssh", "ssh.example", 2222);
  jumpPass.Username = "root";
  jumpPass.Password = "pw2";
  p.Proxies = {plain,
               secure,
               s5,
               trojan,
               ss,
               jumpKey,
               jumpPass,
               cxProxy("p8", "Old", "socks4", "192.0.2.1", 1080),
               cxProxy("p9", "Odd", "vless", "192.0.2.2", 443),
               cxProxy("p10", "a,b", "socks5", "192.0.2.3", 1080),
               cxProxy("p11", "DIRECT", "socks5", "192.0.2.4", 1080),
               cxProxy("p12", "Connect", "https", "c.example", 3128)};
  (*p.Proxies)[11].Username = "a";
  p.Rules = {cxDefault("proxy", "p11")};
  return p;
}

model::Profile cxGroupsProfile() {
  model::Profile p = cxEmpty();
  p.Proxies = {cxProxy("p1", "A", "socks5", "192.0.2.1", 1080),
               cxProxy("p2", "B", "socks5", "192.0.2.2", 1080),
               cxProxy("p3", "Old", "socks4", "192.0.2.3", 1080)};
  model::Group manual = testing::groupRecord(
      "g1", "Manual", "select", {{"p1", true}, {"p2", false}, {"p3", true}, {"nope", true}});
  model::Group autoGroup =
      testing::groupRecord("g2", "Auto", "urltest", {{"p1", true}, {"p2", true}});
  autoGroup.TestURL = "https://check.example/204";
  autoGroup.Interval = 300;
  autoGroup.Timeout = 5000;
  autoGroup.Tolerance = 50;
  autoGroup.DirectIfAllFail = true;
  model::Group fallback =
      testing::groupRecord("g3", "Fallback", "failover", {{"p1", true}, {"p2", true}});
  fallback.TestURL = "https://check.example/204";
  fallback.Interval = 60;
  fallback.Tolerance = 10;
  fallback.DirectIfAllFail = true;
  model::Group chain = testing::groupRecord("g4", "A", "chain", {{"p1", true}, {"g2", true}});
  model::Group hash =
      testing::groupRecord("g5", "Hash", "loadbalance", {{"p1", true}, {"p2", true}});
  hash.Strategy = "consistent-hash";
  hash.Timeout = 3000;
  model::Group random =
      testing::groupRecord("g6", "Spread", "loadbalance", {{"p1", true}, {"p2", true}});
  model::Group sticky = testing::groupRecord("g7", "Sticky", "loadbalance", {{"p1", true}});
  sticky.Strategy = "sticky-process";
  model::Group onlyOld = testing::groupRecord("g8", "Only old", "select", {{"p3", true}});
  model::Group fromSubs = testing::groupRecord("g9", "From subscriptions", "select", {});
  p.Groups = {manual, autoGroup, fallback, chain, hash, random, sticky, onlyOld, fromSubs};
  p.Subscriptions = {cxSub("sub1", "Work", "https://subs.example/a", 0, "g9"),
                     cxSub("sub2", " Work ", "https://subs.example/b", 12, "g9"),
                     cxSub("sub3", "a/b: c", "https://subs.example/c", 1, "")};
  model::Rule viaChain = cxRule("Via chain", "proxy", "g4");
  viaChain.Hosts = "example.org";
  p.Rules = {viaChain, cxDefault("proxy", "g1")};
  return p;
}

model::Profile cxRulesProfile(std::string dnsMode) {
  model::Profile p = cxEmpty();
  p.DNS.Mode = std::move(dnsMode);
  p.DNS.FakeIPv4 = "198.18.0.0/15";
  p.DNS.List =
      "+.corp.example; *.lan.example; keyword:ads; %SimpleHostnames%; %ComputerName%; "
      "10.0.0.0/8";
  p.DNS.OnlyListed = true;
  p.Options.ExcludeApps = "curl";
  p.Options.ExcludeHosts = "localhost";
  p.Proxies = {cxProxy("p1", "Office proxy", "socks5", "192.0.2.1", 1080)};

  model::Rule office = cxRule("Office", "proxy", "p1");
  office.Hosts = "+.example.org; 192.168.1.0/24";
  model::Rule browsers = cxRule("Browsers", "direct");
  browsers.Apps = "firefox; curl";
  browsers.Hosts = "+.example.org";
  model::Rule lan = cxRule("LAN", "direct");
  lan.Hosts = "%LAN%";
  model::Rule range = cxRule("Range", "block");
  range.Hosts = "10.0.0.1-10.0.0.6";
  model::Rule quic = cxRule("Browsers over UDP", "block");
  quic.Apps = "/Applications/Safari.app; *chrome*";
  quic.Hosts = "example.com";
  quic.Network = "udp";
  model::Rule ssh = cxRule("SSH", "proxy", "p1");
  ssh.Apps = "ssh";
  ssh.Ports = "22; 2200-2299";
  model::Rule ads = cxRule("Ads", "block");
  ads.RuleSet = "rs1";
  model::Rule local = cxRule("Local list", "direct");
  local.RuleSet = "rs2";
  local.Hosts = "intranet.example";
  model::Rule adsAgain = cxRule("Ads on the web port", "block");
  adsAgain.RuleSet = "rs1";
  adsAgain.Ports = "443";
  model::Rule off = cxRule("Off", "direct");
  off.Enabled = false;
  off.Hosts = "off.example";
  p.Rules = {office, browsers,          lan, range, quic, ssh, ads, local, adsAgain,
             off,    cxDefault("block")};
  p.RuleSets = {
      cxSet("rs1", "Ads", "https://lists.example/ads.txt", "clash-domain-text", "+.ads.example"),
      cxSet("rs2", "Local", "", "", "+.ads.example\n10.0.0.0/8")};
  return p;
}

TEST(ClashExport, GoldenFiles) {
  struct Case {
    const char* file;
    model::Profile profile;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"empty.yaml", cxEmpty(), {}},
      {"proxies.yaml",
       cxProxiesProfile(),
       {"proxy Plain forwards plain HTTP only; Clash's http proxy uses CONNECT, so check that the "
        "proxy supports it",
        "proxy Plain: Clash has no NTLM authentication; basic authentication is used",
        "proxy Jump: the pinned host key fingerprint cannot be written (Clash wants the full "
        "public key); the host key is not checked",
        "proxy Old was not exported: Clash/mihomo has no SOCKS4 proxies",
        "proxy Odd was not exported: unknown type \"vless\""}},
      {"groups.yaml",
       cxGroupsProfile(),
       {"proxy Old was not exported: Clash/mihomo has no SOCKS4 proxies",
        "group \"Auto\": \"connect directly if all proxies fail\" was not exported",
        "group \"Spread\": Clash has no random load balancing; round-robin is used",
        "group \"Sticky\": sticky-process became sticky-sessions (Clash keys on addresses, not "
        "processes)",
        "group \"Only old\" has no members that could be exported; in Clash it blocks"}},
      {"rules-remote.yaml",
       cxRulesProfile("remote"),
       {"dns: keyword:ads was left out of fake-ip-filter (Clash's filter holds domain patterns "
        "only)",
        "dns: 10.0.0.0/8 was left out of fake-ip-filter (Clash's filter holds domain patterns "
        "only)",
        "1 disabled rules were left out (Clash has no disabled rules)"}},
      {"rules-local.yaml",
       cxRulesProfile("auto"),
       {"dns: Clash has no automatic mode; names are resolved locally (redir-host)",
        "1 disabled rules were left out (Clash has no disabled rules)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> warnings;
    const std::string got = cxExport(c.profile, &warnings);
    EXPECT_EQ(got, clashGolden(c.file));
    EXPECT_EQ(warnings, c.warnings);
    // A second export repeats the bytes.
    EXPECT_EQ(ExportClash(c.profile).Data, got);
  }
}

// What the export writes imports again, and from the first import on the round trip is a
// fixed point: the imported profile exports to bytes that import to a profile exporting to the
// same bytes. (The first import fills the profile's defaults, such as the port and the DNS
// servers, and keeps what the importer takes: a short fingerprint, sticky sessions and the
// application-regex conditions do not come back, which the importer's own tests cover.)
TEST(ClashExport, GoldenFilesRoundTrip) {
  for (const char* file :
       {"empty.yaml", "proxies.yaml", "groups.yaml", "rules-remote.yaml", "rules-local.yaml"}) {
    SCOPED_TRACE(file);
    auto first = ImportClash(clashGolden(file));
    ASSERT_TRUE(first) << first.error().message();
    const std::string once = ExportClash(first->profile).Data;
    auto second = ImportClash(once);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(ExportClash(second->profile).Data, once);
    EXPECT_EQ(second->profile.Proxies->size(), first->profile.Proxies->size());
    EXPECT_EQ(second->profile.Rules->size(), first->profile.Rules->size());
  }
}

// A profile with the proxy P (socks5, id p1), the SOCKS4 proxy Old (p9, not written) and the
// given rules, without a Default rule.
model::Profile cxWithRules(std::vector<model::Rule> rules, std::string dnsMode = "local") {
  model::Profile p = cxEmpty();
  p.DNS.Mode = std::move(dnsMode);
  p.Proxies = {cxProxy("p1", "P", "socks5", "192.0.2.1", 1080),
               cxProxy("p9", "Old", "socks4", "192.0.2.9", 1080)};
  p.Rules = std::move(rules);
  return p;
}

TEST(ClashExport, RuleLines) {
  struct Case {
    const char* name;
    const char* apps;
    const char* hosts;
    const char* ports;
    const char* network;
    const char* ssids;
    const char* iface;
    const char* action;  // "direct", "block" or a proxy id
    std::vector<std::string> lines;
    std::vector<std::string> warnings;  // besides the SOCKS4 proxy's
  };
  const std::string badHost = "bad host!";
  auto badHostErr = parseHost(badHost);
  ASSERT_FALSE(badHostErr);
  const Case cases[] = {
      {"Hosts",
       "",
       "+.example.org; 192.168.1.0/24",
       "",
       "",
       "",
       "",
       "direct",
       {"DOMAIN-SUFFIX,example.org,DIRECT", "IP-CIDR,192.168.1.0/24,DIRECT"},
       {}},
      {"App and port",
       "curl",
       "",
       "443",
       "",
       "",
       "",
       "p1",
       {"AND,((PROCESS-NAME,curl),(DST-PORT,443)),P"},
       {}},
      {"Two apps, a host, UDP",
       "firefox; curl",
       "example.org",
       "",
       "udp",
       "",
       "",
       "block",
       {"AND,((OR,((PROCESS-NAME,firefox),(PROCESS-NAME,curl))),(DOMAIN,example.org),"
        "(NETWORK,UDP)),REJECT"},
       {}},
      {"LAN",
       "",
       "%LAN%",
       "",
       "",
       "",
       "",
       "direct",
       {"IP-CIDR,10.0.0.0/8,DIRECT", "IP-CIDR,172.16.0.0/12,DIRECT",
        "IP-CIDR,192.168.0.0/16,DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT",
        "IP-CIDR,169.254.0.0/16,DIRECT", "IP-CIDR6,::1/128,DIRECT", "IP-CIDR6,fc00::/7,DIRECT",
        "IP-CIDR6,fe80::/10,DIRECT"},
       {}},
      {"Range",
       "",
       "10.0.0.1-10.0.0.6",
       "",
       "",
       "",
       "",
       "direct",
       {"IP-CIDR,10.0.0.1/32,DIRECT", "IP-CIDR,10.0.0.2/31,DIRECT", "IP-CIDR,10.0.0.4/31,DIRECT",
        "IP-CIDR,10.0.0.6/32,DIRECT"},
       {}},
      {"Kinds",
       "",
       "keyword:ads; *.ex?mple.org; /^ab$/; /a,b/; %SimpleHostnames%; 2001:db8::1; "
       "192.0.2.7; 2001:db8::/32; keyword:a,b",
       "",
       "",
       "",
       "",
       "direct",
       {"DOMAIN-KEYWORD,ads,DIRECT", "DOMAIN-REGEX," + globToRegex("*.ex?mple.org") + ",DIRECT",
        "DOMAIN-REGEX,^ab$,DIRECT", "DOMAIN-REGEX,^[^.]+$,DIRECT",
        "IP-CIDR6,2001:db8::1/128,DIRECT", "IP-CIDR,192.0.2.7/32,DIRECT",
        "IP-CIDR6,2001:db8::/32,DIRECT"},
       {"rule \"Kinds\": the regular expression /a,b/ was left out (Clash rules cannot contain "
        "commas)",
        "rule \"Kinds\": the keyword keyword:a,b was left out (Clash rules cannot contain "
        "commas)"}},
      {"Computer only",
       "",
       "%ComputerName%",
       "",
       "",
       "",
       "",
       "direct",
       {},
       {"rule \"Computer only\": %ComputerName% was left out (Clash cannot express it)",
        "rule \"Computer only\" was not exported: none of its target hosts can be expressed"}},
      {"Bad host",
       "",
       "bad host!; ok.example",
       "",
       "",
       "",
       "",
       "direct",
       {"DOMAIN,ok.example,DIRECT"},
       {}},
      {"Apps refused",
       "pid=42; USER=bob; a(b); a,b",
       "",
       "",
       "",
       "",
       "",
       "direct",
       {},
       {"rule \"Apps refused\": \"pid=42\" was left out (Clash cannot match by process id or "
        "user)",
        "rule \"Apps refused\": \"USER=bob\" was left out (Clash cannot match by process id or "
        "user)",
        "rule \"Apps refused\": \"a(b)\" was left out (Clash rules cannot contain commas or "
        "parentheses)",
        "rule \"Apps refused\": \"a,b\" was left out (Clash rules cannot contain commas or "
        "parentheses)",
        "rule \"Apps refused\" was not exported: none of its applications can be expressed"}},
      {"App forms",
       "/Applications/Safari.app; *chrome*; /usr/bin/*; C:\\Tools\\x.exe",
       "",
       "",
       "",
       "",
       "",
       "direct",
       {"PROCESS-PATH,/Applications/Safari.app,DIRECT",
        "PROCESS-NAME-REGEX," + globToRegex("*chrome*") + ",DIRECT",
        "PROCESS-PATH-REGEX," + globToRegex("/usr/bin/*") + ",DIRECT",
        "PROCESS-PATH,C:\\Tools\\x.exe,DIRECT"},
       {}},
      {"Wi-Fi",
       "",
       "example.org",
       "",
       "",
       "Home",
       "",
       "direct",
       {},
       {"rule \"Wi-Fi\" was not exported: Clash cannot limit a rule to Wi-Fi networks"}},
      {"Blank Wi-Fi",
       "",
       "example.org",
       "",
       "",
       " ",
       "",
       "direct",
       {"DOMAIN,example.org,DIRECT"},
       {}},
      {"Interface",
       "",
       "example.org",
       "",
       "",
       "",
       "en0",
       "direct",
       {"DOMAIN,example.org,DIRECT"},
       {"rule \"Interface\": its interface, name resolution and QUIC settings were not "
        "exported"}},
      {"Everything",
       "",
       "",
       "",
       "",
       "",
       "",
       "p1",
       {"MATCH,P"},
       {"rule \"Everything\" has no conditions: it became MATCH, so the rules after it never "
        "apply in Clash"}},
      {"Bad ports only",
       "",
       "",
       "x; 70000",
       "",
       "",
       "",
       "direct",
       {"MATCH,DIRECT"},
       {"rule \"Bad ports only\" has no conditions: it became MATCH, so the rules after it never "
        "apply in Clash"}},
      {"Ports",
       "",
       "",
       "22; 8000-9000; x",
       "",
       "",
       "",
       "direct",
       {"DST-PORT,22,DIRECT", "DST-PORT,8000-9000,DIRECT"},
       {}},
      {"Network", "", "", "", "tcp", "", "", "direct", {"NETWORK,TCP,DIRECT"}, {}},
      {"To the old proxy",
       "",
       "example.org",
       "",
       "",
       "",
       "",
       "p9",
       {"DOMAIN,example.org,REJECT"},
       {"rule \"To the old proxy\" uses \"p9\", which was not exported; it blocks instead"}},
      {"To nothing",
       "",
       "example.org",
       "",
       "",
       "",
       "",
       "gone",
       {"DOMAIN,example.org,REJECT"},
       {"rule \"To nothing\" uses \"gone\", which was not exported; it blocks instead"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string action = c.action;
    model::Rule r = action == "direct" || action == "block" ? cxRule(c.name, action)
                                                            : cxRule(c.name, "proxy", action);
    r.Apps = c.apps;
    r.Hosts = c.hosts;
    r.Ports = c.ports;
    r.Network = c.network;
    r.SSIDs = c.ssids;
    r.Interface = c.iface;
    std::vector<std::string> warnings;
    std::vector<std::string> lines = cxRules(cxWithRules({r}), &warnings);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "MATCH,DIRECT");
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> want = {
        "proxy Old was not exported: Clash/mihomo has no SOCKS4 proxies"};
    if (std::string(c.name) == "Bad host") {
      want.push_back("rule \"Bad host\": \"bad host!\" was left out: " +
                     badHostErr.error().message());
    }
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(warnings, want);
  }
}

TEST(ClashExport, NoResolveOnlyOnAddressesWithRemoteNames) {
  model::Rule r = cxRule("Mixed", "direct");
  r.Hosts = "+.example.org; 192.168.1.0/24; 10.0.0.1-10.0.0.2; %LAN%; 2001:db8::1";
  r.Apps = "curl";
  for (const char* mode : {"remote", "local", "auto"}) {
    SCOPED_TRACE(mode);
    const bool remote = std::string(mode) == "remote";
    const std::string nr = remote ? ",no-resolve" : "";
    const std::vector<std::string> lines = cxRules(cxWithRules({r}, mode));
    ASSERT_EQ(lines.size(), 2u);
    const std::string& line = lines[0];
    EXPECT_TRUE(line.starts_with("AND,((PROCESS-NAME,curl),(OR,((DOMAIN-SUFFIX,example.org),"))
        << line;
    for (const char* cond : {"IP-CIDR,192.168.1.0/24", "IP-CIDR,10.0.0.1/32", "IP-CIDR,10.0.0.2/32",
                             "IP-CIDR6,fe80::/10", "IP-CIDR6,2001:db8::1/128"}) {
      EXPECT_NE(line.find("(" + std::string(cond) + nr + ")"), std::string::npos) << cond;
    }
    EXPECT_EQ(line.find("no-resolve") != std::string::npos, remote) << line;
    EXPECT_EQ(line.find("example.org,no-resolve"), std::string::npos);
    EXPECT_EQ(line.find("curl,no-resolve"), std::string::npos);
  }
}

TEST(ClashExport, RuleProviders) {
  struct Case {
    const char* name;
    std::vector<model::RuleSet> sets;
    std::vector<std::string> ruleSetRefs;  // one rule per entry, all blocking
    std::string hosts;                     // hosts of every rule
    std::vector<std::string> lines;
    // Expected provider, as "name: key=value; key=value" in the written order (payload items
    // joined by "|").
    std::vector<std::string> providers;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"clash names a behavior",
       {cxSet("rs1", "Ads", "https://l.example/a", "clash-domain-text", "")},
       {"rs1"},
       "",
       {"RULE-SET,Ads,REJECT"},
       {"Ads: type=http; behavior=domain; format=text; url=https://l.example/a; "
        "path=./rule_providers/Ads.yaml; interval=86400"},
       {}},
      {"clash never downloaded",
       {cxSet("rs1", "Any", "https://l.example/a", "clash", "")},
       {"rs1"},
       "",
       {"RULE-SET,Any,REJECT"},
       {"Any: type=http; behavior=classical; url=https://l.example/a; "
        "path=./rule_providers/Any.yaml; interval=86400"},
       {"rule set \"Any\": its Clash behavior is unknown and it has not been downloaded; it was "
        "written as classical — check it"}},
      {"clash behaviors inferred",
       {cxSet("rs1", "Nets", "https://l.example/n", "clash-text", "1.2.3.4\n10.0.0.0/8"),
        cxSet("rs2", "Names", "https://l.example/d", "clash", "example.org\n+.example.net"),
        cxSet("rs3", "Both", "https://l.example/b", "clash", "example.org\n10.0.0.0/8")},
       {"rs1", "rs2", "rs3"},
       "",
       {"RULE-SET,Nets,REJECT", "RULE-SET,Names,REJECT", "RULE-SET,Both,REJECT"},
       {"Both: type=http; behavior=classical; url=https://l.example/b; "
        "path=./rule_providers/Both.yaml; interval=86400",
        "Names: type=http; behavior=domain; url=https://l.example/d; "
        "path=./rule_providers/Names.yaml; interval=86400",
        "Nets: type=http; behavior=ipcidr; format=text; url=https://l.example/n; "
        "path=./rule_providers/Nets.yaml; interval=86400"},
       {}},
      {"file formats",
       {cxSet("rs1", "D", "https://l.example/d", "domains", "example.org"),
        cxSet("rs2", "C", "https://l.example/c", "plain-cidr", ""),
        cxSet("rs3", "M4", "https://l.example/m", "mrs", "1.2.3.4"),
        cxSet("rs4", "M0", "https://l.example/m0", "mrs", "")},
       {"rs1", "rs2", "rs3", "rs4"},
       "",
       {"RULE-SET,D,REJECT", "RULE-SET,C,REJECT", "RULE-SET,M4,REJECT", "RULE-SET,M0,REJECT"},
       {"C: type=http; behavior=ipcidr; format=text; url=https://l.example/c; "
        "path=./rule_providers/C.yaml; interval=86400",
        "D: type=http; behavior=domain; format=text; url=https://l.example/d; "
        "path=./rule_providers/D.yaml; interval=86400",
        "M0: type=http; behavior=domain; format=mrs; url=https://l.example/m0; "
        "path=./rule_providers/M0.yaml; interval=86400",
        "M4: type=http; behavior=ipcidr; format=mrs; url=https://l.example/m; "
        "path=./rule_providers/M4.yaml; interval=86400"},
       {"rule set \"D\": Clash reads a plain domain list as exact names (Orvo Proxy Manager also "
        "matches their subdomains)"}},
      {"a format Clash cannot read goes inline",
       {cxSet("rs1", "Surge list", "https://l.example/s", "surge", "+.a.example\n%ComputerName%")},
       {"rs1"},
       "",
       {"RULE-SET,Surge list,REJECT"},
       {"Surge list: type=inline; behavior=classical; payload=DOMAIN-SUFFIX,a.example"},
       {"rule set \"Surge list\": %ComputerName% was left out (Clash cannot express it)",
        "rule set \"Surge list\": Clash cannot read its \"surge\" format, so its current entries "
        "were written inline"}},
      {"an empty local set",
       {cxSet("rs1", "Empty", "", "", "")},
       {"rs1", "rs1"},
       "",
       {},
       {},
       {"rule set \"Empty\" is empty or in a format Clash cannot read; rules that use it match "
        "their other hosts only",
        "rule \"0\" was not exported: none of its target hosts can be expressed",
        "rule \"1\" was not exported: none of its target hosts can be expressed"}},
      {"an empty local set beside hosts",
       {cxSet("rs1", "Empty", "", "", "")},
       {"rs1"},
       "example.org",
       {"DOMAIN,example.org,REJECT"},
       {},
       {"rule set \"Empty\" is empty or in a format Clash cannot read; rules that use it match "
        "their other hosts only"}},
      {"a set that does not exist",
       {},
       {"rs9"},
       "",
       {},
       {},
       {"rule \"0\" was not exported: none of its target hosts can be expressed"}},
      {"one provider per set, names made unique, intervals",
       {cxSet("rs1", "Lists", "https://l.example/1", "cidr", ""),
        cxSet("rs2", "Lists", "https://l.example/2", "cidr", ""),
        cxSet("rs3", " , ", "https://l.example/3", "cidr", "")},
       {"rs1", "rs2", "rs1", "rs3"},
       "",
       {"RULE-SET,Lists,REJECT", "RULE-SET,Lists_,REJECT", "RULE-SET,Lists,REJECT",
        "RULE-SET,rs3,REJECT"},
       {"Lists: type=http; behavior=ipcidr; format=text; url=https://l.example/1; "
        "path=./rule_providers/Lists.yaml; interval=7200",
        "Lists_: type=http; behavior=ipcidr; format=text; url=https://l.example/2; "
        "path=./rule_providers/Lists_.yaml; interval=86400",
        "rs3: type=http; behavior=ipcidr; format=text; url=https://l.example/3; "
        "path=./rule_providers/rs3.yaml; interval=86400"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<model::Rule> rules;
    for (size_t i = 0; i < c.ruleSetRefs.size(); ++i) {
      model::Rule r = cxRule(std::to_string(i), "block");
      r.RuleSet = c.ruleSetRefs[i];
      r.Hosts = c.hosts;
      rules.push_back(r);
    }
    model::Profile p = cxWithRules(rules);
    p.Proxies->pop_back();
    p.RuleSets = c.sets;
    if (std::string(c.name).starts_with("one provider")) (*p.RuleSets)[0].Interval = 2;
    std::vector<std::string> warnings;
    const YAML::Node doc = YAML::Load(cxExport(p, &warnings));
    std::vector<std::string> lines = doc["rules"].as<std::vector<std::string>>();
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> providers;
    for (const auto& entry : doc["rule-providers"]) {
      std::string text = entry.first.as<std::string>() + ":";
      const char* sep = " ";
      for (const auto& field : entry.second) {
        text += sep + field.first.as<std::string>() + "=";
        if (field.second.IsSequence()) {
          const char* bar = "";
          for (const auto& item : field.second) text += bar + item.as<std::string>(), bar = "|";
        } else {
          text += field.second.as<std::string>();
        }
        sep = "; ";
      }
      providers.push_back(text);
    }
    EXPECT_EQ(providers, c.providers);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(ClashExport, LoadBalancingStrategies) {
  struct Case {
    const char* strategy;
    const char* written;
    const char* warning;
  };
  const Case cases[] = {
      {"consistent-hash", "consistent-hashing", nullptr},
      {"consistenthash", "consistent-hashing", nullptr},
      {"consistent-hashing", "consistent-hashing", nullptr},
      {"round-robin", "round-robin", nullptr},
      {"roundrobin", "round-robin", nullptr},
      {"sticky-process", "sticky-sessions",
       "group \"LB\": sticky-process became sticky-sessions (Clash keys on addresses, not "
       "processes)"},
      {"sticky", "sticky-sessions",
       "group \"LB\": sticky-process became sticky-sessions (Clash keys on addresses, not "
       "processes)"},
      {"", "round-robin", "group \"LB\": Clash has no random load balancing; round-robin is used"},
      {"random", "round-robin",
       "group \"LB\": Clash has no random load balancing; round-robin is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    model::Profile p = cxEmpty();
    p.Proxies = {cxProxy("p1", "A", "socks5", "192.0.2.1", 1080)};
    model::Group g = testing::groupRecord("g1", "LB", "loadbalance", {{"p1", true}});
    g.Strategy = c.strategy;
    p.Groups = {g};
    std::vector<std::string> warnings;
    const YAML::Node doc = YAML::Load(cxExport(p, &warnings));
    EXPECT_EQ(doc["proxy-groups"][0]["type"].as<std::string>(), "load-balance");
    EXPECT_EQ(doc["proxy-groups"][0]["strategy"].as<std::string>(), c.written);
    std::vector<std::string> want;
    if (c.warning != nullptr) want.push_back(c.warning);
    EXPECT_EQ(warnings, want);
  }
}

TEST(ClashExport, NamesAndTargets) {
  model::Profile p = cxEmpty();
  p.Proxies = {cxProxy("p1", "Home", "socks5", "192.0.2.1", 1080),
               cxProxy("p2", "Home", "socks5", "192.0.2.2", 1080),
               cxProxy("p3", " , ", "socks5", "192.0.2.3", 1080),
               cxProxy("p4", "", "socks5", "192.0.2.4", 1080),
               cxProxy("p5", "MATCH", "socks5", "192.0.2.5", 1080),
               cxProxy("p6", "Gone", "socks4", "192.0.2.6", 1080)};
  p.Groups = {testing::groupRecord("g1", "Home", "select", {{"p2", true}, {"g2", true}}),
              testing::groupRecord("g2", "GLOBAL", "select", {{"p1", true}}),
              testing::groupRecord("g3", "", "select", {{"p1", true}})};
  model::Rule r = cxRule("To the group", "proxy", "g1");
  r.Hosts = "example.org";
  model::Rule first = cxDefault("proxy", "p6");
  p.Rules = {first, r, cxDefault("proxy", "g2")};
  std::vector<std::string> warnings;
  const YAML::Node doc = YAML::Load(cxExport(p, &warnings));
  std::vector<std::string> names;
  for (const auto& px : doc["proxies"]) names.push_back(px["name"].as<std::string>());
  for (const auto& g : doc["proxy-groups"]) names.push_back(g["name"].as<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Home", "Home (2)", "p3", "192.0.2.4:1080",
                                             "MATCH (2)", "Home (3)", "GLOBAL (2)", "g3"}));
  EXPECT_EQ(doc["proxy-groups"][0]["proxies"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"Home (2)", "GLOBAL (2)"}));
  // The last Default rule gives the final target; an earlier one's target still warns.
  EXPECT_EQ(doc["rules"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"DOMAIN,example.org,Home (3)", "MATCH,GLOBAL (2)"}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "proxy Gone was not exported: Clash/mihomo has no SOCKS4 proxies",
                "the Default rule uses \"p6\", which was not exported; it blocks instead"}));
}

TEST(ClashExport, DNSAndOptions) {
  model::Profile p = cxEmpty();
  p.DNS.Mode = "remote";
  p.DNS.IPv6 = "block";
  p.DNS.List = "exact.example; *.a*.example; ?.example; 192.0.2.0/24; /x/; bad entry!";
  p.DNS.FakeIPv4 = "198.18.0.0/15";
  p.Options.Mode = "system";
  p.Options.LogLevel = "warning";
  p.Options.ExcludeApps = " ; ";
  p.Options.ExcludeHosts = ";";
  model::Rule off = cxRule("Off", "direct");
  off.Enabled = false;
  p.Rules = {off, off, off};
  std::vector<std::string> warnings;
  const YAML::Node doc = YAML::Load(cxExport(p, &warnings));
  EXPECT_FALSE(doc["ipv6"].as<bool>());
  EXPECT_FALSE(doc["dns"]["ipv6"].as<bool>());
  EXPECT_FALSE(doc["tun"]);
  EXPECT_FALSE(doc["dns"]["fake-ip-filter-mode"]);
  EXPECT_EQ(doc["log-level"].as<std::string>(), "info");
  EXPECT_EQ(doc["dns"]["enhanced-mode"].as<std::string>(), "fake-ip");
  EXPECT_EQ(doc["dns"]["fake-ip-filter"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"exact.example", "*.a*.example", "?.example"}));
  EXPECT_EQ(doc["rules"].as<std::vector<std::string>>(), std::vector<std::string>{"MATCH,DIRECT"});
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "dns: 192.0.2.0/24 was left out of fake-ip-filter (Clash's filter holds domain "
                "patterns only)",
                "dns: /x/ was left out of fake-ip-filter (Clash's filter holds domain patterns "
                "only)",
                "rule \"Excluded hosts\" was not exported: none of its target hosts can be "
                "expressed",
                "3 disabled rules were left out (Clash has no disabled rules)"}));
}

TEST(ClashExport, IntervalsSaturate) {
  model::Profile p = cxEmpty();
  const int64_t huge = std::numeric_limits<int64_t>::max() / 1000;
  p.Subscriptions = {cxSub("sub1", "S", "https://s.example", huge, "")};
  p.RuleSets = {cxSet("rs1", "R", "https://r.example", "cidr", "")};
  (*p.RuleSets)[0].Interval = huge;
  model::Rule r = cxRule("Set", "direct");
  r.RuleSet = "rs1";
  p.Rules = {r};
  const YAML::Node doc = YAML::Load(cxExport(p));
  EXPECT_EQ(doc["proxy-providers"]["S"]["interval"].as<int64_t>(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(doc["rule-providers"]["R"]["interval"].as<int64_t>(),
            std::numeric_limits<int64_t>::max());
}

TEST(ClashExport, SafeFileNames) {
  EXPECT_EQ(safeFileName("a/b: c"), "a_b__c");
  EXPECT_EQ(safeFileName("x\\y\tz\x01."), "x_y_z_.");
  EXPECT_EQ(safeFileName("Zürich,1"), "Zürich,1");
}

// Texts of the writer's quoting table (yaml_writer_test.cpp) as proxy names and servers, read
// back as texts by yaml-cpp and by PyYAML (a YAML 1.1 reader).
const std::vector<std::string>& cxTrickyTexts() {
  static const std::vector<std::string> texts = {"yes",        "on",
                                                 "~",          "null",
                                                 "1e3",        "0x1F",
                                                 ".inf",       "",
                                                 "- a",        "#x",
                                                 "a: b",       "No",
                                                 "Off",        "1.2.3.4",
                                                 "0777",       "12:30",
                                                 "2024-01-02", "<<",
                                                 "=",          "*",
                                                 "[x]",        "a #b",
                                                 "a\nb",       " x",
                                                 "Zürich",     "x\xe2\x80\xa8y",
                                                 "1_000",      ".",
                                                 "+1",         "-1",
                                                 "0o17",       "0b1"};
  return texts;
}

// The document name of each tricky text as a proxy label: the trimmed text, or for the empty
// label the proxy's host and port (the host being the empty text too).
std::vector<std::string> cxTrickyNames() {
  std::vector<std::string> names;
  for (const std::string& t : cxTrickyTexts()) {
    names.emplace_back(t.empty() ? ":1080" : trim(t));
  }
  return names;
}

model::Profile cxTrickyProfile() {
  model::Profile p = cxEmpty();
  int i = 0;
  for (const std::string& t : cxTrickyTexts()) {
    p.Proxies->push_back(cxProxy("id" + std::to_string(++i), t, "socks5", t, 1080));
  }
  return p;
}

TEST(ClashExport, TrickyTextsReadBackThroughYamlCpp) {
  const YAML::Node doc = YAML::Load(cxExport(cxTrickyProfile()));
  const std::vector<std::string>& texts = cxTrickyTexts();
  const std::vector<std::string> names = cxTrickyNames();
  ASSERT_EQ(doc["proxies"].size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    for (const auto& [key, want] :
         {std::pair<const char*, std::string>{"server", texts[i]}, {"name", names[i]}}) {
      const YAML::Node n = doc["proxies"][i][key];
      EXPECT_EQ(n.Scalar(), want) << key << " " << i;
      // A quoted scalar has the tag "!"; a plain one must not read as a boolean, number or
      // null.
      if (n.Tag() != "!") {
        bool b = false;
        double d = 0;
        EXPECT_FALSE(YAML::convert<bool>::decode(n, b)) << base::quote(want);
        EXPECT_FALSE(YAML::convert<double>::decode(n, d)) << base::quote(want);
        EXPECT_FALSE(n.IsNull()) << base::quote(want);
      }
    }
  }
}

TEST(ClashExport, TrickyTextsReadBackThroughPyYAML) {
  REQUIRE_PROGRAM(python, "python3");
  auto probe = base::runProcess(base::Call(), *python, {"-c", "import yaml"},
                                {.env = base::processEnv(), .timeout = std::chrono::seconds(30)});
  if (probe.runErr) {
    testing::markPeerMissing("python3-yaml");
    return;
  }
  testing::TempDir dir;
  std::vector<std::string> args = {
      (testing::sourceDir() / "tests/proxy/importer/clash_yaml_check.py").string()};
  args.push_back(dir.write("tricky.yaml", cxExport(cxTrickyProfile())));
  auto servers = base::json::encode(cxTrickyTexts());
  auto names = base::json::encode(cxTrickyNames());
  ASSERT_TRUE(servers && names);
  args.push_back(dir.write("tricky.json", "{\"server\":" + *servers + ",\"name\":" + *names + "}"));
  // Every hand-written file reads as YAML too.
  for (const char* golden :
       {"empty.yaml", "proxies.yaml", "groups.yaml", "rules-remote.yaml", "rules-local.yaml"}) {
    args.push_back(
        (testing::sourceDir() / "tests/proxy/importer/testdata/clash_export" / golden).string());
  }
  testing::mustRun(*python, args);
}

// The writer's one failure: a text that is not UTF-8 names its key, and the warnings come back.
TEST(ClashExport, TextThatIsNotUTF8Fails) {
  model::Profile p = cxEmpty();
  p.Proxies = {cxProxy("p1", "Old", "socks4", "192.0.2.1", 1080),
               cxProxy("p2", "A", "socks5", "192.0.2.2", 1080)};
  (*p.Proxies)[1].Password = "pw\xc3";
  ExportResult r = ExportClash(p);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "clash: the value of \"password\" is not valid UTF-8");
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(r.Warnings, std::vector<std::string>{
                            "proxy Old was not exported: Clash/mihomo has no SOCKS4 proxies"});
}

// Provider names past the length of an implicit key are written as explicit keys.
TEST(ClashExport, LongProviderNames) {
  model::Profile p = cxEmpty();
  const std::string longName(1500, 'n');
  p.Subscriptions = {cxSub("sub1", longName, "https://s.example", 1, "")};
  const std::string data = cxExport(p);
  EXPECT_NE(data.find("  ? " + longName + "\n  :\n    type: http\n"), std::string::npos);
  const YAML::Node doc = YAML::Load(data);
  EXPECT_EQ(doc["proxy-providers"][longName]["url"].as<std::string>(), "https://s.example");
}

}  // namespace
}  // namespace orvo::proxy::importer
