// The Clash/mihomo import: the refusals, one row per behaviour of the general settings, the
// "dns" section, the proxies, the providers, the groups, the chains, the rule providers and the
// rules (each with its exact warnings in order), the proxy bound, and the hand-written files
// under testdata/clash with their expected profiles.
#include "proxy/importer/clash.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "proxy/importer/import_rows.hpp"
#include "proxy/importer/importer.hpp"
#include "support/source_tree.hpp"
#include "support/yaml_inputs.hpp"

namespace orvo::proxy::importer {
namespace {

using importtest::refs;
using importtest::Row;
using importtest::runRows;
using importtest::Warnings;

ImportResult mustImport(const std::string& yaml) {
  auto r = ImportClash(yaml);
  EXPECT_TRUE(r) << yaml << "\n" << (r ? "" : r.error().message());
  return r ? std::move(*r) : ImportResult{};
}

const model::Group* groupNamed(const model::Profile& p, std::string_view name) {
  for (const model::Group& g : *p.Groups) {
    if (g.Name == name) return &g;
  }
  return nullptr;
}

TEST(ClashImport, Refusals) {
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {"- proxies\n- rules\n",
       "clash: not a Clash/mihomo configuration (the top level is not a mapping)"},
      {"", "clash: not a Clash/mihomo configuration (the top level is not a mapping)"},
      {"name: x\nversion: 3\n",
       "clash: not a Clash/mihomo configuration (no proxies, proxy-groups, rules or dns)"},
      // Keys are compared as written.
      {"Proxies: []\n",
       "clash: not a Clash/mihomo configuration (no proxies, proxy-groups, rules or dns)"},
      {"proxies: [\n", ""},
  };
  for (const auto& c : cases) {
    auto r = ImportClash(c.data);
    ASSERT_FALSE(r) << c.data;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("clash: the file is not valid YAML ("))
          << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  std::string big(kMaxFileSize + 1, '#');
  auto r = ImportClash(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the file is larger than 20 MB");
}

TEST(ClashImport, NestedAliasesEndOnTheBudget) {
  // Five levels of mappings that each merge thirty copies of the level below: 30^5 merged
  // pairs behind one proxy entry of a file of less than 1 KiB.
  std::string yaml = testing::nestedMerges(4, 30);
  yaml += "proxies: [*a4, *a4, *a4]\n";
  ASSERT_LT(yaml.size(), 1024u);
  auto r = ImportClash(yaml);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "clash: the file is too complex (too many YAML elements or aliases)");
}

TEST(ClashImport, MoreProxiesThanTheBoundEndTheImport) {
  auto entries = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out += fmt::format("  - {{name: p{}, type: socks5, server: 10.0.0.1, port: 1080}}\n", i);
    }
    return out;
  };
  // The bound counts top-level proxies and those of inline providers together.
  const std::string over = "proxies:\n" + entries(kMaxClashProxies - 1) +
                           "proxy-providers:\n  inl:\n    type: inline\n    payload:\n" +
                           "    - {name: q1, type: socks5, server: 10.0.0.2, port: 1080}\n" +
                           "    - {name: q2, type: socks5, server: 10.0.0.2, port: 1080}\n";
  auto r = ImportClash(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "clash: the file holds more than 100000 proxies");
}

TEST(ClashImport, MoreGroupMembersThanTheBoundEndTheImport) {
  // 1,000 groups that each include every one of 2,001 proxies: members no YAML element pays
  // for, one over the bound.
  std::string yaml = "proxies:\n";
  for (int i = 0; i < 2001; ++i) {
    yaml += fmt::format("  - {{name: p{}, type: socks5, server: 10.0.0.1, port: 1080}}\n", i);
  }
  yaml += "proxy-groups:\n";
  for (int g = 0; g < 1000; ++g) {
    yaml += fmt::format("  - {{name: g{}, type: select, include-all: true}}\n", g);
  }
  auto r = ImportClash(yaml);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "clash: the groups of the file hold more than 2000000 members");
}

TEST(ClashImport, RepeatedNamesAreNumberedInOnePass) {
  // A numbered name written in the file is passed over; 20,000 repeats of one name take one
  // try each.
  std::string yaml = "proxies:\n";
  for (const char* name : {"a (3)", "a", "a", "a"}) {
    yaml += fmt::format("  - {{name: '{}', type: socks5, server: 10.0.0.1, port: 1080}}\n", name);
  }
  for (int i = 0; i < 20000; ++i) {
    yaml += "  - {name: b, type: socks5, server: 10.0.0.1, port: 1080}\n";
  }
  yaml += "proxy-groups:\n  - {name: a, type: select, proxies: [a]}\n";
  auto r = ImportClash(yaml);
  ASSERT_TRUE(r) << r.error().message();
  const auto& p = *r->profile.Proxies;
  ASSERT_EQ(p.size(), 20004u);
  EXPECT_EQ(p[0].Label, "a (3)");
  EXPECT_EQ(p[1].Label, "a");
  EXPECT_EQ(p[2].Label, "a (2)");
  EXPECT_EQ(p[3].Label, "a (4)");
  EXPECT_EQ(p[4].Label, "b");
  EXPECT_EQ(p[20003].Label, "b (20000)");
  EXPECT_EQ(r->profile.Groups->front().Name, "a (5)");
}

TEST(ClashImport, ModeAloneIsAConfiguration) {
  auto r = mustImport("mode: rule\n");
  EXPECT_TRUE(r.profile.Proxies->empty());
  ASSERT_EQ(r.profile.Rules->size(), 1u);
  EXPECT_TRUE(r.profile.Rules->back().Default);
  EXPECT_EQ(r.profile.Rules->back().Action.Type, "direct");
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
}

TEST(ClashImport, GeneralSettings) {
  runRows(ImportClash, "clash",
          {
              {"first usable port",
               "mixed-port: 0\nport: 7891\nsocks-port: 7892\n",
               [](const model::Profile& p) { EXPECT_EQ(p.Options.ListenPort, 7891); },
               {}},
              {"no usable port",
               "mixed-port: 70000\n",
               [](const model::Profile& p) { EXPECT_EQ(p.Options.ListenPort, 7890); },
               {}},
              {"two accounts",
               "port: 1\nauthentication: ['u:p:q', 'v:w']\n",
               [](const model::Profile& p) {
                 EXPECT_EQ(p.Options.InboundUser, "u");
                 EXPECT_EQ(p.Options.InboundPass, "p:q");
               },
               {"only the first of the 2 accounts of the local proxy port was imported"}},
              {"account without a colon",
               "port: 1\nauthentication: [alice]\n",
               [](const model::Profile& p) {
                 EXPECT_EQ(p.Options.InboundUser, "alice");
                 EXPECT_EQ(p.Options.InboundPass, "");
               },
               {}},
              {"log level silent",
               "mode: rule\nlog-level: silent\n",
               [](const model::Profile& p) { EXPECT_EQ(p.Options.LogLevel, "error"); },
               {}},
              {"log level debug",
               "mode: rule\nlog-level: DEBUG\n",
               [](const model::Profile& p) { EXPECT_EQ(p.Options.LogLevel, "debug"); },
               {}},
              {"log level outside the table",
               "mode: rule\nlog-level: trace\n",
               [](const model::Profile& p) { EXPECT_EQ(p.Options.LogLevel, "normal"); },
               {}},
              {"mode global",
               "mode: Global\n",
               nullptr,
               {"mode \"global\" was not imported: Orvo Proxy Manager always applies the rules"}},
              {"mode rule in any case", "mode: RULE\n", nullptr, {}},
              {"ipv6 false is not reset by true in dns",
               "mode: rule\nipv6: false\ndns: {ipv6: true}\n",
               [](const model::Profile& p) { EXPECT_EQ(p.DNS.IPv6, "block"); },
               {}},
              {"ipv6 true changes nothing",
               "mode: rule\nipv6: true\n",
               [](const model::Profile& p) { EXPECT_EQ(p.DNS.IPv6, "auto"); },
               {}},
              {"tun enabled",
               "tun: {enable: true, stack: system}\n",
               [](const model::Profile& p) { EXPECT_EQ(p.Options.Mode, "tun"); },
               {}},
              {"tun disabled",
               "tun: {enable: false}\n",
               [](const model::Profile& p) { EXPECT_EQ(p.Options.Mode, "off"); },
               {}},
              {"hosts and sub-rules",
               "mode: rule\nhosts: {a.test: 1.2.3.4}\nsub-rules: {x: []}\n",
               nullptr,
               {"the hosts section (static name mappings) was not imported",
                "sub-rules were not imported (SUB-RULE is not supported)"}},
              {"allow-lan with credentials stays on",
               "port: 1\nallow-lan: true\nauthentication: [u:p]\n",
               [](const model::Profile& p) { EXPECT_TRUE(p.Options.AllowLAN); },
               {}},
          });
}

TEST(ClashImport, DNSSection) {
  const std::string defList = "%ComputerName%; localhost; *.local; %SimpleHostnames%";
  runRows(
      ImportClash, "clash",
      {
          {"disabled section",
           "dns: {enable: false, fallback: [1.1.1.1], nameserver-policy: {}, "
           "enhanced-mode: fake-ip, nameserver: [1.1.1.1]}\n",
           [](const model::Profile& p) {
             EXPECT_EQ(p.DNS.Mode, "auto");
             EXPECT_EQ(*p.DNS.Servers, std::vector<std::string>{"system"});
           },
           {}},
          {"modes",
           "dns: {enhanced-mode: Fake-IP}\n",
           [](const model::Profile& p) { EXPECT_EQ(p.DNS.Mode, "remote"); },
           {}},
          {"redir-host",
           "dns: {enhanced-mode: redir-host}\n",
           [](const model::Profile& p) { EXPECT_EQ(p.DNS.Mode, "local"); },
           {}},
          {"fake-ip-range /25",
           "dns: {fake-ip-range: 10.0.0.0/25}\n",
           [](const model::Profile& p) { EXPECT_EQ(p.DNS.FakeIPv4, "198.18.0.0/15"); },
           {"dns: fake-ip-range \"10.0.0.0/25\" is not an IPv4 network of /24 or larger; the "
            "default "
            "198.18.0.0/15 is used"}},
          {"fake-ip-range masked",
           "dns: {fake-ip-range: 10.1.2.3/16}\n",
           [](const model::Profile& p) { EXPECT_EQ(p.DNS.FakeIPv4, "10.1.0.0/16"); },
           {}},
          {"fake-ip-range IPv6",
           "dns: {fake-ip-range: 'fd00::/64'}\n",
           nullptr,
           {"dns: fake-ip-range \"fd00::/64\" is not an IPv4 network of /24 or larger; the default "
            "198.18.0.0/15 is used"}},
          {"fake-ip-range6 refused",
           "dns: {fake-ip-range6: 10.0.0.0/8}\n",
           nullptr,
           {"dns: fake-ip-range6 \"10.0.0.0/8\" is not valid; the default fdfe:dcba:9876::/48 is "
            "used"}},
          {"fake-ip-range6 /120",
           "dns: {fake-ip-range6: 'fd00::/120'}\n",
           nullptr,
           {"dns: fake-ip-range6 \"fd00::/120\" is not valid; the default fdfe:dcba:9876::/48 is "
            "used"}},
          {"fake-ip-range6 masked",
           "dns: {fake-ip-range6: 'fd00::1/64'}\n",
           [](const model::Profile& p) { EXPECT_EQ(p.DNS.FakeIPv6, "fd00::/64"); },
           {}},
          {"blacklist filter",
           "dns:\n  fake-ip-filter: ['*.lan', '+.example.test', 'geosite:cn', '*', 'GeoIP:cn', "
           "'rule-set:x', '.corp.test', 'bad name']\n",
           [&](const model::Profile& p) {
             EXPECT_EQ(p.DNS.List, defList + "; *.lan; +.example.test; *.corp.test");
             EXPECT_FALSE(p.DNS.OnlyListed);
           },
           {"dns: the fake-ip-filter entry \"geosite:cn\" was not imported (GeoSite and rule-set "
            "references are not supported)",
            "dns: the fake-ip-filter entry \"GeoIP:cn\" was not imported (GeoSite and rule-set "
            "references are not supported)",
            "dns: the fake-ip-filter entry \"rule-set:x\" was not imported (GeoSite and rule-set "
            "references are not supported)",
            "dns: the fake-ip-filter entry \"bad name\" was not imported: \"bad name\" contains a "
            "blank or a quote"}},
          {"whitelist without entries",
           "dns: {fake-ip-filter-mode: WhiteList}\n",
           [](const model::Profile& p) {
             EXPECT_EQ(p.DNS.List, "");
             EXPECT_TRUE(p.DNS.OnlyListed);
           },
           {}},
          {"whitelist with repeats",
           "dns: {fake-ip-filter-mode: whitelist, fake-ip-filter: [a.test, "
           "b.test, A.test, '*']}\n",
           [](const model::Profile& p) {
             EXPECT_EQ(p.DNS.List, "a.test; b.test; %SimpleHostnames%");
             EXPECT_TRUE(p.DNS.OnlyListed);
           },
           {}},
          {"nameserver folding",
           "dns:\n  nameserver: [system, 'dhcp://en0', 'udp://192.168.1.1', "
           "192.168.1.1]\n  fallback: [8.8.8.8]\n  nameserver-policy: {a: b}\n",
           [](const model::Profile& p) {
             EXPECT_EQ(*p.DNS.Servers, (std::vector<std::string>{"system", "192.168.1.1"}));
           },
           {"dns: the fallback servers were not imported",
            "dns: per-domain servers (nameserver-policy) were not imported"}},
          {"dns ipv6 false",
           "dns: {ipv6: false}\n",
           [](const model::Profile& p) { EXPECT_EQ(p.DNS.IPv6, "block"); },
           {}},
      });
}

TEST(ClashImport, Proxies) {
  runRows(
      ImportClash, "clash",
      {
          {"no name and duplicate names",
           "proxies:\n"
           "  - {type: socks5, server: 10.0.0.1, port: 1080}\n"
           "  - {name: a, type: socks5, server: 10.0.0.2, port: 1080}\n"
           "  - {name: a, type: socks5, server: 10.0.0.3, port: 1080}\n"
           "  - not a mapping\n"
           "rules: ['MATCH,a']\n",
           [](const model::Profile& p) {
             ASSERT_EQ(p.Proxies->size(), 3u);
             EXPECT_EQ((*p.Proxies)[0].Label, "proxy 1");
             EXPECT_EQ((*p.Proxies)[0].ID, "p1");
             EXPECT_EQ((*p.Proxies)[2].Label, "a (2)");
             EXPECT_EQ((*p.Proxies)[2].Host, "10.0.0.3");
             EXPECT_EQ(p.Rules->back().Action.Ref, "p2");
           },
           {"proxies: entry 1 has no name; it was called \"proxy 1\"",
            "the proxy name \"a\" is used twice; the second proxy was renamed \"a (2)\" (groups "
            "and "
            "rules use the first)",
            "proxies: entry 4 is not a mapping and was skipped"}},
          {"skip reasons",
           "proxies:\n"
           "  - {name: v, type: VLESS, server: a.test, port: 443}\n"
           "  - {name: k, type: kcp, server: a.test, port: 443}\n"
           "  - {name: t, server: a.test, port: 443}\n"
           "  - {name: s1, type: socks5, server: 'a b', port: 0}\n"
           "  - {name: s2, type: socks5, server: 'a.test/x', port: 1}\n"
           "  - {name: s3, type: socks5, server: a.test, port: 65536}\n"
           "  - {name: s4, type: ss, server: a.test, port: 1, password: x}\n"
           "  - {name: t1, type: trojan, server: a.test, port: 1, network: WS}\n"
           "  - {name: t2, type: trojan, server: a.test, port: 1, reality-opts: {}}\n",
           [](const model::Profile& p) { EXPECT_TRUE(p.Proxies->empty()); },
           {"proxy \"v\" was skipped: vless proxies are not supported",
            "proxy \"k\" was skipped: unknown proxy type \"kcp\"",
            "proxy \"t\" was skipped: it has no type",
            "proxy \"s1\" was skipped: it has no valid server",
            "proxy \"s2\" was skipped: it has no valid server",
            "proxy \"s3\" was skipped: it has no valid port",
            "proxy \"s4\" was skipped: it has no cipher",
            "proxy \"t1\" was skipped: the ws transport is not supported",
            "proxy \"t2\" was skipped: REALITY is not supported"}},
          {"shadowsocks",
           "proxies:\n"
           "  - {name: a, type: ss, server: '[2001:db8::1]', port: 8388, cipher: AES-256-GCM, "
           "password: ' pw ', udp: true, interface-name: eth0}\n"
           "  - {name: b, type: shadowsocks, server: b.test, port: 8388, cipher: rc4-md5, "
           "password: x, plugin: obfs, udp-over-tcp: true}\n",
           [](const model::Profile& p) {
             ASSERT_EQ(p.Proxies->size(), 2u);
             const model::Proxy& a = (*p.Proxies)[0];
             EXPECT_EQ(a.Type, "shadowsocks");
             EXPECT_EQ(a.Host, "2001:db8::1");
             EXPECT_EQ(a.Cipher, "aes-256-gcm");
             EXPECT_EQ(a.Password, " pw ");
             EXPECT_TRUE(a.UDP);
             EXPECT_EQ(a.Interface, "eth0");
             EXPECT_EQ((*p.Proxies)[1].Cipher, "rc4-md5");
           },
           {"proxy \"b\": the cipher \"rc4-md5\" may not be supported (Orvo Proxy Manager supports "
            "aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305)",
            "proxy \"b\": the \"obfs\" plugin is not supported; the proxy was imported without it "
            "and "
            "may not connect",
            "proxy \"b\": UDP over TCP is not supported"}},
          {"http with TLS and headers",
           "proxies:\n"
           "  - name: h\n    type: http\n    server: h.test\n    port: 443\n    tls: true\n"
           "    sni: ''\n    servername: s.test\n    alpn: [h2]\n    skip-cert-verify: true\n"
           "    fingerprint: nope\n    headers: {user-agent: UA/1, X-Token: t}\n"
           "  - {name: plain, type: http, server: h.test, port: 80, sni: s.test}\n",
           [](const model::Profile& p) {
             const model::Proxy& h = (*p.Proxies)[0];
             EXPECT_EQ(h.Type, "https");
             ASSERT_TRUE(h.TLS);
             EXPECT_EQ(h.TLS->ServerName, "s.test");
             EXPECT_EQ(*h.TLS->ALPN, std::vector<std::string>{"h2"});
             EXPECT_TRUE(h.TLS->Insecure);
             EXPECT_EQ(h.TLS->Fingerprint, "");
             EXPECT_EQ(h.UserAgent, "UA/1");
             EXPECT_FALSE((*p.Proxies)[1].TLS);
           },
           {"proxy \"h\": the certificate fingerprint \"nope\" is not a SHA-256 hash and was not "
            "imported",
            "proxy \"h\": the header \"X-Token\" was not imported"}},
          {"trojan always TLS",
           "proxies:\n"
           "  - {name: t, type: trojan, server: t.test, port: 443, password: pw, network: TCP}\n"
           "  - {name: u, type: trojan, server: t.test, port: 443, password: pw}\n",
           [](const model::Profile& p) {
             ASSERT_EQ(p.Proxies->size(), 2u);
             for (const model::Proxy& x : *p.Proxies) {
               EXPECT_EQ(x.Type, "trojan");
               ASSERT_TRUE(x.TLS);
               EXPECT_EQ(x.TLS->ServerName, "");
             }
           },
           {}},
          {"ssh key as a file and host keys",
           "proxies:\n"
           "  - {name: s, type: ssh, server: s.test, port: 22, user: root, password: pw, "
           "private-key: ' ~/.ssh/id_ed25519 ', host-key: [garbage, other]}\n",
           [](const model::Profile& p) {
             const model::Proxy& s = (*p.Proxies)[0];
             EXPECT_EQ(s.Username, "root");
             EXPECT_EQ(s.Password, "pw");
             EXPECT_EQ(s.SSHKey, "");
             EXPECT_EQ(s.SSHHostKey, "");
           },
           {"proxy \"s\": its private key is the file \"~/.ssh/id_ed25519\"; paste the key into "
            "the "
            "proxy",
            "proxy \"s\": the host key could not be read; the key is trusted on first use instead",
            "proxy \"s\": only the first of 2 host keys was kept"}},
          {"ssh PEM key with a password",
           "proxies:\n"
           "  - name: s\n    type: ssh\n    server: s.test\n    port: 22\n    username: u\n"
           "    password: pw\n    private-key-passphrase: phrase\n"
           "    host-key: ['SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU']\n"
           "    private-key: |\n      -----BEGIN OPENSSH PRIVATE KEY-----\n      abc\n"
           "      -----END OPENSSH PRIVATE KEY-----\n",
           [](const model::Profile& p) {
             const model::Proxy& s = (*p.Proxies)[0];
             EXPECT_EQ(
                 s.SSHKey,
                 "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n");
             EXPECT_EQ(s.Password, "phrase");
             EXPECT_EQ(s.SSHHostKey, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
           },
           {"proxy \"s\" has both a password and a private key; the private key is used"}},
          {"socks5 with TLS",
           "proxies:\n  - {name: s, type: socks5, server: s.test, port: 1080, "
           "username: u, password: p, tls: true, sni: x.test}\n",
           [](const model::Profile& p) {
             const model::Proxy& s = (*p.Proxies)[0];
             EXPECT_EQ(s.Username, "u");
             ASSERT_TRUE(s.TLS);
             EXPECT_EQ(s.TLS->ServerName, "x.test");
           },
           {}},
      });
}

const std::string kTwoProxies =
    "proxies:\n"
    "  - {name: A, type: socks5, server: a.test, port: 1}\n"
    "  - {name: B, type: ss, server: b.test, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: V, type: vmess, server: v.test, port: 1}\n";

TEST(ClashImport, Groups) {
  runRows(
      ImportClash, "clash",
      {
          {"members by kind",
           kTwoProxies + "proxy-groups:\n"
                         "  - {name: S, type: select, proxies: [DIRECT, A, V, nope, S, A, "
                         "REJECT, pass]}\n"
                         "  - {name: F, type: fallback, proxies: [DIRECT, A]}\n"
                         "  - {name: R, type: relay, proxies: [DIRECT, A]}\n",
           [](const model::Profile& p) {
             EXPECT_EQ(refs(*groupNamed(p, "S")), std::vector<std::string>{"p1"});
             const model::Group& f = *groupNamed(p, "F");
             EXPECT_EQ(f.Type, "failover");
             EXPECT_TRUE(f.DirectIfAllFail);
             EXPECT_EQ(refs(f), std::vector<std::string>{"p1"});
             EXPECT_EQ(groupNamed(p, "R")->Type, "chain");
             EXPECT_FALSE(groupNamed(p, "R")->DirectIfAllFail);
           },
           {"proxy \"V\" was skipped: vmess proxies are not supported",
            "group \"S\": the DIRECT choice was not imported (groups hold proxies; use a Direct "
            "rule "
            "instead)",
            "group \"S\": member \"V\" was skipped (vmess proxies are not supported)",
            "group \"S\": member \"nope\" does not exist",
            "group \"S\" contains itself; that member was removed",
            "group \"S\": the REJECT choice was not imported",
            "group \"S\": the PASS choice was not imported",
            "group \"F\": its DIRECT member became \"connect directly if all proxies fail\""}},
          {"types, strategies and test settings",
           kTwoProxies +
               "proxy-groups:\n"
               "  - {name: U, type: url-test, proxies: [A], url: 'http://t.test/', interval: 300, "
               "tolerance: 50, timeout: 2000}\n"
               "  - {name: S, type: select, proxies: [A], url: 'http://t.test/', interval: 300}\n"
               "  - {name: L1, type: load-balance, proxies: [A], strategy: Sticky-Sessions}\n"
               "  - {name: L2, type: load-balance, proxies: [A]}\n"
               "  - {name: L3, type: load-balance, proxies: [A], strategy: Round-Robin}\n"
               "  - {name: L4, type: load-balance, proxies: [A], strategy: Random}\n"
               "  - {name: M, type: smart, proxies: [A]}\n"
               "  - {name: X, type: Odd, proxies: [A]}\n"
               "  - {type: select, proxies: [A]}\n"
               "  - {name: A, type: select}\n"
               "  - 7\n",
           [](const model::Profile& p) {
             const model::Group& u = *groupNamed(p, "U");
             EXPECT_EQ(u.Type, "urltest");
             EXPECT_EQ(u.TestURL, "http://t.test/");
             EXPECT_EQ(u.Interval, 300);
             EXPECT_EQ(u.Tolerance, 50);
             EXPECT_EQ(u.Timeout, 2000);
             const model::Group& s = *groupNamed(p, "S");
             EXPECT_EQ(s.TestURL, "");
             EXPECT_EQ(s.Interval, 0);
             EXPECT_EQ(groupNamed(p, "L1")->Strategy, "consistent-hash");
             EXPECT_EQ(groupNamed(p, "L2")->Strategy, "consistent-hash");
             EXPECT_EQ(groupNamed(p, "L3")->Strategy, "round-robin");
             EXPECT_EQ(groupNamed(p, "L4")->Strategy, "consistent-hash");
             EXPECT_EQ(groupNamed(p, "M")->Type, "urltest");
             EXPECT_EQ(groupNamed(p, "X")->Type, "select");
             EXPECT_NE(groupNamed(p, "group 9"), nullptr);
             EXPECT_EQ(groupNamed(p, "A (2)")->ID, "g10");
           },
           {"proxy \"V\" was skipped: vmess proxies are not supported",
            "proxy-groups: entry 9 has no name; it was called \"group 9\"",
            "the group name \"A\" is already used by a proxy or group; the group was renamed \"A "
            "(2)\"",
            "proxy-groups: entry 11 is not a mapping and was skipped",
            "group \"L1\": sticky-sessions became consistent-hash (the same destination uses the "
            "same "
            "proxy)",
            "group \"L4\": the strategy \"Random\" is unknown; consistent-hash is used",
            "group \"M\": smart groups were imported as url-test groups",
            "group \"X\" has the unknown type \"odd\"; it was imported as a select group",
            "group \"A (2)\" has no usable members"}},
          {"filters, types and include-all",
           "proxies:\n"
           "  - {name: HK 1, type: socks5, server: a.test, port: 1}\n"
           "  - {name: HK 2, type: ss, server: a.test, port: 1, cipher: aes-128-gcm}\n"
           "  - {name: HK 3, type: shadowsocks, server: a.test, port: 1, cipher: aes-128-gcm}\n"
           "  - {name: US 1, type: http, server: a.test, port: 1}\n"
           "proxy-groups:\n"
           "  - {name: F, type: select, include-all-proxies: true, filter: '(?=x)HK`^US', "
           "exclude-filter: ' 3$'}\n"
           "  - {name: T, type: select, include-all: true, exclude-type: 'Shadowsocks | ss'}\n"
           "  - {name: D, type: select, proxies: [US 1, HK 1, US 1], include-all-proxies: true}\n",
           [](const model::Profile& p) {
             EXPECT_EQ(refs(*groupNamed(p, "F")), std::vector<std::string>{"p4"});
             EXPECT_EQ(refs(*groupNamed(p, "T")), (std::vector<std::string>{"p1", "p4"}));
             EXPECT_EQ(refs(*groupNamed(p, "D")),
                       (std::vector<std::string>{"p4", "p1", "p2", "p3"}));
           },
           {"group \"F\": the filter pattern \"(?=x)HK\" is not supported by the "
            "regular-expression "
            "syntax (RE2) and was ignored"}},
          {"providers",
           "proxy-providers:\n"
           "  sub1: {type: http, url: 'https://s.test/1', interval: 3600, filter: HK}\n"
           "  sub2: {type: HTTP, url: 'https://s.test/2', interval: 3601}\n"
           "  sub3: {type: http, url: 'https://s.test/3', interval: -5}\n"
           "  nourl: {type: http}\n"
           "  local: {type: file, path: ./p.yaml}\n"
           "  odd: {type: ftp}\n"
           "  broken: 5\n"
           "  inl:\n    type: inline\n    payload:\n"
           "      - {name: HK a, type: socks5, server: a.test, port: 1}\n"
           "      - {name: US b, type: socks5, server: a.test, port: 1}\n"
           "      - {name: c, type: tuic, server: a.test, port: 1}\n"
           "proxy-groups:\n"
           "  - {name: G1, type: select, use: [sub1, inl, none, broken], filter: HK}\n"
           "  - {name: G2, type: select, use: [sub1, sub1]}\n"
           "  - {name: G3, type: select, include-all-providers: true}\n",
           [](const model::Profile& p) {
             ASSERT_TRUE(p.Subscriptions);
             ASSERT_EQ(p.Subscriptions->size(), 3u);
             const auto& s = *p.Subscriptions;
             EXPECT_EQ(s[0].ID, "sub1");
             EXPECT_EQ(s[0].Interval, 1);
             EXPECT_EQ(s[0].Group, "g1");
             EXPECT_EQ(s[1].Interval, 2);
             EXPECT_EQ(s[1].Group, "g3");
             EXPECT_EQ(s[2].Interval, 0);
             EXPECT_EQ(s[2].Group, "g3");
             EXPECT_EQ(refs(*groupNamed(p, "G1")), std::vector<std::string>{"p1"});
             EXPECT_TRUE(groupNamed(p, "G2")->Members->empty());
             EXPECT_EQ(refs(*groupNamed(p, "G3")), (std::vector<std::string>{"p1", "p2"}));
           },
           {"proxy provider \"sub1\": its filter and override settings were not imported",
            "proxy provider \"nourl\" has no url and was skipped",
            "proxy provider \"local\" reads the local file \"./p.yaml\"; import that file "
            "separately",
            "proxy provider \"odd\" has an unknown type \"ftp\" and was skipped",
            "proxy \"c\" was skipped: tuic proxies are not supported",
            "group \"G1\" uses the proxy provider \"none\", which does not exist",
            "group \"G1\" uses the proxy provider \"broken\", which does not exist",
            "the proxy provider \"sub1\" is used by several groups; its proxies go to the first "
            "one "
            "only",
            "group \"G2\" has no usable members"}},
      });
}

TEST(ClashImport, DialerChains) {
  runRows(ImportClash, "clash",
          {
              {"through a group, a skipped proxy, nothing and itself",
               "proxies:\n"
               "  - {name: Tokyo, type: socks5, server: a.test, port: 1, dialer-proxy: Jump}\n"
               "  - {name: Osaka, type: socks5, server: a.test, port: 1, dialer-proxy: V}\n"
               "  - {name: Kobe, type: socks5, server: a.test, port: 1, dialer-proxy: Nowhere}\n"
               "  - {name: Nara, type: socks5, server: a.test, port: 1, dialer-proxy: Nara}\n"
               "  - {name: V, type: hysteria2, server: a.test, port: 1}\n"
               "proxy-groups:\n"
               "  - {name: Jump, type: select, proxies: [Osaka]}\n"
               "  - {name: Use, type: select, proxies: [Tokyo]}\n"
               "rules: ['DOMAIN,a.test,Tokyo', 'MATCH,Tokyo']\n",
               [](const model::Profile& p) {
                 const model::Group* chain = groupNamed(p, "Tokyo via Jump");
                 ASSERT_NE(chain, nullptr);
                 EXPECT_EQ(chain->ID, "g3");
                 EXPECT_EQ(chain->Type, "chain");
                 EXPECT_EQ(refs(*chain), (std::vector<std::string>{"g1", "p1"}));
                 EXPECT_EQ(refs(*groupNamed(p, "Use")), std::vector<std::string>{"g3"});
                 EXPECT_EQ(refs(*groupNamed(p, "Jump")), std::vector<std::string>{"p2"});
                 EXPECT_EQ((*p.Rules)[0].Action.Ref, "g3");
                 EXPECT_EQ(p.Rules->back().Action.Ref, "g3");
                 EXPECT_EQ(p.Groups->size(), 3u);
               },
               {"proxy \"V\" was skipped: hysteria2 proxies are not supported",
                "proxy \"Osaka\": its dialer-proxy \"V\" was skipped (hysteria2 proxies are not "
                "supported); the proxy is used directly",
                "proxy \"Kobe\": its dialer-proxy \"Nowhere\" does not exist; the proxy is used "
                "directly",
                "proxy \"Nara\": its dialer-proxy \"Nara\" is the proxy itself; the proxy is used "
                "directly"}},
          });
}

TEST(ClashImport, RuleProviders) {
  runRows(
      ImportClash, "clash",
      {
          {"formats and types",
           "rule-providers:\n"
           "  d: {type: http, behavior: Domain, format: Text, url: 'https://r.test/d', interval: "
           "86400}\n"
           "  m: {type: http, behavior: domain, format: MRS, url: 'https://r.test/m.mrs'}\n"
           "  i: {type: http, behavior: ipcidr, url: 'https://r.test/i'}\n"
           "  o: {type: http, behavior: odd}\n"
           "  f: {type: file, behavior: classical, path: ./f.yaml}\n"
           "  x: {type: ftp}\n"
           "  n: 3\n"
           "  inl: {type: inline, behavior: domain, payload: ['+.a.test', '.b.test', 7, ~, "
           "'bad name']}\n"
           "rules: ['RULE-SET,f,DIRECT', 'RULE-SET,n,DIRECT', 'RULE-SET,F,DIRECT']\n",
           [](const model::Profile& p) {
             ASSERT_TRUE(p.RuleSets);
             const auto& s = *p.RuleSets;
             ASSERT_EQ(s.size(), 7u);
             EXPECT_EQ(s[0].ID, "rs1");
             EXPECT_EQ(s[0].Format, "clash-domain-text");
             EXPECT_EQ(s[0].Interval, 24);
             EXPECT_EQ(s[1].Format, "mrs");
             EXPECT_EQ(s[2].Format, "clash-ipcidr");
             EXPECT_EQ(s[3].Format, "clash");
             EXPECT_EQ(s[4].Name, "f");
             EXPECT_EQ(s[4].Format, "");
             EXPECT_EQ(s[4].Entries, "");
             EXPECT_EQ(s[6].Format, "hosts");
             EXPECT_EQ(s[6].Entries, "+.a.test\n*.b.test\n7");
             EXPECT_EQ((*p.Rules)[0].RuleSet, "rs5");
             EXPECT_EQ((*p.Rules)[0].Name, "RULE-SET f");
           },
           {"rule provider \"m\" uses the binary .mrs format, which cannot be read; point it at "
            "the "
            "provider's yaml or text source",
            "rule provider \"o\" has the unknown behavior \"odd\"",
            "rule provider \"o\" has no url; the rule set is empty",
            "rule provider \"f\" reads the local file \"./f.yaml\"; import that file into the rule "
            "set "
            "(it is empty for now)",
            "rule provider \"x\" has the unknown type \"ftp\"; the rule set is empty",
            "rule provider \"inl\": \"bad name\" was skipped: \"bad name\" contains a blank or a "
            "quote",
            "rule \"RULE-SET,n,DIRECT\" was skipped: rule provider \"n\" is not defined",
            "rule \"RULE-SET,F,DIRECT\" was skipped: rule provider \"F\" is not defined"}},
      });
}

TEST(ClashImport, Rules) {
  const std::string longValue(100, 'a');
  runRows(
      ImportClash, "clash",
      {
          {"match ends the list",
           kTwoProxies + "rules:\n  - DOMAIN,a.test,A\n  - MATCH,DIRECT\n  - DOMAIN,b.test,A\n"
                         "  - ' '\n  - GEOIP,CN,DIRECT\n",
           [](const model::Profile& p) {
             ASSERT_EQ(p.Rules->size(), 2u);
             EXPECT_EQ((*p.Rules)[0].Hosts, "a.test");
             EXPECT_EQ((*p.Rules)[0].Action.Ref, "p1");
             EXPECT_TRUE((*p.Rules)[1].Default);
             EXPECT_EQ((*p.Rules)[1].Action.Type, "direct");
           },
           {"proxy \"V\" was skipped: vmess proxies are not supported",
            "2 rules after MATCH were ignored (MATCH ends the rule list)"}},
          {"targets",
           kTwoProxies + "rules:\n  - DOMAIN,r.test,REJECT\n  - DOMAIN,p.test,PASS\n"
                         "  - DOMAIN,n.test,Nobody\n  - DOMAIN,v.test,V\n  - FINAL,V\n",
           [](const model::Profile& p) {
             const auto& r = *p.Rules;
             ASSERT_EQ(r.size(), 5u);
             EXPECT_EQ(r[0].Action.Type, "block");
             EXPECT_TRUE(r[0].Enabled);
             for (size_t i : {1, 2, 3}) {
               EXPECT_FALSE(r[i].Enabled) << i;
               EXPECT_EQ(r[i].Action.Type, "block") << i;
             }
             EXPECT_TRUE(r[4].Default);
             EXPECT_TRUE(r[4].Enabled);
             EXPECT_EQ(r[4].Action.Type, "block");
           },
           {"proxy \"V\" was skipped: vmess proxies are not supported",
            "rule \"DOMAIN p.test\" uses \"PASS\", which is not a proxy, group or built-in policy; "
            "the rule was disabled and set to Block",
            "rule \"DOMAIN n.test\" uses \"Nobody\", which is not a proxy, group or built-in "
            "policy; "
            "the rule was disabled and set to Block",
            "rule \"DOMAIN v.test\" uses \"V\", which was skipped (vmess proxies are not "
            "supported); "
            "the rule was disabled and set to Block",
            "the Default rule uses \"V\", which was skipped (vmess proxies are not supported); it "
            "now "
            "blocks \u2014 choose its action again"}},
          {"malformed lines",
           "rules:\n  - MATCH\n  - DOMAIN,a.test\n  - [x]\n  - ~\n  - GEOIP,CN,DIRECT\n"
           "  - DOMAIN-SET,x,DIRECT\n  - DOMAIN," +
               longValue + "\n",
           [](const model::Profile& p) { EXPECT_EQ(p.Rules->size(), 1u); },
           {"rule \"MATCH\" has no target and was skipped",
            "rule \"DOMAIN,a.test\" is incomplete and was skipped",
            "rules: entry 3 is not a string and was skipped",
            "rules: entry 4 is not a string and was skipped",
            "rule \"GEOIP,CN,DIRECT\" was skipped: GeoIP rules (CN) are not supported",
            "rule \"DOMAIN-SET,x,DIRECT\" was skipped: DOMAIN-SET rules are not supported",
            "rule \"DOMAIN," + std::string(72, 'a') + "\u2026\" is incomplete and was skipped"}},
          {"address rules and merging",
           "rules:\n  - IP-CIDR,10.0.0.0/8,DIRECT\n  - IP-CIDR,10.1.0.0/16,DIRECT,no-resolve\n"
           "  - 'IP-CIDR6,fd00::/8,DIRECT'\n  - DOMAIN-SUFFIX,a.test,REJECT\n"
           "  - DOMAIN-SUFFIX,b.test,REJECT\n",
           [](const model::Profile& p) {
             const auto& r = *p.Rules;
             ASSERT_EQ(r.size(), 3u);
             EXPECT_EQ(r[0].Hosts, "10.0.0.0/8; 10.1.0.0/16; fd00::/8");
             EXPECT_EQ(r[1].Hosts, "+.a.test; +.b.test");
             EXPECT_TRUE(r[2].Default);
           },
           {"2 IP-CIDR rules without no-resolve: Orvo Proxy Manager looks up a host name to match "
            "address rules only when names are resolved locally, not when they go through the "
            "proxy"}},
          {"a logical rule split in three, a long name clipped",
           "rules:\n  - OR,((DOMAIN,a.test),(DST-PORT,443),(NETWORK,UDP)),DIRECT\n"
           "  - DOMAIN-KEYWORD," +
               longValue + ",REJECT\n",
           [&](const model::Profile& p) {
             const auto& r = *p.Rules;
             ASSERT_EQ(r.size(), 5u);
             const std::string base = "OR ((DOMAIN,a.test),(DST-PORT,443),(NETWORK,UDP))";
             EXPECT_EQ(r[0].Name, base + " (1/3)");
             EXPECT_EQ(r[0].Hosts, "a.test");
             EXPECT_EQ(r[1].Name, base + " (2/3)");
             EXPECT_EQ(r[1].Ports, "443");
             EXPECT_EQ(r[2].Name, base + " (3/3)");
             EXPECT_EQ(r[2].Network, "udp");
             EXPECT_EQ(r[3].Name, "DOMAIN-KEYWORD " + std::string(64, 'a') + "\u2026");
           },
           {}},
      });
}

// ---- hand-written files ----

std::string clashTestdata(const std::string& name) {
  auto r = base::readFile(
      (testing::sourceDir() / "tests/proxy/importer/testdata/clash" / name).string());
  EXPECT_TRUE(r) << name;
  return r.value_or("");
}

TEST(ClashImport, FilesGiveTheirExpectedProfiles) {
  for (const char* name : {"general-dns", "proxies", "groups-rules"}) {
    SCOPED_TRACE(name);
    auto got = ImportClash(clashTestdata(std::string(name) + ".yaml"));
    ASSERT_TRUE(got) << got.error().message();
    importtest::Want want;
    ASSERT_TRUE(base::json::decode(clashTestdata(std::string(name) + ".want.json"), want));
    EXPECT_EQ(importtest::wantText(*got), *base::json::encode(want, base::json::Style::Indented));
  }
}

TEST(ClashImport, AnchorsAndMergeKeysGiveThePlainProfile) {
  auto plain = ImportClash(clashTestdata("groups-rules.yaml"));
  auto anchored = ImportClash(clashTestdata("anchors.yaml"));
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(anchored) << anchored.error().message();
  EXPECT_EQ(importtest::wantText(*anchored), importtest::wantText(*plain));
}

TEST(ClashImport, ThroughImport) {
  auto r = Import(clashTestdata("proxies.yaml"), "/tmp/My Clash.yaml");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "clash");
  EXPECT_EQ(r->profile.Name, "My Clash");
  ASSERT_FALSE(r->profile.Proxies->empty());
  EXPECT_EQ(r->profile.Proxies->front().Imported, "My Clash.yaml");
}

TEST(ClashImport, Helpers) {
  const struct {
    int64_t seconds, hours;
  } hours[] = {{3600, 1}, {3601, 2}, {1, 1}, {7200, 2}, {0, 0}, {-1, 0}};
  for (const auto& c : hours) EXPECT_EQ(clashHours(c.seconds), c.hours) << c.seconds;

  const struct {
    const char *behavior, *format, *want;
  } formats[] = {{"domain", "text", "clash-domain-text"},
                 {"ipcidr", "", "clash-ipcidr"},
                 {"classical", "YAML", "clash-classical"},
                 {"", "TEXT", "clash-text"},
                 {"odd", "", "clash"}};
  for (const auto& c : formats) {
    EXPECT_EQ(clashSetFormatName(c.behavior, c.format), c.want) << c.behavior << c.format;
  }
}

}  // namespace
}  // namespace orvo::proxy::importer
