/*
 * Exercises the importer's entry points: Detect's verdicts from content and file name, the line
 * and key counters it weighs, Import's size limit, refusals and profile naming, Orvo's own profile
 * format read back from what the store saved, and proxy lists with their bounds. Each test hands
 * text and a file name to Import, or a single importer such as importNative or importLinks, and
 * then compares the reported kind, the profile, the warnings or the error message exactly. The
 * memory test reads the process's resident-set figures around one import of a list built to the
 * size limit.
 */
#include "proxy/importer/importer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "proxy/core/profiles.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/links.hpp"
#include "proxy/importer/util.hpp"
#include "support/memory_status.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::importer {
namespace {

using Strings = std::vector<std::string>;

// Encodes a whole profile so two profiles can be compared as text; a field that differs shows up
// in the string diff. The dereference expects encoding to succeed.
std::string json(const model::Profile& p) { return *base::json::encode(p); }

// Builds n copies of the line, each followed by "\n", with the exact size reserved up front;
// lines(2, "a:1") gives "a:1\na:1\n", 8 bytes.
std::string lines(size_t n, std::string_view line) {
  std::string out;
  out.reserve(n * (line.size() + 1));
  for (size_t i = 0; i < n; ++i) out.append(line).append("\n");
  return out;
}

// ---- detection ----

struct DetectCase {
  // A label for failure output. An empty name means Detect gets no file name and must decide from
  // the content alone.
  const char* what;
  std::string data;
  std::string name;
  std::string want;
};

TEST(Detect, Kinds) {
  const std::string ppxRoot = "<ProxifierProfile version=\"102\" platform=\"Windows\">";
  // The XML declaration plus a comment of 8200 dashes puts the Proxifier root past the first 8192
  // bytes. The cases below show that such a root is found only when the name ends in ".ppx",
  // matched without regard to case.
  const std::string longPrologue = "<?xml version=\"1.0\"?>\n<!--" + std::string(8200, '-') + "-->";
  const DetectCase cases[] = {
      {"empty", "", "x.txt", "unknown"},
      {"white space only", " \r\n\t \n", "x.yaml", "unknown"},

      {"proxifier root", "<?xml version=\"1.0\"?>\n" + ppxRoot, "", "ppx"},
      {"root after 8192 bytes", longPrologue + ppxRoot, "profile.xml", "unknown"},
      {"root after 8192 bytes, .PPX", longPrologue + ppxRoot, "profile.PPX", "ppx"},
      {"other markup", "<html></html>", "x.txt", "unknown"},

      {"own profile with groups", R"({"proxies":[],"rules":[],"options":{},"groups":[]})", "",
       "velmora"},
      {"own profile with version", R"({"version":1,"proxies":[],"rules":[],"options":{}})", "",
       "velmora"},
      {"own profile names are case-sensitive",
       R"({"Version":1,"Proxies":[],"Rules":[],"Options":{}})", "", "unknown"},
      {"outbounds without options", R"({"proxies":[],"rules":[],"groups":[],"outbounds":[]})", "",
       "singbox"},
      {"sing-box rule-set source", R"({"version":2,"rules":[{"domain":["a.test"]}]})", "",
       "ruleset"},
      {"dns alone", R"({"dns":{"servers":[]}})", "", "singbox"},
      {"no listed member", R"({"a":1})", "", "unknown"},
      {"no listed member, .json", R"({"a":1})", "x.JSON", "singbox"},
      {"no listed member, .jsonc", R"({"a":1})", "x.jsonc", "unknown"},
      {"names read before a syntax error count", "{\"log\":{},\"x\":[1,2", "", "singbox"},
      {"names after a syntax error do not", "{\"a\":1,,\"log\":{}}", "", "unknown"},
      {"comments inside", "{ // the log\n\"log\": {} /* level */ }", "", "singbox"},
      {"leading comment", "// generated\n/* v2 */\n{\"outbounds\":[]}", "", "singbox"},
      {"leading comment, no verdict, text road", "// generated\n{\"a\":1}", "", "unknown"},
      {"leading comment, no verdict, .json", "// generated\n{\"a\":1}", "x.json", "singbox"},
      {"byte-order mark", "\xEF\xBB\xBF  {\"dns\":{}}", "", "singbox"},

      {"surge section", "# c\n[General]\nloglevel = notify\n", "", "surge"},
      {"surge section with blanks and case", "[ Proxy Group ]\n", "", "surge"},
      {"unknown section", "[Owner]\nname = x\n", "", "unknown"},

      {"clash key in capitals", "Proxies:\n  - name: a\n", "", "clash"},
      {"clash key with a tab after the colon", "mixed-port:\t7890\n", "", "clash"},
      {"key without a blank after the colon", "proxies:value\n", "", "unknown"},
      {"indented key", "name: x\n  proxies:\n", "", "unknown"},
      {"port alone", "port: 7890\n", "", "unknown"},
      {"port alone, .yml", "port: 7890\n", "config.yml", "clash"},
      {"port with mode", "port: 7890\nmode: rule\n", "", "clash"},
      {"port with log-level", "port: 7890\nlog-level: info\n", "", "clash"},
      {"clash rule provider", "payload:\n  - DOMAIN-SUFFIX,a.test\n", "", "ruleset"},

      {"share link", "ss://YWVzLTEyOC1nY206dGVzdA@h.test:8388#a\n", "", "links"},
      {"refused scheme in capitals", "VMESS://eyJ2IjoiMiJ9\n", "", "links"},
      {"base64 body of share links",
       base::base64Encode("trojan://pw@h.test:443#x\nss://YWVzLTEyOC1nY206dGVzdA@h.test:1\n",
                          base::Base64Alphabet::standard, true),
       "", "links"},
      {"base64 body without a scheme",
       base::base64Encode("foo://a\nbar://b\n", base::Base64Alphabet::standard, true), "",
       "unknown"},

      {"three proxy lines, three rule lines",
       "1.2.3.4:1080\nh.test:8080:u:p\n[::1]:1080\nDOMAIN,a.test,DIRECT\n0.0.0.0 ads.test\n"
       "||tracker.test^\n",
       "", "links"},
      {"two proxy lines, three rule lines",
       "1.2.3.4:1080\nh.test:8080:u:p\nDOMAIN,a.test,DIRECT\n0.0.0.0 ads.test\n||tracker.test^\n",
       "", "ruleset"},
      {"hosts file", "# hosts\n127.0.0.1 localhost\n0.0.0.0 ads.test\n", "", "ruleset"},
      {"adblock list", "! comment\n||ads.test^\n||.tracker.test^\n", "", "ruleset"},
      {"domain list", "// c\n.example.test\nexample.org\n", "", "ruleset"},
      {"rule lines in lower case", "domain-suffix,a.test\nip-cidr,10.0.0.0/8,no-resolve\n", "",
       "ruleset"},
      {"unknown rule type", "FOO,a.test\n", "", "unknown"},

      {"extension .conf", "hello world\n", "x.conf", "surge"},
      {"extension .ini", "hello world\n", "x.ini", "surge"},
      {"extension .sgmodule", "hello world\n", "x.sgmodule", "surge"},
      {"extension .ppx on the text road", "hello world\n", "x.ppx", "ppx"},
      {"extension .yaml", "hello world\n", "dir/x.YAML", "clash"},
      {"extension .json on the text road", "hello world\n", "x.json", "singbox"},
      {"no extension", "hello world\n", "x", "unknown"},
      {"a leading dot is no extension", "hello world\n", ".yaml", "unknown"},
  };
  // Each case is reported by its label, and a failure does not stop the remaining cases.
  for (const DetectCase& c : cases) {
    EXPECT_EQ(Detect(c.data, c.name), c.want) << c.what;
  }
}

// Builds UTF-16LE by hand: the bytes FF FE, then each code unit low byte first. The text is ASCII,
// so every high byte is zero, and a "surge" verdict shows the text was decoded before the section
// header was looked for.
TEST(Detect, UTF16WithByteOrderMark) {
  const std::u16string text = u"[General]\r\nloglevel = notify\r\n";
  std::string le = "\xFF\xFE";
  for (const char16_t u : text) {
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
  }
  EXPECT_EQ(Detect(le, ""), "surge");
}

TEST(Detect, LooksAtTheFirstMiBOnly) {
  // The share link after the first MiB is not seen: the head is one long comment line.
  const std::string comment = "#" + std::string(size_t{1} << 20, 'x') + "\n";
  EXPECT_EQ(Detect(comment + "ss://YWVzLTEyOC1nY206dGVzdA@h.test:1\n", ""), "unknown");
  // A JSON member beyond it is not read either.
  const std::string padded =
      "{\"a\":\"" + std::string(size_t{1} << 20, 'x') + "\",\"outbounds\":[]}";
  EXPECT_EQ(Detect(padded, ""), "unknown");
  EXPECT_EQ(Detect("{\"a\":\"x\",\"outbounds\":[]}", ""), "singbox");
}

TEST(DetectParts, LineCounts) {
  // Keys come back lowercased ("Proxies" gives "proxies"). These are left out: "a b" with a blank,
  // "x:y" with no blank after the colon, "- rules" as a list item, " dns" as indented, and
  // "9lives". A tab after the colon counts, as in "log_level".
  EXPECT_EQ(yamlTopKeys({"Proxies:", "proxy-groups: []", "a b: x", "x:y",
                         "- rules:", " dns:", "log_level:\tinfo", "9lives: 1"}),
            (std::set<std::string, std::less<>>{"proxies", "proxy-groups", "log_level"}));
  EXPECT_EQ(countLinkLines({"ss://a", " SOCKS5://h:1 ", "://x", "foo://a", "x ss://a", "hy2://a"}),
            3u);
  // Only the first 400 lines are weighed.
  std::vector<std::string> many(400, "DOMAIN,a.test");
  many.push_back("1.2.3.4:1080");
  // The pair is proxy lines then rule lines. The 400 DOMAIN lines fill the window, so the proxy
  // line at index 400 is never weighed and the first count stays 0.
  EXPECT_EQ(classifyLines(many), (std::pair<size_t, size_t>{0, 400}));
}

// ---- the entry ----

TEST(Import, SizeLimit) {
  std::string data = "socks5://h.test:1080\n";
  // Pads with spaces to exactly kMaxFileSize: a file at the limit is still read, and the trailing
  // blanks add no proxy. The second import, one byte longer, is refused.
  data.resize(kMaxFileSize, ' ');
  auto r = Import(data, "big.txt");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "links");
  EXPECT_EQ(r->profile.Proxies->size(), 1u);

  data += ' ';
  r = Import(data, "big.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the file is larger than 20 MB");
}

TEST(Import, Refusals) {
  const struct {
    std::string data;
    std::string name;
    std::string error;
  } cases[] = {
      {"", "x.txt", std::string(kUnrecognisedFile)},
      {"   \n ", "", std::string(kUnrecognisedFile)},
      {"hello world", "notes", std::string(kUnrecognisedFile)},
      {"- a\n- b\n", "a.yaml",
       "clash: not a Clash/mihomo configuration (the top level is not a mapping)"},
      {"<ProxifierProfile", "a.ppx", "ppx: the file ends before the profile does"},
      {"[MITM]\nhostname = a.test\n", "a.conf",
       "surge: not a Surge or Shadowrocket configuration (no [General], [Proxy], [Proxy Group] "
       "or [Rule] section)"},
      // Formats whose importers this build does not have.
      {"PROCESS-NAME,foo\n", "a.list",
       "the rule set has no entries that could be read (rule set: \"PROCESS-NAME,foo\" was "
       "skipped (rule sets hold hosts only))"},
      {R"({"log":{}})", "a.json",
       "sing-box: not a sing-box configuration (no outbounds, route, dns or inbounds)"},
  };
  for (const auto& c : cases) {
    auto r = Import(c.data, c.name);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Import, NamesTheProfileAfterTheFile) {
  const struct {
    std::string name;
    std::string profile;
    std::string imported;
  } cases[] = {
      {"My Config.old.yaml", "My Config.old", "My Config.old.yaml"},
      {"/home/u/Downloads/a.b.c", "a.b", "a.b.c"},
      {"C:\\Users\\u\\list.txt", "list", "list.txt"},
      {".yaml", ".yaml", ".yaml"},
      {"noext", "noext", "noext"},
      {"subscription", "subscription", "subscription"},
      {"", "Imported profile", ""},
      {"dir/", "Imported profile", ""},
  };
  for (const auto& c : cases) {
    // One link with a scheme plus one bare host:port line make the text a link list, whatever the
    // name.
    auto r = Import("socks5://h.test:1080\nh2.test:3128\n", c.name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->profile.Name, c.profile) << c.name;
    for (const model::Proxy& p : *r->profile.Proxies) EXPECT_EQ(p.Imported, c.imported) << c.name;
  }
}

// ---- own profiles ----

// A profile using every field, in the shape finalize leaves alone.
model::Profile fullProfile() {
  // Starts from the defaults named "Work" and decodes the JSON over them, so any field the JSON
  // omits keeps its default.
  model::Profile p = model::Defaults("Work");
  const base::Status st = base::json::decode(R"({
    "proxies": [
      {"id": "p1", "label": "Office <HTTPS> & more", "type": "https", "host": "proxy.test",
       "port": 8443, "username": "alice", "password": "s3cret\"q\"", "auth": "ntlm",
       "userAgent": "Agent/1.0", "sendHostname": false,
       "tls": {"serverName": "sni.test", "insecure": true, "alpn": ["h2", "http/1.1"],
               "fingerprint": "ab"},
       "udp": true, "interface": "en0", "notes": "line\u2028separator",
       "imported": "sub:sub1"},
      {"id": "p2", "type": "socks4", "host": "10.0.0.1", "port": 1080, "socks4a": true,
       "userId": "uid", "sendHostname": true},
      {"id": "p3", "type": "shadowsocks", "host": "ss.test", "port": 8388, "password": "pw",
       "cipher": "aes-256-gcm"},
      {"id": "p4", "type": "ssh", "host": "ssh.test", "port": 22, "username": "u",
       "sshKey": "-----BEGIN KEY-----\nabc\n-----END KEY-----\n", "sshHostKey": "SHA256:x"}
    ],
    "groups": [
      {"id": "g1", "name": "Auto", "type": "urltest",
       "members": [{"ref": "p1", "enabled": true}, {"ref": "p2", "enabled": false}],
       "selected": "p1", "testUrl": "https://www.test/generate_204", "interval": 600,
       "timeout": 3000, "tolerance": 50, "directIfAllFail": true, "strategy": "round-robin"},
      {"id": "g2", "name": "Chain", "type": "chain",
       "members": [{"ref": "g1", "enabled": true}, {"ref": "p3", "enabled": true}]}
    ],
    "rules": [
      {"id": "r1", "name": "Browser", "enabled": true, "apps": "Safari; \"Google Chrome\"",
       "hosts": "+.example.test; 10.0.0.0/8", "ports": "80; 443", "network": "tcp",
       "action": {"type": "proxy", "ref": "g2"}, "ruleSet": "rs1", "ssids": "Home",
       "interface": "utun3", "dns": "remote", "quic": "block", "notes": "a > b",
       "autoCreated": true},
      {"id": "r2", "name": "Off", "enabled": false, "action": {"type": "block"}},
      {"id": "r-default", "name": "Default", "enabled": true, "default": true,
       "action": {"type": "proxy", "ref": "p4"}}
    ],
    "dns": {"mode": "remote", "tryLocalFirst": true, "onlyListed": true, "list": "+.corp.test",
            "servers": ["https://dns.test/dns-query", "system"], "fakeIPv4": "198.18.0.0/16",
            "fakeIPv6": "fdfe:dcba:9876::/64", "blockNonAddress": true,
            "leakProtection": false, "ipv6": "block"},
    "options": {"mode": "tun", "handleDirect": true, "loopDetection": false,
                "killSwitch": true, "blockQuic": false, "otherUsers": true,
                "listenPort": 8080, "allowLan": true, "inboundUser": "user",
                "inboundPass": "pass", "connectTimeout": 30, "maxConnections": 500,
                "logLevel": "debug", "trafficDump": true, "excludeApps": "Mail",
                "excludeHosts": "*.apple.com", "systemProxyBypass": "<local>"},
    "ruleSets": [{"id": "rs1", "name": "Ads", "url": "https://lists.test/ads.txt",
                  "format": "auto", "entries": "ads.test\nkeyword:track", "interval": 12,
                  "updated": "2024-05-01T10:00:00Z", "etag": "\"abc\"", "sha256": "0123"}],
    "subscriptions": [{"id": "sub1", "name": "Provider", "url": "https://sub.test/list",
                       "interval": 6, "updated": "2024-05-02T11:00:00Z", "etag": "W/\"x\"",
                       "group": "g1"}]
  })",
                                             p);
  // EXPECT rather than ASSERT because the function must still return the profile.
  EXPECT_TRUE(st) << st.error().message();
  return p;
}

// Round trip: the store saves into a temporary folder, and Import must read the bytes back as
// "velmora" with no warnings and an identical encoding. The full profile covers every field; the
// plain one covers the defaults.
TEST(ImportNative, ReadsBackWhatTheStoreWrote) {
  testing::TempDir dir;
  auto store = core::NewProfileStore(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  for (model::Profile saved : {fullProfile(), model::Defaults("Plain")}) {
    ASSERT_TRUE((*store)->Save(saved));
    // The test expects the store to write the profile under its name plus ".json"; an empty read
    // fails here rather than in Import.
    const std::string file = saved.Name + ".json";
    const std::string bytes = dir.read(file);
    ASSERT_FALSE(bytes.empty()) << "the store wrote no " << file;

    auto r = Import(bytes, file);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, "velmora");
    EXPECT_EQ(r->warnings, Strings{}) << saved.Name;
    EXPECT_EQ(json(r->profile), json(saved));
  }
}

TEST(ImportNative, Reading) {
  // Holds every member but rules, so each case can add its own rules member and detection still
  // sees an own profile.
  const std::string head = R"("proxies":[],"options":{},"groups":[],)";
  const struct {
    const char* what;
    std::string data;
    std::string name;  // of the profile, imported as "file.json"
    size_t proxies;
    size_t rules;
    Strings warnings;
  } cases[] = {
      {"saved name kept", "{" + head + R"("rules":[],"name":"Saved"})", "Saved", 0, 1, {}},
      {"empty name takes the stem", "{" + head + R"("rules":[],"name":""})", "file", 0, 1, {}},
      {"rules null: the two default rules", "{" + head + R"("rules":null})", "file", 0, 2, {}},
      {"newer version",
       "{" + head + R"("rules":[],"version":3})",
       "file",
       0,
       1,
       {"This profile was saved by a newer version of Orvo Proxy Manager (format 3); settings "
        "this version does not know were left out."}},
      {"version 0", "{" + head + R"("rules":[],"version":0})", "file", 0, 1, {}},
      {"keys without regard to case, unknown keys ignored",
       R"({"proxies":[{"ID":"a","Type":"socks5","HOST":"h.test","port":1}],"rules":[],)"
       R"("options":{"ListenPort":1081},"groups":[],"NAME":"Mixed","colour":"blue"})",
       "Mixed",
       1,
       1,
       {}},
      {"comments", "// exported\n{" + head + R"(/* none */ "rules":[],"name":"C"})", "C", 0, 1, {}},
      {"allow LAN without a password",
       R"({"proxies":[],"rules":[],"options":{"allowLan":true,"inboundUser":"u"},"groups":[]})",
       "file",
       0,
       1,
       {std::string(kAllowLanOff)}},
  };
  for (const auto& c : cases) {
    auto r = Import(c.data, "file.json");
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->kind, "velmora") << c.what;
    EXPECT_EQ(r->profile.Name, c.name) << c.what;
    EXPECT_EQ(r->profile.Proxies->size(), c.proxies) << c.what;
    EXPECT_EQ(r->profile.Rules->size(), c.rules) << c.what;
    EXPECT_EQ(r->profile.Version, 1) << c.what;
    EXPECT_EQ(r->warnings, c.warnings) << c.what;
    EXPECT_FALSE(r->profile.Options.AllowLAN) << c.what;
  }
}

TEST(ImportNative, StartsFromTheDefaultProfile) {
  // Without a rules member (which detection needs, so this goes straight to the importer).
  auto r = importNative(R"({"proxies":[{"id":"a","type":"socks5","host":"h.test","port":1}],)"
                        R"("dns":{"mode":"local"},"options":{"listenPort":1081}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "velmora");
  const model::Profile& p = r->profile;
  const model::Profile def = model::Defaults("");
  EXPECT_EQ(p.Name, "");
  EXPECT_EQ(p.DNS.Mode, "local");
  EXPECT_EQ(p.DNS.List, def.DNS.List);  // a nested object replaces only what it names
  EXPECT_EQ(p.DNS.Servers, (std::optional<Strings>{{"system"}}));
  EXPECT_EQ(p.Options.ListenPort, 1081);
  EXPECT_EQ(p.Options.SystemProxyBypass, def.Options.SystemProxyBypass);
  ASSERT_EQ(p.Rules->size(), 2u);
  EXPECT_EQ((*p.Rules)[0].ID, "r-localhost");
  EXPECT_EQ((*p.Rules)[1].ID, "r-default");
  EXPECT_TRUE(p.Groups && p.Groups->empty());

  // Import leaves the origin of an own profile's proxies alone.
  auto named = Import(R"({"proxies":[{"id":"a","type":"socks5","host":"h.test","port":1}],)"
                      R"("rules":[],"options":{},"version":1})",
                      "mine.json");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->profile.Proxies->at(0).Imported, "");
}

TEST(ImportNative, UnreadableFiles) {
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {"{\"version\":1,\"proxies\":[],\"rules\":[],\n\"options\":{\"mode\": off}}",
       "this Orvo Proxy Manager profile cannot be read: options.mode: expected a value, got 'o' "
       "at offset 57 (line 2, column 20)"},
      {R"({"version":1,"proxies":[{"port":"80"}],"rules":[],"options":{}})",
       "this Orvo Proxy Manager profile cannot be read: proxies[0].port: expected a whole "
       "number, got a string"},
      {R"({"version":1,"proxies":[],"rules":[],"options":{})",
       "this Orvo Proxy Manager profile cannot be read: options: the text ends too soon at "
       "offset 49 (line 1, column 49)"},
  };
  for (const auto& c : cases) {
    auto r = Import(c.data, "broken.json");
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// ---- proxy lists ----

TEST(ImportLinks, ListBecomesAFinalisedProfile) {
  auto r = Import(
      "# my proxies\n"
      "socks5://u:p@a.test:1080#First\n"
      "b.test:3128\n"
      "vless://id@c.test:443\n",
      "Home.txt");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "links");
  const model::Profile& p = r->profile;
  EXPECT_EQ(p.Name, "Home");
  ASSERT_EQ(p.Proxies->size(), 2u);
  EXPECT_EQ((*p.Proxies)[0].ID, "p1");
  EXPECT_EQ((*p.Proxies)[0].Label, "First");
  EXPECT_EQ((*p.Proxies)[1].ID, "p2");
  EXPECT_EQ((*p.Proxies)[1].Host, "b.test");
  for (const model::Proxy& x : *p.Proxies) EXPECT_EQ(x.Imported, "Home.txt");
  ASSERT_EQ(p.Rules->size(), 1u);
  EXPECT_EQ(p.Rules->at(0).ID, "r-default");
  EXPECT_EQ(p.DNS.Servers, (std::optional<Strings>{{"system"}}));
  EXPECT_EQ(p.Version, 1);
  EXPECT_EQ(r->warnings,
            (Strings{"line 4: vless:// proxies are not supported; it was skipped",
                     "1 lines without a scheme were imported as SOCKS5 proxies; choose another "
                     "type if they are HTTP proxies"}));
}

TEST(ImportLinks, NothingReadable) {
  auto r = importLinks("vless://id@c.test:443\nhy2://x@e.test:443\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no proxies could be read from the list (line 1: vless:// proxies are not supported; "
            "it was skipped)");
}

// Outside input quoted in a warning or an error is cut to 300 code points and "…".
TEST(ImportLinks, LongInputIsQuotedShort) {
  const std::string host(1 << 20, 'a');
  // A 1 MiB host with '_' is refused and quoted as its first 300 code points plus "…". The second
  // line "b:1" keeps the import successful so the warning can be read.
  auto r = Import("socks5://" + host + "_:80\nb:1\n", "links.txt");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->warnings.empty());
  EXPECT_EQ(r->warnings[0], "line 1: \"" + std::string(300, 'a') +
                                "\"… is not a host name or address; it was skipped");
  // Alone, the invalid host leaves no proxy, so the import fails. The error must stay short, and
  // only its first 300 bytes are printed on failure.
  auto refused = Import(host + "%:80\n", "list.txt");
  ASSERT_FALSE(refused);
  EXPECT_LT(refused.error().message().size(), 500u) << refused.error().message().substr(0, 300);
}

TEST(ImportLinks, ExactlyTheProxyBound) {
  // The proxy bound is inclusive: exactly kMaxListProxies lines are all kept.
  auto r = Import(lines(kMaxListProxies, "a:1"), "many.txt");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->profile.Proxies->size(), kMaxListProxies);
}

TEST(ImportLinks, AdversarialListStaysBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "memory figures under a sanitizer say nothing about the importer";
#endif
  // 20 MiB of the shortest line that reads as a proxy.
  const std::string data = lines(kMaxFileSize / 4, "a:1");
  // The peak is reset after the input is built, so its 20 MiB sits in "before" and only what the
  // import adds counts toward the peak.
  if (!testing::resetPeak()) {
    GTEST_SKIP() << "the peak resident set cannot be reset here";
  }
  const long before = testing::statusKiB("VmRSS");
  auto r = Import(data, "subscription");
  const long peak = testing::statusKiB("VmHWM");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the list holds more than 100000 proxies");
  ASSERT_GT(before, 0);
  // The limit is in KiB, so 1024 * 1024 allows the import 1 GiB above the resident set it started
  // from.
  EXPECT_LT(peak - before, 1024 * 1024) << "KiB above the resident set before the import";
}

}  // namespace
}  // namespace orvo::proxy::importer
