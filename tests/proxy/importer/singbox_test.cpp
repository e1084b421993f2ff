// The sing-box import: the refusals, one row per behaviour of the inbounds, the "dns" section,
// the outbounds, the detours, the groups, the rule sets and the route rules (each with its
// exact warnings in order), the bounds, and the hand-written files under testdata/singbox
// with their expected profiles.
#include "proxy/importer/singbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "proxy/importer/import_rows.hpp"
#include "proxy/importer/importer.hpp"
#include "support/source_tree.hpp"

namespace orvo::proxy::importer {
namespace {

using importtest::refs;
using importtest::Row;
using importtest::runRows;
using importtest::Warnings;

// The rules before the Default rule.
std::vector<model::Rule> plainRules(const model::Profile& p) {
  // The rules are copied so the profile itself stays whole. The Default rule is expected last and
  // is removed, leaving only the imported route rules.
  std::vector<model::Rule> out(p.Rules->begin(), p.Rules->end());
  EXPECT_FALSE(out.empty());
  if (!out.empty()) {
    EXPECT_TRUE(out.back().Default);
    out.pop_back();
  }
  return out;
}

TEST(SingBoxImport, Refusals) {
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {"{}", "sing-box: not a sing-box configuration (no outbounds, route, dns or inbounds)"},
      {R"({"log": {"level": "info"}, "Outbounds": []})",
       "sing-box: not a sing-box configuration (no outbounds, route, dns or inbounds)"},
      {"[]", "sing-box: the top level is not a JSON object"},
      {"/* one\ntwo\nthree */\n{\"outbounds\": [\n  {\"type\": \"direct\"},,\n]}",
       "sing-box: the file is not valid JSON (line 5: outbounds[1]: expected a value, got ',' "
       "at offset 41)"},
      {"{\"outbounds\": [",
       "sing-box: the file is not valid JSON (outbounds: the text ends too soon at offset 15)"},
  };
  for (const auto& c : cases) {
    auto r = ImportSingBox(c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Exactly 20 MiB is read; one byte more is refused before reading.
  std::string big = R"({"outbounds": null})";
  // The object is padded with blanks to exactly kMaxFileSize. Blanks after the value are allowed,
  // and "outbounds": null is enough for the file to be read. The size refusal has no "sing-box:"
  // prefix.
  big.resize(kMaxFileSize, ' ');
  auto r = ImportSingBox(big);
  ASSERT_TRUE(r) << r.error().message();
  big += ' ';
  r = ImportSingBox(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the file is larger than 20 MB");
}

// Import recognises the content as sing-box and reports kind "singbox". The profile takes the file
// name without directory or extension ("My Box"), while each proxy's Imported field keeps the name
// with its extension.
TEST(SingBoxImport, ThroughImport) {
  auto r = Import(R"({"outbounds": [{"type": "socks", "tag": "s", "server": "10.0.0.1",
                      "server_port": 1080}]})",
                  "/tmp/My Box.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "singbox");
  EXPECT_EQ(r->profile.Name, "My Box");
  ASSERT_EQ(r->profile.Proxies->size(), 1u);
  EXPECT_EQ(r->profile.Proxies->front().Imported, "My Box.json");
}

// Each row gives a name, the input, a check on the resulting profile and the exact warnings in
// their order. A null check, used further down, tests the warnings alone.
TEST(SingBoxImport, InboundsAndDNS) {
  runRows(
      ImportSingBox, "singbox",
      {
          {"only endpoints",
           R"({"endpoints": [{"type": "wireguard", "tag": "wg"}, {"type": "tailscale"}]})",
           [](const model::Profile& p) {
             // Endpoints alone are enough for the file to be read. Each endpoint is refused by its
             // type, and one without a tag shows as "". With no outbounds the Default rule
             // connects directly.
             EXPECT_TRUE(p.Proxies->empty());
             EXPECT_TRUE(p.Groups->empty());
             ASSERT_EQ(p.Rules->size(), 1u);
             EXPECT_EQ(p.Rules->front().Action.Type, "direct");
           },
           {"endpoint \"wg\" was skipped: wireguard endpoints are not supported",
            "endpoint \"\" was skipped: tailscale endpoints are not supported"}},
          {"a null key is enough",
           R"({"dns": null})",
           [](const model::Profile& p) {
             // A "dns" key that is null leaves the servers at the single entry "system".
             EXPECT_EQ(*p.DNS.Servers, std::vector<std::string>{"system"});
           },
           {}},
          {"the first inbound with a valid port",
           R"({"inbounds": [
             {"type": "mixed", "listen": "0.0.0.0", "listen_port": 0},
             {"type": "direct", "listen_port": 5353},
             {"type": "socks", "listen": "::", "listen_port": "1080",
              "users": [{"user": "alice", "password": "pw"}, {"username": "bob"}]},
             {"type": "http", "listen_port": 8080, "users": [{"username": "carol"}]},
             {"type": "tun", "address": ["172.19.0.1/30"]}]})",
           [](const model::Profile& p) {
             // The mixed inbound has port 0 and the direct inbound is passed over, so the socks
             // inbound wins with its port written as the string "1080". Its "::" listen address
             // turns Allow LAN on, and the first user gives both name and password, even under the
             // key "user". The later http inbound changes nothing, and a tun inbound anywhere sets
             // the mode to tun.
             EXPECT_EQ(p.Options.ListenPort, 1080);
             EXPECT_TRUE(p.Options.AllowLAN);
             EXPECT_EQ(p.Options.InboundUser, "alice");
             EXPECT_EQ(p.Options.InboundPass, "pw");
             EXPECT_EQ(p.Options.Mode, "tun");
           },
           {}},
          {"local listening, and Allow LAN without a password is turned off",
           R"({"inbounds": [{"type": "tun"}, {"type": "http", "listen": "127.0.0.1",
                          "listen_port": 8080, "users": [{"username": "u"}]}]})",
           [](const model::Profile& p) {
             EXPECT_EQ(p.Options.ListenPort, 8080);
             EXPECT_FALSE(p.Options.AllowLAN);
             EXPECT_EQ(p.Options.InboundUser, "u");
             EXPECT_EQ(p.Options.Mode, "tun");
           },
           {}},
          {"servers in both forms",
           R"({"dns": {"servers": [
             {"address": "tls://1.1.1.1", "detour": "proxy"},
             {"address": "rcode://refused"},
             {"address": "FakeIP"},
             {"type": "https", "server": "dns.test"},
             {"type": "h3", "server": "dns.test", "server_port": 8443, "path": "/q"},
             {"type": "udp", "server": "2001:db8::1", "server_port": 5353},
             {"type": "tcp", "server": ""},
             {"server": "9.9.9.9"},
             {"type": "quic", "server": "dns.test"},
             {"type": "dhcp"}, {"type": "local"},
             {"type": "tailscale", "tag": "ts"},
             {"address": "tls://1.1.1.1"}],
           "strategy": "ipv4_only",
           "rules": [{"domain": "a.test", "server": "x"}]}})",
           [](const model::Profile& p) {
             // The servers come from the "address" form and the typed form alike. rcode and FakeIP
             // addresses give no server, https gains the path /dns-query, h3 keeps its port and
             // path, an IPv6 host is bracketed with its port, and an empty server is dropped. dhcp
             // and local become one "system", and the repeated tls address is kept once. The
             // fakeip entry sets the mode to remote, and ipv4_only blocks IPv6. Non-empty DNS
             // rules raise a single warning.
             EXPECT_EQ(*p.DNS.Servers,
                       (std::vector<std::string>{"tls://1.1.1.1", "https://dns.test/dns-query",
                                                 "h3://dns.test:8443/q", "[2001:db8::1]:5353",
                                                 "9.9.9.9", "quic://dns.test", "system"}));
             EXPECT_EQ(p.DNS.Mode, "remote");
             EXPECT_EQ(p.DNS.IPv6, "block");
           },
           {"dns: the tailscale server \"ts\" was not imported",
            "dns: the DNS rules were not imported (Orvo Proxy Manager resolves through the proxy "
            "or "
            "locally per its name resolution list)"}},
          {"placeholder ranges",
           R"({"dns": {"servers": [{"type": "fakeip", "inet4_range": "198.18.7.9/24",
                                "inet6_range": "1.2.3.0/24"}],
                   "fakeip": {"enabled": "yes", "inet4_range": "10.0.0.0/25",
                              "inet6_range": "::ffff:10.1.0.0/112"}}})",
           [](const model::Profile& p) {
             EXPECT_EQ(p.DNS.FakeIPv4, "198.18.7.0/24");
             EXPECT_EQ(p.DNS.FakeIPv6, "::ffff:10.1.0.0/112");
             EXPECT_EQ(p.DNS.Mode, "remote");
             EXPECT_EQ(*p.DNS.Servers, std::vector<std::string>{"system"});
           },
           {"dns: the fake IPv6 range \"1.2.3.0/24\" is not valid; the default is used",
            "dns: the fake IP range \"10.0.0.0/25\" is not an IPv4 network of /24 or larger; the "
            "default is used"}},
          {"a disabled placeholder section is not read",
           R"({"dns": {"fakeip": {"enabled": false, "inet4_range": "bad"}, "strategy": "prefer_ipv4",
                   "rules": []}})",
           [](const model::Profile& p) {
             // With the section disabled its bad range raises nothing, prefer_ipv4 leaves IPv6
             // alone, and an empty rules list gives no warning.
             EXPECT_NE(p.DNS.Mode, "remote");
             EXPECT_NE(p.DNS.IPv6, "block");
           },
           {}},
      });
}

// Outbound A is reused by several rows, so its position and the id p1 must stay the same.
const std::string kSocksA =
    R"({"type": "socks", "tag": "A", "server": "10.0.0.1", "server_port": 1080})";

TEST(SingBoxImport, Outbounds) {
  runRows(
      ImportSingBox, "singbox",
      {
          {"a repeated tag reaches the first",
           R"({"outbounds": [)" + kSocksA +
               R"(, {"type": "socks", "tag": "A", "server": "10.0.0.2", "server_port": 1080},
              {"type": "direct", "tag": "d"}, {"type": "block", "tag": "d"}],
           "route": {"rules": [{"domain": "a.test", "outbound": "A"}]}})",
           [](const model::Profile& p) {
             // Only the first "A" becomes a proxy, so the rule and the Default rule, which takes
             // the first outbound when there is no final, both point at p1. The repeated tag "d"
             // on direct and block raises no warning.
             ASSERT_EQ(p.Proxies->size(), 1u);
             EXPECT_EQ(p.Proxies->front().Host, "10.0.0.1");
             const auto rules = plainRules(p);
             ASSERT_EQ(rules.size(), 1u);
             EXPECT_EQ(rules[0].Action.Ref, "p1");
             EXPECT_EQ(p.Rules->back().Action.Ref, "p1");
           },
           {"the outbound tag \"A\" is used twice; the second outbound was skipped"}},
          {"nameless outbounds and the first tag",
           R"({"outbounds": [{"type": "selector", "outbounds": ["socks-2"]},
                         {"type": "socks", "server": "[2001:db8::5]", "server_port": 1080},
                         {"type": "vmess", "server": "v.test", "server_port": 443}]})",
           [](const model::Profile& p) {
             // An outbound without a tag is named by its type and its 1-based position
             // (selector-1, socks-2, vmess-3), and the selector can refer to it by that name. The
             // brackets around the IPv6 server are removed. The Default rule takes the first
             // outbound, here the group g1.
             ASSERT_EQ(p.Groups->size(), 1u);
             const model::Group& g = p.Groups->front();
             EXPECT_EQ(g.Name, "selector-1");
             EXPECT_EQ(g.Type, "select");
             EXPECT_EQ(refs(g), std::vector<std::string>{"p1"});
             ASSERT_EQ(p.Proxies->size(), 1u);
             EXPECT_EQ(p.Proxies->front().Label, "socks-2");
             EXPECT_EQ(p.Proxies->front().Host, "2001:db8::5");
             EXPECT_EQ(p.Rules->back().Action.Ref, "g1");
           },
           {"outbound \"vmess-3\" was skipped: vmess outbounds are not supported"}},
          {"a skipped first outbound still names the Default rule's target",
           R"({"outbounds": [{"type": "socks", "tag": "nohost", "server_port": 1080}, 7, )" +
               kSocksA + R"(]})",
           [](const model::Profile& p) {
             // The skipped first outbound still decides the Default rule, which stays enabled but
             // blocks, with a warning. The bare 7 between the outbounds is ignored without a
             // warning.
             EXPECT_EQ(p.Proxies->front().Label, "A");
             const model::Rule& def = p.Rules->back();
             EXPECT_TRUE(def.Enabled);
             EXPECT_EQ(def.Action.Type, "block");
           },
           {"outbound \"nohost\" was skipped: it has no server",
            "the Default rule uses outbound \"nohost\", which was skipped (it has no server); it "
            "now "
            "blocks \u2014 choose its action again"}},
          {"common fields, REALITY on any type, ECH, UDP over TCP and multiplexing",
           R"({"outbounds": [
           {"type": "socks", "tag": "s4a", "version": "4a", "server": "s.test",
            "server_port": "1081", "username": "id", "password": "unused",
            "bind_interface": "eth1", "udp_over_tcp": {"enabled": false}},
           {"type": "socks", "tag": "s4", "version": "4", "server": "s.test", "server_port": 1082,
            "username": "id", "udp_over_tcp": "true"},
           {"type": "socks", "tag": "s5", "server": "s.test", "server_port": 1083,
            "username": "u", "password": "p", "network": "tcp",
            "multiplex": {"enabled": true}, "tls": {"enabled": true, "server_name": "x"}},
           {"type": "socks", "tag": "real", "server": "s.test", "server_port": 1084,
            "tls": {"enabled": true, "reality": {"enabled": true}}},
           {"type": "socks", "tag": "port", "server": "s.test", "server_port": 70000},
           {"type": "http", "tag": "h", "server": "h.test", "server_port": 443,
            "tls": {"enabled": "1", "server_name": "front.test", "alpn": "h2",
                    "insecure": true, "ech": {"enabled": true}, "utls": {"enabled": true}},
            "headers": {"X-B": "1", "user-agent": ["Agent/1", "Agent/2"], "A-First": "2"},
            "path": "/connect"},
           {"type": "http", "tag": "plain", "server": "h.test", "server_port": 8080,
            "path": "/", "tls": {"enabled": false, "reality": {"enabled": true}}}]})",
           [](const model::Profile& p) {
             // Version "4a" gives socks4 with SOCKS4A and drops the password silently, and the
             // string "1081" is read as a port. udp_over_tcp warns even when its enabled is false.
             // "network": "tcp" turns UDP off, and TLS on a socks proxy is dropped without a word.
             // REALITY under enabled TLS refuses the proxy, but under disabled TLS it is ignored.
             // TLS enabled as "1" turns http into https, a single alpn becomes a list, and the
             // first user-agent is kept. Other headers warn in sorted order, and a "/" path is
             // silent.
             const auto& x = *p.Proxies;
             ASSERT_EQ(x.size(), 5u);
             EXPECT_EQ(x[0].Type, "socks4");
             EXPECT_TRUE(x[0].SOCKS4A);
             EXPECT_EQ(x[0].UserID, "id");
             EXPECT_EQ(x[0].Password, "");
             EXPECT_FALSE(x[0].UDP);
             EXPECT_EQ(x[0].Port, 1081);
             EXPECT_EQ(x[0].Interface, "eth1");
             EXPECT_EQ(x[1].Type, "socks4");
             EXPECT_FALSE(x[1].SOCKS4A);
             EXPECT_EQ(x[2].Type, "socks5");
             EXPECT_EQ(x[2].Username, "u");
             EXPECT_FALSE(x[2].UDP);
             EXPECT_FALSE(x[2].TLS.has_value());
             EXPECT_EQ(x[3].Type, "https");
             ASSERT_TRUE(x[3].TLS.has_value());
             EXPECT_EQ(x[3].TLS->ServerName, "front.test");
             EXPECT_EQ(x[3].TLS->ALPN, std::vector<std::string>{"h2"});
             EXPECT_TRUE(x[3].TLS->Insecure);
             EXPECT_EQ(x[3].UserAgent, "Agent/1");
             EXPECT_FALSE(x[4].TLS.has_value());
           },
           {"outbound \"s4a\": UDP over TCP is not supported",
            "outbound \"s4\": UDP over TCP is not supported",
            "outbound \"s5\": multiplexing is not supported and was turned off",
            "outbound \"real\" was skipped: REALITY is not supported",
            "outbound \"port\" was skipped: it has no valid server_port",
            "outbound \"h\": ECH is not supported and was turned off",
            "outbound \"h\": the header \"A-First\" was not imported",
            "outbound \"h\": the header \"X-B\" was not imported",
            "outbound \"h\": the request path \"/connect\" was not imported"}},
          {"types are quoted short in the reasons that references repeat",
           R"({"outbounds": [{"type": ")" + std::string(100, 'x') + R"(", "tag": "odd"},
           {"type": "trojan", "tag": "t", "server": "t.test", "server_port": 1,
            "transport": {"type": ")" +
               std::string(100, 'y') + R"("}},
           {"type": "selector", "tag": "g", "outbounds": ["odd", "t", "wg"]}],
         "endpoints": [{"type": ")" +
               std::string(100, 'z') + R"(", "tag": "wg"}]})",
           nullptr,
           {"outbound \"odd\" was skipped: " + std::string(63, 'x') +
                "\u2026 outbounds are not supported",
            "outbound \"t\" was skipped: the " + std::string(63, 'y') +
                "\u2026 transport is not supported",
            "endpoint \"wg\" was skipped: " + std::string(63, 'z') +
                "\u2026 endpoints are not supported",
            "group \"g\": member \"odd\" was skipped (" + std::string(63, 'x') +
                "\u2026 outbounds are not supported)",
            "group \"g\": member \"t\" was skipped (the " + std::string(63, 'y') +
                "\u2026 transport is not supported)",
            "group \"g\": member \"wg\" was skipped (" + std::string(63, 'z') +
                "\u2026 endpoints are not supported)",
            "group \"g\" has no usable members",
            "the Default rule uses outbound \"odd\", which was skipped (" + std::string(63, 'x') +
                "\u2026 outbounds are not supported); it now blocks \u2014 choose its action "
                "again"}},
          {"shadowsocks and trojan",
           R"({"outbounds": [
           {"type": "shadowsocks", "tag": "ss", "server": "ss.test", "server_port": 8388,
            "method": "AES-256-GCM", "password": "pw"},
           {"type": "shadowsocks", "tag": "old", "server": "ss.test", "server_port": 8389,
            "method": "rc4-md5", "password": "pw", "network": "tcp", "plugin": "obfs-local"},
           {"type": "shadowsocks", "tag": "nomethod", "server": "ss.test", "server_port": 1},
           {"type": "trojan", "tag": "tj", "server": "t.test", "server_port": 443,
            "password": "pw"},
           {"type": "trojan", "tag": "ws", "server": "t.test", "server_port": 443,
            "transport": {"type": "ws", "path": "/"}},
           {"type": "trojan", "tag": "tcp", "server": "t.test", "server_port": 443,
            "transport": {}, "tls": {"enabled": true, "server_name": "sni.test"}}]})",
           [](const model::Profile& p) {
             // The method is lowercased. An unknown method is kept with a warning, and a plugin
             // warns while the proxy is still imported. A shadowsocks outbound without a method is
             // skipped. Trojan always gets TLS, even without a tls section, in which case
             // ServerName stays empty. An empty transport object is accepted, and ws is refused.
             // x[2] and x[3] are tj and tcp.
             const auto& x = *p.Proxies;
             ASSERT_EQ(x.size(), 4u);
             EXPECT_EQ(x[0].Cipher, "aes-256-gcm");
             EXPECT_TRUE(x[0].UDP);
             EXPECT_EQ(x[1].Cipher, "rc4-md5");
             EXPECT_FALSE(x[1].UDP);
             EXPECT_EQ(x[2].Type, "trojan");
             ASSERT_TRUE(x[2].TLS.has_value());
             EXPECT_EQ(x[2].TLS->ServerName, "");
             EXPECT_TRUE(x[2].UDP);
             EXPECT_EQ(x[3].TLS->ServerName, "sni.test");
           },
           {"outbound \"old\": the method \"rc4-md5\" may not be supported (Orvo Proxy Manager "
            "supports aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305)",
            "outbound \"old\": the \"obfs-local\" plugin is not supported; the proxy was imported "
            "without it and may not connect",
            "outbound \"nomethod\" was skipped: it has no method",
            "outbound \"ws\" was skipped: the ws transport is not supported"}},
          {"ssh keys",
           R"({"outbounds": [
           {"type": "ssh", "tag": "key", "server": "h.test", "server_port": 22, "user": "root",
            "password": "dropped", "private_key": ["-----BEGIN KEY-----", "abc", "-----END KEY-----"],
            "private_key_passphrase": "phrase",
            "host_key": ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"]},
           {"type": "ssh", "tag": "path", "server": "h.test", "server_port": 22,
            "password": "pw", "private_key_path": "~/.ssh/id", "host_key": "not a key"}]})",
           [](const model::Profile& p) {
             // An array private key is joined with newlines, and the passphrase replaces the
             // password. "user" becomes Username, and a readable host key becomes a SHA256
             // fingerprint. An unreadable host key is dropped without a warning, and a key path
             // only warns while the password is kept.
             const auto& x = *p.Proxies;
             ASSERT_EQ(x.size(), 2u);
             EXPECT_EQ(x[0].SSHKey, "-----BEGIN KEY-----\nabc\n-----END KEY-----");
             EXPECT_EQ(x[0].Password, "phrase");
             EXPECT_EQ(x[0].Username, "root");
             EXPECT_TRUE(x[0].SSHHostKey.starts_with("SHA256:")) << x[0].SSHHostKey;
             EXPECT_EQ(x[1].SSHKey, "");
             EXPECT_EQ(x[1].Password, "pw");
             EXPECT_EQ(x[1].SSHHostKey, "");
           },
           {"outbound \"path\": its private key is the file \"~/.ssh/id\"; paste the key into the "
            "proxy"}},
      });
}

// Proxy A reached through B, B through C: the chain of A starts with B's chain only when B's
// record comes first.
TEST(SingBoxImport, DetourChainsTakeTheDetourAsItIsThen) {
  // Each record names the one before it as its detour, so the order in which records are read
  // decides which chain groups exist when A is built.
  const std::string c = R"({"type": "socks", "tag": "C", "server": "c.test", "server_port": 1})";
  const std::string b =
      R"({"type": "socks", "tag": "B", "server": "b.test", "server_port": 1, "detour": "C"})";
  const std::string a =
      R"({"type": "socks", "tag": "A", "server": "a.test", "server_port": 1, "detour": "B"})";
  const struct {
    std::string order;
    std::vector<std::string> aChain;  // members of "A via B"
  } cases[] = {
      // B (p1) is made into "B via C" (g1) before A's record: A's chain starts with g1.
      {b + "," + a + "," + c, {"g1", "p2"}},
      // A's record comes first: its chain starts with the proxy B itself.
      {a + "," + b + "," + c, {"p2", "p1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.order);
    // The route rule to A makes the check below find which group now stands for A.
    auto r = ImportSingBox(R"({"outbounds": [)" + tc.order +
                           R"(], "route": {"rules": [{"domain": "a.test", "outbound": "A"}]}})");
    ASSERT_TRUE(r) << r.error().message();
    const model::Profile& p = r->profile;
    // Exactly two groups come out in either order, "B via C" and "A via B", and both are chains.
    ASSERT_EQ(p.Groups->size(), 2u);
    const model::Group* chainA = nullptr;
    for (const model::Group& g : *p.Groups) {
      EXPECT_EQ(g.Type, "chain");
      if (g.Name == "A via B") chainA = &g;
    }
    ASSERT_NE(chainA, nullptr);
    EXPECT_EQ(refs(*chainA), tc.aChain);
    EXPECT_EQ(p.Rules->front().Action.Ref, chainA->ID);
    // Both orders import without a warning.
    EXPECT_TRUE(r->warnings.empty());
  }

  runRows(
      ImportSingBox, "singbox",
      {
          {"a direct detour is silent, others are named",
           R"({"outbounds": [
           {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
           {"type": "vless", "tag": "V"},
           {"type": "socks", "tag": "d", "server": "x", "server_port": 1, "detour": "direct"},
           {"type": "socks", "tag": "m", "server": "x", "server_port": 1, "detour": "gone"},
           {"type": "socks", "tag": "b", "server": "x", "server_port": 1, "detour": "block"},
           {"type": "socks", "tag": "v", "server": "x", "server_port": 1, "detour": "V"},
           {"type": "socks", "tag": "e", "server": "x", "server_port": 1, "detour": "wg"},
           {"type": "socks", "tag": "s", "server": "x", "server_port": 1, "detour": "s"}],
         "endpoints": [{"type": "wireguard", "tag": "wg"}]})",
           [](const model::Profile& p) {
             // Six socks proxies are kept and none of them gets a chain. A direct detour is
             // silent. block counts as a missing detour, and skipped outbounds or endpoints and
             // the proxy itself each warn. The Default rule follows the first outbound, direct.
             // Skip warnings come before any detour warning.
             EXPECT_TRUE(p.Groups->empty());
             EXPECT_EQ(p.Proxies->size(), 6u);
             EXPECT_EQ(p.Rules->back().Action.Type, "direct");
           },
           {"outbound \"V\" was skipped: vless outbounds are not supported",
            "endpoint \"wg\" was skipped: wireguard endpoints are not supported",
            "outbound \"m\": its detour \"gone\" does not exist; the proxy is used directly",
            "outbound \"b\": its detour \"block\" does not exist; the proxy is used directly",
            "outbound \"v\": its detour \"V\" was skipped (vless outbounds are not supported); the "
            "proxy is used directly",
            "outbound \"e\": its detour \"wg\" was skipped (wireguard endpoints are not "
            "supported); "
            "the proxy is used directly",
            "outbound \"s\": its detour \"s\" is the proxy itself; the proxy is used directly"}},
      });
}

TEST(SingBoxImport, GroupMembers) {
  runRows(
      ImportSingBox, "singbox",
      {
          {"members of every kind",
           R"({"outbounds": [
           {"type": "urltest", "tag": "auto", "outbounds": ["A", "direct", "block", "dns-out",
            "V", "nobody", "A", "auto"], "url": "http://t.test/", "interval": "1m30s",
            "tolerance": "50"},
           {"type": "selector", "tag": "sel", "outbounds": ["direct", "sel", "A", "auto"],
            "default": "auto"},
           {"type": "selector", "tag": "self", "outbounds": "self", "default": "A"},
           {"type": "selector", "tag": "pick", "outbounds": ["A"], "default": "auto"},
           {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
           {"type": "dns", "tag": "dns-out"}, {"type": "vmess", "tag": "V"}, )" +
               kSocksA + R"(]})",
           [](const model::Profile& p) {
             // auto keeps A once and drops its own tag silently. Its direct member becomes
             // DirectIfAllFail, while block, dns, V and nobody each warn. "1m30s" gives 90 and the
             // string "50" gives 50. In sel, direct only warns, and default "auto" becomes
             // Selected g1. self's lone member is itself, so the group is kept but empty. In self
             // and pick the default is not a member, so Selected is empty.
             const auto& g = *p.Groups;
             ASSERT_EQ(g.size(), 4u);
             EXPECT_EQ(g[0].Type, "urltest");
             EXPECT_EQ(refs(g[0]), std::vector<std::string>{"p1"});
             EXPECT_TRUE(g[0].DirectIfAllFail);
             EXPECT_EQ(g[0].TestURL, "http://t.test/");
             EXPECT_EQ(g[0].Interval, 90);
             EXPECT_EQ(g[0].Tolerance, 50);
             EXPECT_EQ(refs(g[1]), (std::vector<std::string>{"p1", "g1"}));
             EXPECT_EQ(g[1].Selected, "g1");
             EXPECT_FALSE(g[1].DirectIfAllFail);
             EXPECT_TRUE(g[2].Members->empty());
             EXPECT_EQ(g[2].Selected, "");
             EXPECT_EQ(g[3].Selected, "");
           },
           {"outbound \"V\" was skipped: vmess outbounds are not supported",
            "group \"auto\": its direct member became \"connect directly if all proxies fail\"",
            "group \"auto\": the block choice was not imported",
            "group \"auto\": the dns choice was not imported",
            "group \"auto\": member \"V\" was skipped (vmess outbounds are not supported)",
            "group \"auto\": member \"nobody\" does not exist",
            "group \"sel\": the direct choice was not imported (groups hold proxies; use a Direct "
            "rule instead)",
            "group \"self\" has no usable members"}},
      });
}

// A route with the given rule sets and rules over the outbounds A (socks), "direct",
// "block", "dns-out" and V (refused).
std::string withRoute(const std::string& ruleSets, const std::string& rules,
                      const std::string& final = "") {
  // With no final given, "final" is the empty string, which the rows below treat as having no
  // final at all. V is always refused, so every row's warnings start with kVSkipped.
  return R"({"outbounds": [)" + kSocksA +
         R"(, {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
             {"type": "dns", "tag": "dns-out"}, {"type": "vmess", "tag": "V"}],
           "route": {"rule_set": [)" +
         ruleSets + R"(], "rules": [)" + rules + R"(], "final": ")" + final + R"("}})";
}

const std::string kVSkipped = "outbound \"V\" was skipped: vmess outbounds are not supported";

// A logical rule `levels` deep around one plain rule (the route rule has depth 0).
std::string nested(int levels, const std::string& inner) {
  // Each level wraps the text in a logical rule with no mode; for example nested(2, leaf) puts
  // leaf two logical rules deep.
  std::string out = inner;
  for (int i = 0; i < levels; ++i) out = R"({"type": "logical", "rules": [)" + out + "]}";
  return out;
}

// An "or" of n plain rules on the key, each with one value.
std::string orOf(int n, const std::string& key, int first) {
  // Each alternative holds one value: ports count up from first and are written as strings
  // (orOf(2, "port", 100) gives "100" and "101"), while domains are h0.test, h1.test and so on.
  std::string out = R"({"type": "logical", "mode": "or", "rules": [)";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(R"({}{{"{}": "{}"}})", i == 0 ? "" : ",", key,
                       key == "port" ? std::to_string(first + i) : fmt::format("h{}.test", i));
  }
  return out + "]}";
}

TEST(SingBoxImport, RouteRules) {
  runRows(
      ImportSingBox, "singbox",
      {
          {"a suffix rule to a proxy",
           withRoute("", R"({"domain_suffix": ["shop.test", ".sub.test"], "outbound": "A"})"),
           [](const model::Profile& p) {
             // The name is the key, its first value and a count of the rest. Hosts are joined with
             // "; ", and each suffix follows the same leading-dot rule as in a rule set.
             const auto r = plainRules(p);
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].Name, "domain_suffix shop.test (+1)");
             EXPECT_TRUE(r[0].Enabled);
             EXPECT_EQ(r[0].Hosts, "+.shop.test; *.sub.test");
             EXPECT_EQ(r[0].Action.Type, "proxy");
             EXPECT_EQ(r[0].Action.Ref, "p1");
             // Without a final the Default rule takes the first outbound, A.
             EXPECT_EQ(p.Rules->back().Action.Ref, "p1");
           },
           {kVSkipped}},
          {"refused keys and lost destinations",
           withRoute(R"({"tag": "set", "type": "inline", "rules": [{"domain": "s.test"}]})",
                     R"({"protocol": "quic", "zz": 1, "outbound": "A"},
              {"geosite": "cn", "outbound": "A"},
              {"geosite": "cn", "rule_set": "set", "outbound": "A"},
              {"geoip": ["private", "cn"], "domain": "x..y", "outbound": "direct"})"),
           [](const model::Profile& p) {
             // An unsupported key such as protocol skips the whole rule, and "zz" is not named.
             // GeoSite alone skips a rule, but beside a rule set the rule stays, named after the
             // set, and warns that part of its destination was lost. The private GeoIP still gives
             // %LAN%, while the bad name and GeoIP cn join one warning. Rules are counted from 1
             // in the file.
             const auto r = plainRules(p);
             ASSERT_EQ(r.size(), 2u);
             EXPECT_EQ(r[0].Name, "rule_set set");
             EXPECT_EQ(r[0].RuleSet, "rs1");
             EXPECT_EQ(r[0].Hosts, "");
             EXPECT_EQ(r[1].Name, "domain x..y");
             EXPECT_EQ(r[1].Hosts, "%LAN%");
             EXPECT_EQ(r[1].Action.Type, "direct");
           },
           {kVSkipped, "route rule 1 was skipped: the protocol condition is not supported",
            "route rule 2 was skipped: GeoSite cn is not supported",
            "a route rule lost part of its destination list: GeoSite cn is not supported",
            "a route rule lost part of its destination list: \"x..y\": empty label in a host "
            "name; GeoIP cn is not supported"}},
          {"one rule per rule set",
           withRoute(R"({"tag": "a", "type": "remote", "url": "https://r.test/a.json"},
                    {"tag": "b", "type": "remote", "url": "https://r.test/b.json"})",
                     R"({"rule_set": ["a", "b"], "domain": "d.test", "port": 443, "outbound": "A"},
                    {"rule_set": ["a", "nope"], "outbound": "A"})"),
           [](const model::Profile& p) {
             // A rule with two rule sets becomes two rules, (1/2) and (2/2). Only the first keeps
             // the hosts, but both keep the port. One undefined set skips the whole second rule,
             // even though "a" exists.
             const auto r = plainRules(p);
             ASSERT_EQ(r.size(), 2u);
             EXPECT_EQ(r[0].Name, "domain d.test (1/2)");
             EXPECT_EQ(r[0].RuleSet, "rs1");
             EXPECT_EQ(r[0].Hosts, "d.test");
             EXPECT_EQ(r[0].Ports, "443");
             EXPECT_EQ(r[1].Name, "domain d.test (2/2)");
             EXPECT_EQ(r[1].RuleSet, "rs2");
             EXPECT_EQ(r[1].Hosts, "");
             EXPECT_EQ(r[1].Ports, "443");
           },
           {kVSkipped, "route rule 2 was skipped: rule set \"nope\" is not defined"}},
          {"logical rules",
           withRoute("", R"(
          {"type": "logical", "mode": "or", "rules": [{"domain": "a.test"}, {"port": 443},
           {"network": "udp"}], "outbound": "A"},
          {"type": "logical", "mode": "and", "rules": [{"domain": "a.test"},
           {"domain_suffix": "b.test"}], "outbound": "A"},
          {"type": "logical", "rules": [], "outbound": "A"},
          {"type": "logical", "mode": "OR", "rules": [{"port": 80}, {"network": "tcp"}],
           "outbound": "A"},
          {"type": "logical", "mode": "or", "rules": [{"domain": "m.test"}, 5,
           {"domain": "n.test"}], "outbound": "block"})"),
           [](const model::Profile& p) {
             // An "or" becomes one rule per alternative, named "(i/n)". Two host conditions under
             // "and" are refused, and so is an empty logical rule. Rule 5's bare 5 becomes a rule
             // with no conditions that still takes the rule's block target. The count is 3 + 1 + 3
             // = 7.
             const auto r = plainRules(p);
             ASSERT_EQ(r.size(), 7u);
             EXPECT_EQ(r[0].Name, "Route rule 1 (or) (1/3)");
             EXPECT_EQ(r[0].Hosts, "a.test");
             EXPECT_EQ(r[1].Name, "Route rule 1 (or) (2/3)");
             EXPECT_EQ(r[1].Ports, "443");
             EXPECT_EQ(r[2].Name, "Route rule 1 (or) (3/3)");
             EXPECT_EQ(r[2].Network, "udp");
             // "OR" in capitals joins by AND.
             EXPECT_EQ(r[3].Name, "Route rule 4 (OR)");
             EXPECT_EQ(r[3].Ports, "80");
             EXPECT_EQ(r[3].Network, "tcp");
             // A sub-rule that is not an object matches everything.
             EXPECT_EQ(r[4].Hosts, "m.test");
             EXPECT_EQ(r[5].Name, "Route rule 5 (or) (2/3)");
             EXPECT_EQ(r[5].Hosts, "");
             EXPECT_EQ(r[5].Action.Type, "block");
             EXPECT_EQ(r[6].Hosts, "n.test");
           },
           {kVSkipped,
            "route rule 2 was skipped: two hosts conditions joined by AND cannot be expressed",
            "route rule 3 was skipped: empty logical rule"}},
          {"ports, applications, networks and Wi-Fi",
           withRoute("", R"(
          {"port_range": ["1000:", ":2000", "3000", "10:20"], "port": [22, "8080"],
           "outbound": "A"},
          {"port": "x", "outbound": "A"},
          {"port_range": "20:10", "outbound": "A"},
          {"process_name": ["curl", "curl"], "process_path": "/usr/bin/wget",
           "network": ["tcp", "udp"], "outbound": "A"},
          {"process_name": "a\u0001b", "outbound": "A"},
          {"wifi_ssid": ["Home", "Home"], "network": "UDP", "outbound": "A"},
          {"wifi_ssid": "\u0007", "outbound": "A"})"),
           [](const model::Profile& p) {
             // Ports from "port" come before the ranges. "1000:" gives 1000-65535, ":2000" gives
             // 1-2000, and a lone "3000" in port_range gives 3000-65535. The name counts only the
             // "port" values. Duplicate apps and SSIDs are kept once. tcp with udp, or "UDP",
             // leave Network empty. The warning about needing both a process name and a path
             // carries no rule number.
             const auto r = plainRules(p);
             ASSERT_EQ(r.size(), 3u);
             EXPECT_EQ(r[0].Name, "port 22 (+1)");
             EXPECT_EQ(r[0].Ports, "22; 8080; 1000-65535; 1-2000; 3000-65535; 10-20");
             EXPECT_EQ(r[1].Apps, "curl; /usr/bin/wget");
             EXPECT_EQ(r[1].Network, "");
             EXPECT_EQ(r[2].SSIDs, "Home");
             EXPECT_EQ(r[2].Network, "");
           },
           {kVSkipped, "route rule 2 was skipped: invalid port \"x\"",
            "route rule 3 was skipped: reversed port range \"20-10\"",
            "a route rule needs both a process name and a process path; it now matches either",
            "route rule 5 was skipped: none of its process names can be read",
            "route rule 7 was skipped: none of its Wi-Fi names can be read"}},
          {"actions and targets",
           withRoute("", R"(
          {"domain": "r.test", "action": "reject", "outbound": "A"},
          {"domain": "s.test", "action": "sniff"},
          {"domain": "h.test", "action": "hijack-dns"},
          {"domain": "d.test", "outbound": "dns-out"},
          {"domain": "e.test"},
          {"domain": "u.test", "action": "teleport", "outbound": "A"},
          "not a rule",
          {"domain": "v.test", "outbound": "V"},
          {"domain": "m.test", "action": "route", "outbound": "missing"},
          {"domain": "b.test", "outbound": "block"},
          {"outbound": "A"})",
                     "missing"),
           [](const model::Profile& p) {
             // Of eleven entries only r.test, v.test, m.test, b.test and the condition-free rule
             // 11 remain. sniff, hijack-dns, the dns-out target and the rule without an outbound
             // drop out with no warning, teleport warns, and the string entry vanishes. reject
             // becomes an enabled Block. A skipped or missing target disables the rule as Block,
             // and the two such neighbours are not merged. The final "missing" makes the Default
             // rule block.
             const auto& r = *p.Rules;
             ASSERT_EQ(r.size(), 6u);
             EXPECT_EQ(r[0].Name, "domain r.test");
             EXPECT_EQ(r[0].Action.Type, "block");
             EXPECT_TRUE(r[0].Enabled);
             EXPECT_EQ(r[1].Name, "domain v.test");
             EXPECT_FALSE(r[1].Enabled);
             EXPECT_EQ(r[1].Action.Type, "block");
             EXPECT_EQ(r[1].Notes,
                       "Imported disabled: the rule uses outbound \"V\", which was skipped (vmess "
                       "outbounds are not supported).");
             EXPECT_FALSE(r[2].Enabled);
             EXPECT_TRUE(r[3].Enabled);
             EXPECT_EQ(r[3].Action.Type, "block");
             // A rule without conditions.
             EXPECT_EQ(r[4].Name, "Route rule 11");
             EXPECT_EQ(r[4].Hosts, "");
             EXPECT_EQ(r[4].Action.Ref, "p1");
             EXPECT_TRUE(r[5].Default);
             EXPECT_TRUE(r[5].Enabled);
             EXPECT_EQ(r[5].Action.Type, "block");
           },
           {kVSkipped, "route rule 6 has the unknown action \"teleport\" and was skipped",
            "rule \"domain v.test\" uses outbound \"V\", which was skipped (vmess outbounds are "
            "not "
            "supported); the rule was disabled and set to Block",
            "rule \"domain m.test\" uses outbound \"missing\", which does not exist; the rule was "
            "disabled and set to Block",
            "the Default rule uses outbound \"missing\", which does not exist; it now blocks "
            "\u2014 "
            "choose its action again"}},
          {"neighbours on one field with one target merge",
           withRoute(
               "",
               R"({"domain": "a.test", "outbound": "A"}, {"domain": "b.test", "outbound": "A"},
                        {"domain": "c.test", "outbound": "direct"})",
               "block"),
           [](const model::Profile& p) {
             // Neighbouring rules on the same field with the same target merge into one named "(+1
             // more)"; c.test has another target and stays apart. The final "block" sets the
             // Default rule.
             const auto r = plainRules(p);
             ASSERT_EQ(r.size(), 2u);
             EXPECT_EQ(r[0].Name, "domain a.test (+1 more)");
             EXPECT_EQ(r[0].Hosts, "a.test; b.test");
             EXPECT_EQ(r[1].Hosts, "c.test");
             EXPECT_EQ(p.Rules->back().Action.Type, "block");
           },
           {kVSkipped}},
      });
}

// The Default rule follows "final", and otherwise the first outbound. A file with no outbounds
// connects directly, and so does a file whose first entry is not an object, even though block
// follows it. No case warns.
TEST(SingBoxImport, DefaultRule) {
  const struct {
    std::string json;
    std::string type, ref;
  } cases[] = {
      {R"({"outbounds": [{"type": "block", "tag": "b"}, {"type": "direct", "tag": "d"}]})", "block",
       ""},
      {R"({"outbounds": [{"type": "block", "tag": "b"}, {"type": "direct", "tag": "d"}],
           "route": {"final": "d"}})",
       "direct", ""},
      {R"({"route": {}})", "direct", ""},
      {R"({"outbounds": [7, {"type": "block", "tag": "b"}]})", "direct", ""},
  };
  for (const auto& c : cases) {
    auto r = ImportSingBox(c.json);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->profile.Rules->size(), 1u);
    const model::Rule& def = r->profile.Rules->front();
    EXPECT_TRUE(def.Default);
    EXPECT_TRUE(def.Enabled);
    EXPECT_EQ(def.Name, "Default");
    EXPECT_EQ(def.Action.Type, c.type) << c.json;
    EXPECT_TRUE(r->warnings.empty()) << c.json;
  }
}

// The route rule is depth 0, so 16 logical levels are read and 17 are refused. An invert at any
// depth refuses the rule. An "and" of two ors multiplies: 8 × 8 gives 64 rules, and 9 × 9 = 81 is
// refused. An "or" adds its alternatives: 32 + 32 = 64 passes and then merges down to 2 rules, one
// for the domains and one for the ports, while 32 + 33 is refused.
TEST(SingBoxImport, LogicalBounds) {
  const std::string leaf = R"({"domain": "a.test"})";
  const struct {
    std::string rule;
    std::string error;  // empty: imported
    size_t rules;
  } cases[] = {
      {nested(16, leaf), "", 1},
      {nested(17, leaf), "rule nested too deeply", 0},
      {nested(3, R"({"domain": "a.test", "invert": "true"})"), "inverted rules cannot be expressed",
       0},
      {R"({"type": "logical", "invert": true, "rules": [{"domain": "a.test"}]})",
       "inverted rules cannot be expressed", 0},
      // 8 × 8 = 64 alternatives are allowed, 9 × 9 = 81 are not.
      {R"({"type": "logical", "mode": "and", "rules": [)" + orOf(8, "domain", 0) + "," +
           orOf(8, "port", 100) + "]}",
       "", 64},
      {R"({"type": "logical", "mode": "and", "rules": [)" + orOf(9, "domain", 0) + "," +
           orOf(9, "port", 100) + "]}",
       "rule is too complex", 0},
      // An "or" counts its whole list: 64 are allowed, 65 are not.
      {R"({"type": "logical", "mode": "or", "rules": [)" + orOf(32, "domain", 0) + "," +
           orOf(32, "port", 100) + "]}",
       "", 2},
      {R"({"type": "logical", "mode": "or", "rules": [)" + orOf(32, "domain", 0) + "," +
           orOf(33, "port", 100) + "]}",
       "rule is too complex", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.substr(0, 200));
    std::string rule = c.rule;
    // The outbound is inserted just before the closing brace of the outermost object, so it
    // belongs to the route rule and not to a sub-rule.
    rule.insert(rule.size() - 1, R"(, "outbound": "A")");
    auto r = ImportSingBox(withRoute("", rule));
    ASSERT_TRUE(r) << r.error().message();
    Warnings want = {kVSkipped};
    if (!c.error.empty()) want.push_back("route rule 1 was skipped: " + c.error);
    EXPECT_EQ(r->warnings, want);
    // The one extra rule is the Default rule.
    EXPECT_EQ(r->profile.Rules->size(), c.rules + 1);
  }
}

TEST(SingBoxImport, RuleSets) {
  runRows(
      ImportSingBox, "singbox",
      {
          {"every type",
           R"({"route": {"rule_set": [
           {"tag": "in", "rules": [{"domain": "a.test", "port": 1},
                                   {"type": "logical", "rules": []}, {"ip_cidr": "10.0.0.0/8"}]},
           {"tag": "up", "type": "remote", "url": "https://r.test/x.SRS", "update_interval": "1d"},
           {"tag": "bin", "type": "remote", "format": "binary", "url": "https://r.test/b",
            "update_interval": "90m"},
           {"tag": "src", "type": "remote", "url": "https://r.test/s.json",
            "update_interval": "3601s"},
           {"tag": "never", "type": "remote", "url": "https://r.test/n.json",
            "update_interval": "soon"},
           {"tag": "file", "type": "local", "path": "/etc/x.json"},
           {"tag": "odd", "type": "magic"},
           {"type": "remote"}, 3,
           {"tag": "in", "type": "remote", "url": "https://r.test/again.json"}],
         "rules": [{"rule_set": "in", "outbound": "x"}]}})",
           [](const model::Profile& p) {
             // A set without a type is read inline, keeps its hosts and warns about the rest. A
             // ".SRS" URL, in any case, and format binary both give srs with a warning. Intervals
             // are whole hours rounded up: 1d gives 24, while 90m and 3601s each give 2. "soon"
             // gives 0 without a word. The tagless remote and the 3 are dropped, so 8 sets remain,
             // and the repeated "in" becomes rs8, which the rule then uses.
             const auto& s = *p.RuleSets;
             ASSERT_EQ(s.size(), 8u);
             EXPECT_EQ(s[0].ID, "rs1");
             EXPECT_EQ(s[0].Name, "in");
             EXPECT_EQ(s[0].Format, "hosts");
             EXPECT_EQ(s[0].Entries, "a.test\n10.0.0.0/8");
             EXPECT_EQ(s[1].Format, "srs");
             EXPECT_EQ(s[1].Interval, 24);
             EXPECT_EQ(s[1].URL, "https://r.test/x.SRS");
             EXPECT_EQ(s[2].Format, "srs");
             EXPECT_EQ(s[2].Interval, 2);
             EXPECT_EQ(s[3].Format, "singbox");
             EXPECT_EQ(s[3].Interval, 2);
             EXPECT_EQ(s[4].Interval, 0);
             EXPECT_EQ(s[5].Format, "");
             EXPECT_EQ(s[6].Format, "");
             EXPECT_EQ(s[6].Entries, "");
             // A repeated tag makes a second set, and later rules reach it.
             EXPECT_EQ(s[7].Name, "in");
             EXPECT_EQ(p.Rules->front().RuleSet, "rs8");
           },
           {"rule set \"in\": the port condition was skipped (rule sets hold hosts only)",
            "rule set \"in\": a logical rule was skipped",
            "rule set \"up\" is in the binary .srs format, which cannot be read; point it at the "
            "JSON source",
            "rule set \"bin\" is in the binary .srs format, which cannot be read; point it at the "
            "JSON source",
            "rule set \"file\" reads the local file \"/etc/x.json\"; import that file into the "
            "rule "
            "set (it is empty for now)",
            "rule set \"odd\" has the unknown type \"magic\"; it is empty",
            "rule \"rule_set in\" uses outbound \"x\", which does not exist; the rule was disabled "
            "and set to Block"}},
      });
}

// sbRuleLabel takes a 0-based position and writes it 1-based. An empty mode reads as "and". The
// labelling key is not picked in file order: process_path is chosen over domain, and port_range
// over network. Blank values are neither shown nor counted. ip_is_private gives just the key, and
// with no usable condition the rule is named by number. Values are cut at 72 characters and modes
// at 65, each followed by an ellipsis.
TEST(SingBoxImport, Names) {
  const struct {
    std::string rule;
    size_t position;
    std::string name;
  } cases[] = {
      {R"({"type": "logical", "mode": "", "rules": []})", 0, "Route rule 1 (and)"},
      {R"({"type": "logical", "mode": "or"})", 4, "Route rule 5 (or)"},
      {R"({"domain": "a.test", "process_path": ["/bin/x", "/bin/y", "/bin/z"]})", 0,
       "process_path /bin/x (+2)"},
      {R"({"network": "tcp", "port_range": [" ", "80:90"]})", 0, "port_range 80:90"},
      {R"({"ip_is_private": "on", "network": []})", 0, "ip_is_private"},
      {R"({"ip_is_private": false, "outbound": "A"})", 2, "Route rule 3"},
      {R"({"domain": ")" + std::string(100, 'a') + R"("})", 0,
       "domain " + std::string(72, 'a') + "\u2026"},
      {R"({"type": "logical", "mode": ")" + std::string(100, 'm') + R"("})", 0,
       "Route rule 1 (" + std::string(65, 'm') + "\u2026"},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.rule);
    ASSERT_TRUE(v) << c.rule;
    EXPECT_EQ(sbRuleLabel(*v, c.position), c.name) << c.rule;
  }
  // cleanApps drops empty names, exact duplicates and names holding a tab or other control
  // character, but keeps names that differ only in case.
  EXPECT_EQ(cleanApps({"curl", "", "CURL", "curl", "a\tb", "\x01"}),
            (std::vector<std::string>{"curl", "CURL"}));
  EXPECT_EQ(sbRouteKeys().size(), 21u);
}

TEST(SingBoxImport, MoreProxiesThanTheBoundEndTheImport) {
  std::string json = R"({"outbounds": [)";
  // With <= the loop writes kMaxSingBoxProxies + 1 outbounds, one past the bound, and the whole
  // import is refused.
  for (size_t i = 0; i <= kMaxSingBoxProxies; ++i) {
    json += fmt::format(R"({}{{"type":"socks","tag":"s{}","server":"10.0.0.1","server_port":1}})",
                        i == 0 ? "" : ",", i);
  }
  json += "]}";
  auto r = ImportSingBox(json);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sing-box: the file holds more than 100000 proxies");
}

// A rule with many rule-set tags repeats its other conditions once per tag: 2,000 tags over
// 100,000 ports would copy 200 million entries.
TEST(SingBoxImport, RuleExpansionIsBounded) {
  // The ports repeat 1 to 65535, giving 100,000 entries. Combined with 2,000 tags they pass the
  // 128 MiB bound on copies, so the import fails with no partial profile.
  std::string ports;
  for (int i = 0; i < 100000; ++i) ports += fmt::format("{}{}", i == 0 ? "" : ",", 1 + i % 65535);
  std::string tags;
  for (int i = 0; i < 2000; ++i) tags += std::string(i == 0 ? "" : ",") + "\"s\"";
  auto r = ImportSingBox(
      withRoute(R"({"tag": "s", "type": "inline"})",
                R"({"rule_set": [)" + tags + R"(], "port": [)" + ports + R"(], "outbound": "A"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sing-box: the route rules are too complex (their expansion copies more than 128 "
            "MiB)");

  // Every tag after the first becomes a rule of its own: 200,000 of them are too many even
  // without other conditions.
  tags.clear();
  // The set list may repeat the same tag; 200,000 of them each make a rule, which is enough to
  // pass the bound alone.
  for (int i = 0; i < 200000; ++i) tags += std::string(i == 0 ? "" : ",") + "\"s\"";
  r = ImportSingBox(withRoute(R"({"tag": "s", "type": "inline"})",
                              R"({"rule_set": [)" + tags + R"(], "outbound": "A"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sing-box: the route rules are too complex (their expansion copies more than 128 "
            "MiB)");

  // A few tags over the same ports stay well inside the bound.
  r = ImportSingBox(
      withRoute(R"({"tag": "s", "type": "inline"})",
                R"({"rule_set": ["s", "s", "s"], "port": [)" + ports + R"(], "outbound": "A"})"));
  ASSERT_TRUE(r) << r.error().message();
  // Three tags give three rules, plus the Default rule.
  EXPECT_EQ(r->profile.Rules->size(), 4u);
}

// ---- hand-written files ----

std::string singboxTestdata(const std::string& name) {
  // Files are found from the source tree, not the working directory. A failed read marks the test
  // failed and returns empty text, which the import below then refuses.
  auto r = base::readFile(
      (testing::sourceDir() / "tests/proxy/importer/testdata/singbox" / name).string());
  EXPECT_TRUE(r) << name;
  return r.value_or("");
}

TEST(SingBoxImport, FilesGiveTheirExpectedProfiles) {
  // The want file is decoded and encoded again in the Indented style, so only its content, not its
  // spacing, decides the comparison with the imported profile's text.
  for (const char* name : {"outbounds", "route", "dns-inbounds"}) {
    SCOPED_TRACE(name);
    auto got = ImportSingBox(singboxTestdata(std::string(name) + ".json"));
    ASSERT_TRUE(got) << got.error().message();
    importtest::Want want;
    ASSERT_TRUE(base::json::decode(singboxTestdata(std::string(name) + ".want.json"), want));
    EXPECT_EQ(importtest::wantText(*got), *base::json::encode(want, base::json::Style::Indented));
  }
}

}  // namespace
}  // namespace orvo::proxy::importer
