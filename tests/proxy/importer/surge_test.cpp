// The Surge/Shadowrocket import: the refusals and bounds, the reading of the text into
// sections and of proxy and group lines into parameters, one row per behaviour of [General],
// [Proxy], [Proxy Group] and [Rule] (each with its exact warnings in order), and the
// hand-written files under testdata/surge with their expected profiles.
#include "proxy/importer/surge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/import_rows.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/rulelogic.hpp"
#include "support/source_tree.hpp"

namespace orvo::proxy::importer {
namespace {

using importtest::refs;
using importtest::Row;
using importtest::runRows;
using importtest::Warnings;

const model::Group* surgeGroupNamed(const model::Profile& p, std::string_view name) {
  for (const model::Group& g : *p.Groups) {
    if (g.Name == name) return &g;
  }
  return nullptr;
}

// The one refusal text expected for every input with none of the four read sections; Refusals
// compares it character for character.
constexpr std::string_view kNotSurge =
    "surge: not a Surge or Shadowrocket configuration (no [General], [Proxy], [Proxy Group] or "
    "[Rule] section)";

// Four inputs are each refused with the same message: only unread sections, empty text, a proxy
// line with no header before it, and a header with no closing bracket, which is not taken as a
// section. The last check sends one byte over kMaxFileSize and expects the size message instead.
TEST(SurgeImport, Refusals) {
  // Each literal is copied into a std::string so it can be streamed after a failed assertion to
  // name the failing input.
  for (const std::string data : {"[Host]\na.test = 1.2.3.4\n[MITM]\nhostname = x\n", "",
                                 "proxy = http, 1.2.3.4, 80\n", "[General\n"}) {
    auto r = ImportSurge(data);
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(r.error().message(), kNotSurge) << data;
  }
  // Every byte is '#', which would parse as comment lines, so the size message can only come from
  // a check that runs before any reading of the text.
  auto big = ImportSurge(std::string(kMaxFileSize + 1, '#'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the file is larger than 20 MB");
}

TEST(SurgeImport, MoreProxiesThanTheBoundEndTheImport) {
  std::string conf = "[Proxy]\n";
  // The loop bound is inclusive, so kMaxSurgeProxies + 1 proxy lines are written, exactly one past
  // the bound.
  for (size_t i = 0; i <= kMaxSurgeProxies; ++i) {
    conf += fmt::format("p{} = socks5, 10.0.0.1, 1080\n", i);
  }
  auto r = ImportSurge(conf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "surge: the file holds more than 100000 proxies");
}

TEST(SurgeImport, MoreGroupMembersThanTheBoundEndTheImport) {
  // 1,000 groups that each take all of 2,001 proxies: members no line pays for.
  std::string conf = "[Proxy]\n";
  // 2,001 proxies times 1,000 groups that each include all of them gives 2,001,000 members, just
  // over the 2,000,000 in the expected message, while the file itself stays small.
  for (int i = 0; i < 2001; ++i) conf += fmt::format("p{} = socks5, 10.0.0.1, 1080\n", i);
  conf += "[Proxy Group]\n";
  for (int g = 0; g < 1000; ++g) conf += fmt::format("g{} = select, include-all-proxies=1\n", g);
  auto r = ImportSurge(conf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "surge: the groups of the file hold more than 2000000 members");
}

TEST(SurgeImport, ReadsSectionsAndLines) {
  const std::string text =
      "orphan = 1\n"
      "#!MANAGED-CONFIG https://a.test/one interval=60\n"
      "[ General ]\r\n"
      "  loglevel = notify  \r\n"
      "; semicolon\n"
      "# hash\n"
      "// slashes\n"
      "\n"
      "[PROXY]\n"
      "a = http, 1.2.3.4, 80\n"
      "[general]\n"
      "ipv6 = false\n"
      "#!MANAGED-CONFIG\n"
      "#!MANAGED-CONFIG https://b.test/two\n"
      "#!MANAGED-CONFIGX\n"
      "[URL Rewrite]\n"
      "[]\n"
      "x\n";
  const iniDoc d = parseINI(text);
  EXPECT_EQ(d.order, (std::vector<std::string>{"general", "proxy", "url rewrite", ""}));
  EXPECT_EQ(d.names.at("general"), "General");
  EXPECT_EQ(d.names.at("proxy"), "PROXY");
  // Line numbers are 1-based over the whole text, counting headers, comments, blank lines and
  // marker lines, so warnings can point back at the file.
  EXPECT_EQ(d.section("general"),
            (std::vector<iniLine>{{4, "loglevel = notify"}, {12, "ipv6 = false"}}));
  EXPECT_EQ(d.section("proxy"), (std::vector<iniLine>{{10, "a = http, 1.2.3.4, 80"}}));
  EXPECT_EQ(d.section(""), (std::vector<iniLine>{{1, "orphan = 1"}, {18, "x"}}));
  // Asking for a section that never appeared returns an empty list rather than failing.
  EXPECT_TRUE(d.section("rule").empty());
  EXPECT_EQ(d.managed, "https://b.test/two");
  // The marker is case-sensitive.
  EXPECT_EQ(parseINI("#!managed-config https://a.test/\n[Rule]\n").managed, "");
}

TEST(SurgeImport, SplitsAndReadsParameters) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } splits[] = {
      {"", {""}},
      {"a, b ,c", {"a", "b", "c"}},
      {"a,,", {"a", "", ""}},
      {R"(ss, h, 1, password="x,y", b)", {"ss", "h", "1", R"(password="x,y")", "b"}},
      // There is no escape; an unclosed quote runs to the end.
      {R"(a, "b\", c)", {"a", R"("b\")", "c"}},
      {R"(a, "b, c)", {"a", R"("b, c)"}},
  };
  // Pieces are split on commas and trimmed. An empty text yields one empty piece and "a,," yields
  // three. A double quote protects commas and stays in the piece. A backslash escapes nothing, so
  // in the fifth case the quote closes right after it.
  for (const auto& c : splits) EXPECT_EQ(splitParams(c.text), c.pieces) << c.text;

  const struct {
    std::string in, out;
  } quotes[] = {{R"( "a b" )", "a b"}, {R"("")", ""}, {R"(")", R"(")"}, {R"("a)", R"("a)"}};
  // unquote trims spaces, then removes one pair of enclosing quotes only when both ends have one.
  // A lone quote or an opening quote with no close is returned unchanged.
  for (const auto& c : quotes) EXPECT_EQ(unquote(c.in), c.out) << c.in;

  // The trailing 1 skips the first piece, the type. Every other piece goes either to kv or to
  // positional, in order. The expected result shows that "Password=x", "key=v", "=v", "x=y=z" and
  // "a_b-c=1" stay positional while "9-9" and "tls13" become keys. Spaces around '=' are trimmed,
  // a later "password" overwrites the quoted earlier value, and a quoted positional piece is
  // unquoted.
  const surgeParams p = params({"type", "host", "username=u", "Password=x", "key=v",
                                "skip-cert-verify = true", R"(password=" p,w ")", "password=later",
                                "=v", "x=y=z", "a_b-c=1", R"("quoted")", "9-9=n", "tls13=1"},
                               1);
  EXPECT_EQ(p.positional, (std::vector<std::string>{"host", "Password=x", "key=v", "=v", "x=y=z",
                                                    "a_b-c=1", "quoted"}));
  const std::map<std::string, std::string, std::less<>> want = {{"username", "u"},
                                                                {"skip-cert-verify", "true"},
                                                                {"password", "later"},
                                                                {"9-9", "n"},
                                                                {"tls13", "1"}};
  EXPECT_EQ(p.kv, want);
}

TEST(SurgeImport, ReadsNumbers) {
  const struct {
    std::string text;
    std::optional<int64_t> millis;
  } timeouts[] = {
      {"2.5", 2500},
      {"5", 5000},
      {" 1e1 ", 10000},
      {"+.5", 500},
      {"0.0009", 0},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},
      {"9223372036854776", std::nullopt},
      {"1e15", 1000000000000000000},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"5s", std::nullopt},
      {"1e", std::nullopt},
  };
  // Seconds in decimal are turned into milliseconds by truncation. "0.0009" is 0.9 ms and gives 0,
  // yet a literal "0" and any negative value are refused. "1e15" gives 10^18 ms, which fits in
  // int64. "9223372036854776" times 1000 is 9223372036854776000, above INT64_MAX
  // (9223372036854775807), so it is refused. Hex, units, bare exponents and non-finite values are
  // refused as well.
  for (const auto& c : timeouts) EXPECT_EQ(surgeTimeoutMillis(c.text), c.millis) << c.text;

  const struct {
    std::string text;
    std::optional<int64_t> value;
  } ints[] = {{"600", 600},
              {"+7", 7},
              {"-3", -3},
              {"9223372036854775807", INT64_MAX},
              {"-9223372036854775808", INT64_MIN},
              {"9223372036854775808", std::nullopt},
              {"1.5", std::nullopt},
              {"", std::nullopt},
              {"-", std::nullopt},
              {"0x1", std::nullopt}};
  // Base-10 int64 with an optional sign over the full range. One past INT64_MAX, a fraction, a
  // lone sign, an empty text and hex are all refused.
  for (const auto& c : ints) EXPECT_EQ(surgeInteger(c.text), c.value) << c.text;
}

TEST(SurgeImport, Sections) {
  // Each row gives a name, the input, an optional check of the imported profile (nullptr checks
  // only the warnings) and the expected warnings. A [Rule] section alone is enough to be read.
  // Unread sections warn once each under their first spelling. "[ url  Rewrite ]" keeps its inner
  // double space and so counts as a different section. A managed address is shown as scheme, host
  // and port only, dropping the path, query and parameters. An address with no scheme and host
  // becomes "the address", and a bare marker gives no warning.
  runRows(
      ImportSurge, "surge",
      {
          {"a [Rule] section alone",
           "[Rule]\nFINAL,DIRECT\n",
           [](const model::Profile& p) {
             ASSERT_EQ(p.Rules->size(), 1u);
             // FINAL,DIRECT alone yields a single rule whose action is direct.
             EXPECT_EQ(p.Rules->back().Action.Type, "direct");
           },
           {}},
          {"sections not read, once each with the name as first written",
           "[URL Rewrite]\n^http://a.test - reject\n[General]\n[url rewrite]\nx\n[MITM]\n"
           "[ url  Rewrite ]\n",
           nullptr,
           {"the [URL Rewrite] section was not imported", "the [MITM] section was not imported",
            "the [url  Rewrite] section was not imported"}},
          {"the managed address shows its scheme and host only",
           "#!MANAGED-CONFIG https://sub.test:8443/api/v1/client?token=SECRET interval=43200 "
           "strict=true\n[General]\n",
           nullptr,
           {"this is a managed profile from https://sub.test:8443; it was imported once and will "
            "not "
            "update itself"}},
          {"an unreadable managed address is not shown",
           "#!MANAGED-CONFIG token=SECRET\n[General]\n",
           nullptr,
           {"this is a managed profile from the address; it was imported once and will not update "
            "itself"}},
          {"the marker alone", "#!MANAGED-CONFIG\n[General]\n", nullptr, {}},
      });
}

TEST(SurgeImport, General) {
  // The last row writes allow-wifi-access twice, and the last value, yes, wins. It gives only the
  // finalize warning, just as the bracketed :: row does.
  runRows(
      ImportSurge, "surge",
      {
          {"defaults kept",
           "[General]\nno equals sign\nunknown-key = 1\nloglevel = loud\n",
           [](const model::Profile& p) {
             // A line without '=', an unknown key and an unknown log level change nothing. Options
             // are compared through their JSON encoding, so every field must match a fresh
             // profile, and the DNS servers remain the single "system" entry.
             const model::Profile fresh = newProfile();
             EXPECT_EQ(*base::json::encode(p.Options), *base::json::encode(fresh.Options));
             EXPECT_EQ(*p.DNS.Servers, std::vector<std::string>{"system"});
             EXPECT_EQ(p.DNS.IPv6, fresh.DNS.IPv6);
           },
           {}},
          {"log level, ipv6 and DNS servers across keys",
           "[General]\nLogLevel = VERBOSE\nipv6 = off\n"
           "dns-server = 8.8.8.8, 1.1.1.1, 8.8.8.8\n"
           "encrypted-dns-server = https://dns.test/dns-query, 1.1.1.1\n",
           [](const model::Profile& p) {
             EXPECT_EQ(p.Options.LogLevel, "verbose");
             EXPECT_EQ(p.DNS.IPv6, "block");
             ASSERT_TRUE(p.DNS.Servers);
             EXPECT_EQ(p.DNS.Servers->size(), 3u);
             EXPECT_EQ(p.DNS.Servers->front(), "8.8.8.8");
             EXPECT_EQ(p.DNS.Servers->back(), "https://dns.test/dns-query");
           },
           {}},
          {"notify is normal; a true ipv6 changes nothing",
           "[General]\nloglevel = notify\nipv6 = true\n",
           [](const model::Profile& p) {
             // "notify" maps to the log level "normal", and a true ipv6 leaves the default rather
             // than setting a value.
             EXPECT_EQ(p.Options.LogLevel, "normal");
             EXPECT_EQ(p.DNS.IPv6, newProfile().DNS.IPv6);
           },
           {}},
          {"skip-proxy drops empty and unsafe items, keeps repeats",
           "[General]\nskip-proxy = 127.0.0.1, , a;b, \"q\", *.local, 127.0.0.1\n",
           [](const model::Profile& p) {
             EXPECT_EQ(p.Options.SystemProxyBypass, "127.0.0.1; *.local; 127.0.0.1");
           },
           {}},
          {"an empty skip-proxy empties the bypass",
           "[General]\nskip-proxy =\n",
           [](const model::Profile& p) { EXPECT_EQ(p.Options.SystemProxyBypass, ""); },
           {}},
          {"always-real-ip and excluded routes",
           "[General]\nalways-real-ip = *.lan, -*.apple.com, bad host, *.lan, stun.test\n"
           "tun-excluded-routes = 10.0.0.0/8, 10.0.0.0/8, 300.1.1.1/8\n"
           "bypass-tun = 192.168.0.0/16\n",
           [](const model::Profile& p) {
             const std::vector<std::string> list = modelList(p.DNS.List);
             const std::vector<std::string> before = modelList(newProfile().DNS.List);
             ASSERT_EQ(list.size(), before.size() + 2);
             EXPECT_EQ(list[before.size()], "*.lan");
             EXPECT_EQ(list.back(), "stun.test");
             EXPECT_EQ(p.Options.ExcludeHosts, "10.0.0.0/8; 192.168.0.0/16");
           },
           {"[General] always-real-ip: \"bad host\" was not imported: " +
                parseHost("bad host").error().message(),
            "[General] tun-excluded-routes: \"300.1.1.1/8\" was not imported: " +
                parseHost("300.1.1.1/8").error().message()}},
          {"the first valid listening line wins; loopback keeps LAN off",
           "[General]\nhttp-listen = 127.0.0.1:99999\nhttp-listen = 127.0.0.1:6152\n"
           "socks5-listen = 0.0.0.0:6153\n",
           [](const model::Profile& p) {
             EXPECT_EQ(p.Options.ListenPort, 6152);
             EXPECT_FALSE(p.Options.AllowLAN);
           },
           {}},
          {"a bracketed :: listens on the LAN, with the finalize warning",
           "[General]\nmixed-listen = [::]:7000\n",
           [](const model::Profile& p) {
             // Brackets around :: are removed to read port 7000. The request to listen on the LAN
             // is dropped during finalize, which leaves AllowLAN off and adds kAllowLanOff.
             EXPECT_EQ(p.Options.ListenPort, 7000);
             EXPECT_FALSE(p.Options.AllowLAN);
           },
           {std::string(kAllowLanOff)}},
          {"a bare port; allow-wifi-access",
           "[General]\nsocks5-listen = 7001\nallow-wifi-access = false\nallow-wifi-access = yes\n",
           [](const model::Profile& p) { EXPECT_EQ(p.Options.ListenPort, 7001); },
           {std::string(kAllowLanOff)}},
      });
}

TEST(SurgeImport, Proxies) {
  runRows(
      ImportSurge, "surge",
      {
          {"line forms, repeats and built-in types",
           "[Proxy]\nno equals\n = http, 1.2.3.4, 80\nempty =\n"
           "a = socks5, 10.0.0.1, 1080\na = socks5, 10.0.0.2, 1080\n"
           "\"d\" = direct\nr = reject-tinygif\nr2 = REJECT-DROP\n"
           "[Rule]\nDOMAIN,x.test,d\nDOMAIN,y.test,r\nFINAL,a\n",
           [](const model::Profile& p) {
             ASSERT_EQ(p.Proxies->size(), 1u);
             EXPECT_EQ((*p.Proxies)[0].Host, "10.0.0.1");
             EXPECT_EQ((*p.Rules)[0].Action.Type, "direct");
             EXPECT_EQ((*p.Rules)[1].Action.Type, "block");
             EXPECT_EQ(p.Rules->back().Action.Ref, "p1");
           },
           {"[Proxy] line 2 is not \"name = type, …\" and was skipped",
            "[Proxy] line 3 is not \"name = type, …\" and was skipped",
            "[Proxy] line 4 is not \"name = type, …\" and was skipped",
            "[Proxy] the name \"a\" is used twice; line 6 was skipped"}},
          {"skip reasons, each recorded for later references",
           "[Proxy]\nv = VMess, a.test, 443\nk = kcp, a.test, 1\ns = http, a.test\n"
           "z = http, a.test, 0\nb = https, [], 443\nsp = socks5, \"a b\", 1\nw = trojan, a.test, "
           "443, "
           "password=x, ws=true\n"
           "c = ss, a.test, 1, password=x\n"
           "[Proxy Group]\ng = select, v, c\n"
           "[Rule]\nDOMAIN,x.test,k\n",
           [](const model::Profile& p) {
             // Every proxy is skipped, and each reason is kept so that later references can quote
             // it. Group g loses both members and warns that nothing usable is left. The rule
             // naming k is disabled and set to Block, with the reason in parentheses.
             EXPECT_TRUE(p.Proxies->empty());
             EXPECT_FALSE(p.Rules->front().Enabled);
           },
           {"proxy \"v\" was skipped: vmess proxies are not supported",
            "proxy \"k\" was skipped: unknown proxy type \"kcp\"",
            "proxy \"s\" was skipped: it has no server and port",
            "proxy \"z\" was skipped: it has no valid server and port",
            "proxy \"b\" was skipped: it has no valid server and port",
            "proxy \"sp\" was skipped: it has no valid server and port",
            "proxy \"w\" was skipped: the WebSocket transport is not supported",
            "proxy \"c\" was skipped: it has no encrypt-method",
            "group \"g\": member \"v\" was skipped (vmess proxies are not supported)",
            "group \"g\": member \"c\" was skipped (it has no encrypt-method)",
            "group \"g\" has no usable members",
            "rule \"DOMAIN x.test\" uses \"k\", which was skipped (unknown proxy type \"kcp\"); "
            "the "
            "rule was disabled and set to Block"}},
          {"https with an IPv6 server and positional credentials; http has no TLS",
           "[Proxy]\n"
           "h = https, [2001:db8::1], 443, user, \"p,w\", sni=s.test, skip-common-name-verify=1, "
           "alpn=\"h2, http/1.1\", server-cert-fingerprint-sha256=" +
               std::string(64, 'A') +
               ", udp-relay=true, interface=en0\n"
               "p = http, h.test, 8080, username=named, password=secret, sni=s.test\n"
               "s = socks5-tls, s.test, 1080, u\n"
               "t = Trojan, t.test, 443, pw, sni=t.test\n",
           [](const model::Profile& p) {
             // The brackets around the IPv6 server are removed. After the port, the positional
             // pieces are the username, then the password, and the quoted "p,w" keeps its comma.
             // skip-common-name-verify sets Insecure, and the 64-character fingerprint is
             // lowercased. The quoted alpn value is split on commas without trimming, so the
             // second entry keeps its leading space.
             ASSERT_EQ(p.Proxies->size(), 4u);
             const model::Proxy& h = (*p.Proxies)[0];
             EXPECT_EQ(h.Type, "https");
             EXPECT_EQ(h.Host, "2001:db8::1");
             EXPECT_EQ(h.Port, 443);
             EXPECT_EQ(h.Username, "user");
             EXPECT_EQ(h.Password, "p,w");
             EXPECT_TRUE(h.UDP);
             EXPECT_EQ(h.Interface, "en0");
             ASSERT_TRUE(h.TLS);
             EXPECT_EQ(h.TLS->ServerName, "s.test");
             EXPECT_TRUE(h.TLS->Insecure);
             EXPECT_EQ(*h.TLS->ALPN, (std::vector<std::string>{"h2", " http/1.1"}));
             EXPECT_EQ(h.TLS->Fingerprint, std::string(64, 'a'));
             // An http line is stored with type "https" but no TLS block, and its sni is ignored.
             // Named username and password keys fill the credentials.
             const model::Proxy& plain = (*p.Proxies)[1];
             EXPECT_EQ(plain.Type, "https");
             EXPECT_FALSE(plain.TLS);
             EXPECT_EQ(plain.Username, "named");
             EXPECT_EQ(plain.Password, "secret");
             // socks5-tls becomes socks5 with an empty TLS object. A single positional piece fills
             // only the username.
             const model::Proxy& s = (*p.Proxies)[2];
             EXPECT_EQ(s.Type, "socks5");
             ASSERT_TRUE(s.TLS);
             EXPECT_EQ(*base::json::encode(*s.TLS), "{}");
             EXPECT_EQ(s.Username, "u");
             EXPECT_EQ(s.Password, "");
             // For Trojan the first positional piece after the port is the password, and sni sets
             // the TLS server name.
             const model::Proxy& t = (*p.Proxies)[3];
             EXPECT_EQ(t.Type, "trojan");
             EXPECT_EQ(t.Password, "pw");
             ASSERT_TRUE(t.TLS);
             EXPECT_EQ(t.TLS->ServerName, "t.test");
           },
           {}},
          {"shadowsocks fields, custom fall-backs and their warnings",
           "[Proxy]\n"
           "a = ss, a.test, 8388, ENCRYPT-METHOD=x, encrypt-method=AES-128-GCM, "
           "password=\"a,b\"\n"
           "b = shadowsocks, b.test, 8388, method=rc4-md5, password=x, obfs=http\n"
           "c = custom, c.test, 8388, CHACHA20-IETF-POLY1305, pw, https://x.test/module\n"
           "d = custom, d.test, 8388, ignored, ignored, method=aes-256-gcm, password=kept\n",
           [](const model::Profile& p) {
             // Ciphers are stored lowercased. "shadowsocks" is accepted as a type and reads
             // method=. custom is imported as shadowsocks, with the positional cipher and password
             // after the port and the module address left unused. In d, the named method and
             // password keys override the positional ones. The rc4-md5 cipher and obfs= each add a
             // warning, yet the proxy is still kept.
             ASSERT_EQ(p.Proxies->size(), 4u);
             EXPECT_EQ((*p.Proxies)[0].Cipher, "aes-128-gcm");
             EXPECT_EQ((*p.Proxies)[0].Password, "a,b");
             EXPECT_EQ((*p.Proxies)[1].Cipher, "rc4-md5");
             EXPECT_EQ((*p.Proxies)[2].Type, "shadowsocks");
             EXPECT_EQ((*p.Proxies)[2].Cipher, "chacha20-ietf-poly1305");
             EXPECT_EQ((*p.Proxies)[2].Password, "pw");
             EXPECT_EQ((*p.Proxies)[3].Cipher, "aes-256-gcm");
             EXPECT_EQ((*p.Proxies)[3].Password, "kept");
           },
           {"proxy \"b\": the cipher \"rc4-md5\" may not be supported (Orvo Proxy Manager supports "
            "aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305)",
            "proxy \"b\": obfuscation plugins are not supported; the proxy was imported without it "
            "and may not connect"}},
          {"ssh with a keystore key",
           "[Proxy]\nh = ssh, h.test, 22, root, pw, private-key=mykey, tfo=true, x-unknown=1\n",
           [](const model::Profile& p) {
             // The private-key value names a keystore entry, not key text, so SSHKey stays empty
             // and a warning asks for the key. tfo and the unknown key are ignored silently.
             const model::Proxy& h = (*p.Proxies)[0];
             EXPECT_EQ(h.Type, "ssh");
             EXPECT_EQ(h.Username, "root");
             EXPECT_EQ(h.Password, "pw");
             EXPECT_EQ(h.SSHKey, "");
           },
           {"proxy \"h\": its private key \"mykey\" is stored in Surge's keystore; paste the key "
            "into "
            "the proxy"}},
      });
}

TEST(SurgeImport, Groups) {
  // Groups get ids g1, g2 and so on in file order, after all proxies, and a group is named by its
  // proxy if one has the same name.
  runRows(
      ImportSurge, "surge",
      {
          {"forward references and renames",
           "[Proxy]\nA = socks5, a.test, 1\nB = socks5, b.test, 1\n"
           "[Proxy Group]\nSel = select, Later, A\nA = select, B\nLater = select, B, Later, B\n"
           "bad line\n",
           [](const model::Profile& p) {
             const model::Group* sel = surgeGroupNamed(p, "Sel");
             ASSERT_NE(sel, nullptr);
             EXPECT_EQ(refs(*sel), (std::vector<std::string>{"g3", "p1"}));
             ASSERT_NE(surgeGroupNamed(p, "A (2)"), nullptr);
             EXPECT_EQ(surgeGroupNamed(p, "A (2)")->ID, "g2");
             // A member naming the group itself is dropped; repeats are kept once.
             EXPECT_EQ(refs(*surgeGroupNamed(p, "Later")), std::vector<std::string>{"p2"});
           },
           {"the group name \"A\" is already used by a proxy or group; the group was renamed \"A "
            "(2)\"",
            "[Proxy Group] line 8 is not \"name = type, …\" and was skipped"}},
          {"DIRECT and REJECT members by group type",
           "[Proxy]\nA = socks5, a.test, 1\nB = socks5, b.test, 1\nNo = reject-no-drop\n"
           "[Proxy Group]\nF = fallback, A, B, direct\nS = select, A, B, DIRECT, REJECT-DROP, No, "
           "Ghost\n",
           [](const model::Profile& p) {
             // fallback maps to failover. Its lowercase "direct" member turns into DirectIfAllFail
             // with a warning. In the select group, DIRECT, REJECT-DROP and the reject-type proxy
             // "No" each drop with a warning, and Ghost warns as missing, so only p1 and p2
             // remain.
             const model::Group* f = surgeGroupNamed(p, "F");
             EXPECT_EQ(f->Type, "failover");
             EXPECT_EQ(refs(*f), (std::vector<std::string>{"p1", "p2"}));
             EXPECT_TRUE(f->DirectIfAllFail);
             const model::Group* s = surgeGroupNamed(p, "S");
             EXPECT_EQ(s->Type, "select");
             EXPECT_EQ(refs(*s), (std::vector<std::string>{"p1", "p2"}));
             EXPECT_FALSE(s->DirectIfAllFail);
           },
           {"group \"F\": its DIRECT member became \"connect directly if all proxies fail\"",
            "group \"S\": the DIRECT choice was not imported (groups hold proxies; use a Direct "
            "rule "
            "instead)",
            "group \"S\": the REJECT-DROP choice was not imported",
            "group \"S\": the No choice was not imported",
            "group \"S\": member \"Ghost\" does not exist"}},
          {"types and test settings",
           "[Proxy]\nA = socks5, a.test, 1\n"
           "[Proxy Group]\n"
           "LB = load-balance, A, persistent=true, url=http://t.test/, interval=600, tolerance=50, "
           "timeout=2.5\n"
           "LR = load-balance, A\n"
           "U0 = url-test, A, timeout=0, interval=x\n"
           "U1 = url-test, A, timeout=soon, interval=-5, tolerance=-1\n"
           "Sm = smart, A\n"
           "Sel = select, A, url=http://t.test/, interval=600\n"
           "Odd = relay, A\n",
           [](const model::Profile& p) {
             // persistent=true gives consistent-hash, and otherwise load-balance uses random. A
             // timeout of 2.5 s gives 2500 ms. In U0 and U1 a zero, negative or unreadable value
             // silently leaves 0. A select group ignores url and interval. smart becomes urltest
             // and relay becomes select, each with a warning.
             const model::Group* lb = surgeGroupNamed(p, "LB");
             EXPECT_EQ(lb->Type, "loadbalance");
             EXPECT_EQ(lb->Strategy, "consistent-hash");
             EXPECT_EQ(lb->TestURL, "http://t.test/");
             EXPECT_EQ(lb->Interval, 600);
             EXPECT_EQ(lb->Tolerance, 50);
             EXPECT_EQ(lb->Timeout, 2500);
             EXPECT_EQ(surgeGroupNamed(p, "LR")->Strategy, "random");
             for (const char* name : {"U0", "U1"}) {
               EXPECT_EQ(surgeGroupNamed(p, name)->Type, "urltest");
               EXPECT_EQ(surgeGroupNamed(p, name)->Timeout, 0);
               EXPECT_EQ(surgeGroupNamed(p, name)->Interval, 0);
               EXPECT_EQ(surgeGroupNamed(p, name)->Tolerance, 0);
             }
             EXPECT_EQ(surgeGroupNamed(p, "Sm")->Type, "urltest");
             EXPECT_EQ(surgeGroupNamed(p, "Sel")->Interval, 0);
             EXPECT_EQ(surgeGroupNamed(p, "Sel")->TestURL, "");
             EXPECT_EQ(surgeGroupNamed(p, "Odd")->Type, "select");
           },
           {"group \"Sm\": smart groups were imported as url-test groups",
            "group \"Odd\" has the type \"relay\", which cannot be expressed; it was imported as a "
            "select group"}},
          {"ssid and subnet keep their default policy only",
           "[Proxy]\nA = socks5, a.test, 1\nB = socks5, b.test, 1\n"
           "[Proxy Group]\nW = ssid, default=A, cellular=B, \"Home\"=B, Ghost\n"
           "N = SUBNET, B\n",
           [](const model::Profile& p) {
             // Only default= is kept, so W holds A as p1, and cellular, the named network and
             // Ghost drop without member warnings. N, whose type is matched in any case, has no
             // default and so ends up empty.
             EXPECT_EQ(refs(*surgeGroupNamed(p, "W")), std::vector<std::string>{"p1"});
             EXPECT_EQ(surgeGroupNamed(p, "W")->Type, "select");
             EXPECT_TRUE(surgeGroupNamed(p, "N")->Members->empty());
           },
           {"group \"W\" chooses its policy by network (ssid), which cannot be expressed; it was "
            "imported as a select group of its default policy",
            "group \"N\" chooses its policy by network (subnet), which cannot be expressed; it was "
            "imported as a select group of its default policy",
            "group \"N\" has no usable members"}},
          {"include-all-proxies with a filter, by the proxies' own ids",
           "[Proxy]\nHK 1 = socks5, a.test, 1, underlying-proxy=Relay\nUS 1 = socks5, b.test, 1\n"
           "HK 2 = socks5, c.test, 1\nRelay = socks5, r.test, 1\n"
           "[Proxy Group]\nHK = select, include-all-proxies=true, policy-regex-filter=^HK\n"
           "All = url-test, HK 2, include-all-proxies=1, policy-regex-filter=(, "
           "include-other-group=HK\n",
           [](const model::Profile& p) {
             // Members are listed by proxy ids, so HK 1 stays p1 despite its underlying-proxy. The
             // filter ^HK keeps p1 and p3 in file order. In All, the explicit HK 2 (p3) comes
             // first. The unreadable filter "(" is ignored, so all the remaining proxies follow,
             // and p3 is not repeated.
             EXPECT_EQ(refs(*surgeGroupNamed(p, "HK")), (std::vector<std::string>{"p1", "p3"}));
             EXPECT_EQ(refs(*surgeGroupNamed(p, "All")),
                       (std::vector<std::string>{"p3", "p1", "p2", "p4"}));
           },
           {"group \"All\": the policy-regex-filter \"(\" is not supported by the "
            "regular-expression "
            "syntax (RE2) and was ignored",
            "group \"All\": include-other-group was not imported; add those members by hand"}},
          {"policy-path: a subscription or the local-file warning",
           "[Proxy Group]\n"
           "Sub = select, policy-path=https://sub.test/list?t=1, update-interval=86400\n"
           "Short = select, policy-path=http://sub.test/b, update-interval=3601\n"
           "Zero = select, policy-path=http://sub.test/c, update-interval=-5\n"
           "Local = select, policy-path=proxies.list\n"
           "Upper = select, policy-path=HTTPS://sub.test/d\n",
           [](const model::Profile& p) {
             ASSERT_TRUE(p.Subscriptions);
             ASSERT_EQ(p.Subscriptions->size(), 3u);
             const model::Subscription& s = (*p.Subscriptions)[0];
             EXPECT_EQ(s.ID, "sub1");
             EXPECT_EQ(s.Name, "Sub");
             EXPECT_EQ(s.URL, "https://sub.test/list?t=1");
             EXPECT_EQ(s.Interval, 24);
             EXPECT_EQ(s.Group, "g1");
             EXPECT_EQ((*p.Subscriptions)[1].Interval, 2);
             EXPECT_EQ((*p.Subscriptions)[2].Interval, 0);
           },
           {"group \"Local\" reads its proxies from the local file \"proxies.list\"; import that "
            "file "
            "separately",
            "group \"Upper\" reads its proxies from the local file \"HTTPS://sub.test/d\"; import "
            "that "
            "file separately"}},
          {"underlying proxies: chains, direct and missing",
           "[Proxy]\nA = socks5, a.test, 1, underlying-proxy=G\nB = socks5, b.test, 1, "
           "underlying-proxy=Dir\nC = socks5, c.test, 1, underlying-proxy=Nope\n"
           "D = socks5, d.test, 1, underlying-proxy=D\nDir = direct\n"
           "[Proxy Group]\nG = select, B\nH = select, A\n"
           "[Rule]\nDOMAIN,a.test,A\n",
           [](const model::Profile& p) {
             // A proxy whose underlying-proxy names a group becomes a chain group "A via G". It
             // takes the next id, g3, after G (g1) and H (g2), and lists the underlying group
             // before the proxy. References to A in H and in the rule are redirected to g3. An
             // underlying direct policy is used silently, while a missing or self-naming one
             // warns.
             const model::Group* chain = surgeGroupNamed(p, "A via G");
             ASSERT_NE(chain, nullptr);
             EXPECT_EQ(chain->Type, "chain");
             EXPECT_EQ(chain->ID, "g3");
             EXPECT_EQ(refs(*chain), (std::vector<std::string>{"g1", "p1"}));
             EXPECT_EQ(refs(*surgeGroupNamed(p, "H")), std::vector<std::string>{"g3"});
             EXPECT_EQ(p.Rules->front().Action.Ref, "g3");
             EXPECT_EQ(p.Groups->size(), 3u);
           },
           {"proxy \"C\": its underlying-proxy \"Nope\" does not exist; the proxy is used directly",
            "proxy \"D\": its underlying-proxy \"D\" is the proxy itself; the proxy is used "
            "directly"}},
      });
}

TEST(SurgeImport, Rules) {
  // Row two cuts the quoted line after 59 characters ("DOMAIN-SUFFIX," plus 45 x) and ends it with
  // an ellipsis. The GEOIP message is produced by calling convert directly, so the expectation
  // follows that converter's wording.
  runRows(
      ImportSurge, "surge",
      {
          {"FINAL ends the list; lines after it are counted",
           "[Proxy]\nA = socks5, a.test, 1\n"
           "[Rule]\nFINAL\nFINAL,\nDOMAIN-SUFFIX,a.test,A\nMATCH,\"A\",dns-failed\nDOMAIN,b.test,"
           "A\n"
           "bogus\n",
           [](const model::Profile& p) {
             ASSERT_EQ(p.Rules->size(), 2u);
             EXPECT_EQ((*p.Rules)[0].Name, "DOMAIN-SUFFIX a.test");
             EXPECT_EQ((*p.Rules)[0].Hosts, "+.a.test");
             const model::Rule& d = p.Rules->back();
             EXPECT_TRUE(d.Default);
             EXPECT_EQ(d.Name, "Default");
             EXPECT_EQ(d.Action.Type, "proxy");
             EXPECT_EQ(d.Action.Ref, "p1");
           },
           {"[Rule] line 4 has no policy and was skipped",
            "[Rule] line 5 has no policy and was skipped",
            "2 rules after FINAL were ignored (FINAL ends the rule list)"}},
          {"incomplete and refused lines, clipped",
           "[Rule]\nDOMAIN,only-value\nGEOIP,CN,DIRECT\nDOMAIN-SUFFIX," + std::string(70, 'x') +
               ".test\n",
           nullptr,
           {"[Rule] line 2 (DOMAIN,only-value) is incomplete and was skipped",
            "[Rule] line 3 (GEOIP,CN,DIRECT) was skipped: " +
                convert(*std::make_unique<ruleConv>(), "GEOIP", "CN", {}).error().message(),
            "[Rule] line 4 (DOMAIN-SUFFIX," + std::string(45, 'x') +
                "…) is incomplete and was skipped"}},
          {"rule sets: LAN, SYSTEM, shared addresses and their names",
           "[Rule]\n"
           "RULE-SET,lan,DIRECT\n"
           "RULE-SET,SYSTEM,DIRECT\n"
           "RULE-SET,https://r.test/sets/Streaming.list?x=1,REJECT\n"
           "RULE-SET,https://r.test/sets/Streaming.list?x=1,DIRECT\n"
           "DOMAIN-SET,https://r.test/sets/Streaming.list?x=1,REJECT\n"
           "RULE-SET,HTTP://r.test:8080/,REJECT\n"
           "RULE-SET,https://r.test,REJECT\n"
           "RULE-SET,https://r.test/a.b/c,REJECT\n"
           "RULE-SET,https://r.test/dir/list.txt/,REJECT\n"
           "RULE-SET,https://r.test/.hidden,REJECT\n"
           "RULE-SET,local.list,DIRECT\n"
           "RULE-SET,ftp://r.test/x.list,DIRECT\n",
           [](const model::Profile& p) {
             EXPECT_EQ((*p.Rules)[0].Hosts, "%LAN%");
             EXPECT_EQ((*p.Rules)[0].Action.Type, "direct");
             ASSERT_TRUE(p.RuleSets);
             struct Want {
               std::string id, name, url, format;
             };
             const std::vector<Want> want = {
                 {"rs1", "Streaming", "https://r.test/sets/Streaming.list?x=1",
                  "clash-classical-text"},
                 {"rs2", "Streaming", "https://r.test/sets/Streaming.list?x=1", "domains"},
                 {"rs3", "r.test:8080", "HTTP://r.test:8080/", "clash-classical-text"},
                 {"rs4", "r.test", "https://r.test", "clash-classical-text"},
                 {"rs5", "c", "https://r.test/a.b/c", "clash-classical-text"},
                 {"rs6", "list.txt", "https://r.test/dir/list.txt/", "clash-classical-text"},
                 {"rs7", "r.test", "https://r.test/.hidden", "clash-classical-text"},
             };
             ASSERT_EQ(p.RuleSets->size(), want.size());
             for (size_t i = 0; i < want.size(); ++i) {
               const model::RuleSet& s = (*p.RuleSets)[i];
               EXPECT_EQ(s.ID, want[i].id);
               EXPECT_EQ(s.Name, want[i].name);
               EXPECT_EQ(s.URL, want[i].url);
               EXPECT_EQ(s.Format, want[i].format);
               EXPECT_EQ(s.Interval, 24);
             }
             // The two rules of rs1 with different actions stay apart.
             EXPECT_EQ((*p.Rules)[1].RuleSet, "rs1");
             EXPECT_EQ((*p.Rules)[2].RuleSet, "rs1");
             // The DOMAIN-SET rule points to rs2, not rs1, because its format differs even though
             // the address is the same.
             EXPECT_EQ((*p.Rules)[3].RuleSet, "rs2");
           },
           {"[Rule] line 3 (RULE-SET,SYSTEM,DIRECT) was skipped: the built-in SYSTEM rule set is "
            "not supported",
            "[Rule] line 12 (RULE-SET,local.list,DIRECT) was skipped: the rule set \"local.list\" "
            "is not a web address (local rule sets are not supported)",
            "[Rule] line 13 (RULE-SET,ftp://r.test/x.list,DIRECT) was skipped: the rule set "
            "\"ftp://r.test/x.list\" is not a web address (local rule sets are not supported)"}},
          {"policies: built-in names, skipped proxies, IP-CIDR without no-resolve, split names",
           "[Proxy]\nBlk = reject\nV = vmess, v.test, 1\n"
           "[Rule]\n"
           "IP-CIDR6,fd00::/8,reject\n"
           "IP-CIDR,10.0.0.0/8,DIRECT\n"
           "IP-CIDR,10.1.0.0/16,Blk,no-resolve\n"
           "DOMAIN,v.test,V\n"
           "OR,((DOMAIN,a.test),(DST-PORT,443)),DIRECT\n",
           [](const model::Profile& p) {
             // The lowercase reject, and proxy Blk of a reject type, both give block. The rule on
             // the skipped V is disabled. The OR expression is split into one rule per branch,
             // named "(1/2)" and "(2/2)". With no FINAL, a direct Default rule is appended. Only
             // the two address rules without no-resolve are counted in the warning.
             EXPECT_EQ((*p.Rules)[0].Action.Type, "block");
             EXPECT_EQ((*p.Rules)[1].Action.Type, "direct");
             EXPECT_EQ((*p.Rules)[2].Action.Type, "block");
             EXPECT_FALSE((*p.Rules)[3].Enabled);
             EXPECT_EQ((*p.Rules)[4].Name, "OR ((DOMAIN,a.test),(DST-PORT,443)) (1/2)");
             EXPECT_EQ((*p.Rules)[5].Name, "OR ((DOMAIN,a.test),(DST-PORT,443)) (2/2)");
             EXPECT_TRUE(p.Rules->back().Default);
             EXPECT_EQ(p.Rules->back().Action.Type, "direct");
           },
           {"proxy \"V\" was skipped: vmess proxies are not supported",
            "rule \"DOMAIN v.test\" uses \"V\", which was skipped (vmess proxies are not "
            "supported); "
            "the rule was disabled and set to Block",
            "2 IP-CIDR rules without no-resolve: Orvo Proxy Manager looks up a host name to match "
            "address rules only when names are resolved locally, not when they go through the "
            "proxy"}},
      });
}

TEST(SurgeImport, ThroughImport) {
  // Import recognises the text without being told the kind. The profile name is the file name
  // without its extension, and each proxy records the full file name in Imported.
  auto r = Import("[Proxy]\nA = socks5, a.test, 1\n", "/tmp/My Surge.conf");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "surge");
  EXPECT_EQ(r->profile.Name, "My Surge");
  EXPECT_EQ(r->profile.Proxies->front().Imported, "My Surge.conf");
}

// ---- the hand-written files ----

std::string surgeTestdata(const std::string& name) {
  // The path is built from the source tree, so the test does not depend on the working directory.
  // A failed read is reported, then the empty text makes the caller's import fail with the refusal
  // instead of crashing.
  auto r = base::readFile(
      (testing::sourceDir() / "tests/proxy/importer/testdata/surge" / name).string());
  EXPECT_TRUE(r) << name;
  return r.value_or("");
}

TEST(SurgeImport, FilesGiveTheirExpectedProfiles) {
  for (const char* name : {"surge", "shadowrocket"}) {
    SCOPED_TRACE(name);
    auto got = ImportSurge(surgeTestdata(std::string(name) + ".conf"));
    ASSERT_TRUE(got) << got.error().message();
    importtest::Want want;
    // The expected JSON is decoded into Want and encoded again in the indented style, so only its
    // content, not its layout, has to match wantText of the imported result.
    ASSERT_TRUE(base::json::decode(surgeTestdata(std::string(name) + ".want.json"), want));
    EXPECT_EQ(importtest::wantText(*got), *base::json::encode(want, base::json::Style::Indented));
  }
}

}  // namespace
}  // namespace orvo::proxy::importer
