#include "proxy/importer/links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace orvo::proxy::importer {
namespace {

using Strings = std::vector<std::string>;

// One proxy in one line: id, type, host:port and every other field that is set.
std::string describe(const model::Proxy& p) {
  std::string s = fmt::format("{} {} {}", p.ID, p.Type, hostPort(p.Host, p.Port));
  if (!p.Username.empty()) s += " user=" + p.Username;
  if (!p.Password.empty()) s += " pass=" + p.Password;
  if (!p.UserID.empty()) s += " uid=" + p.UserID;
  if (p.SOCKS4A) s += " 4a";
  if (!p.Cipher.empty()) s += " cipher=" + p.Cipher;
  if (!p.Label.empty()) s += " label=" + p.Label;
  if (p.TLS) {
    s += " tls{" + p.TLS->ServerName;
    if (p.TLS->Insecure) s += " insecure";
    if (p.TLS->ALPN) s += " alpn=" + fmt::format("{}", fmt::join(*p.TLS->ALPN, "|"));
    s += "}";
  }
  return s;
}

Strings describeAll(const linksResult& r) {
  Strings out;
  if (r.proxies) {
    for (const auto& p : *r.proxies) out.push_back(describe(p));
  }
  return out;
}

struct LinkCase {
  std::string name;
  std::string text;
  Strings proxies;
  Strings warnings;
  std::string bareType = "socks5";
};

void run(const LinkCase& c) {
  const linksResult r = ParseLinksAs(c.text, c.bareType);
  ASSERT_TRUE(r.proxies.has_value()) << c.name;
  EXPECT_EQ(describeAll(r), c.proxies) << c.name;
  EXPECT_EQ(r.warnings, c.warnings) << c.name;
}

TEST(ParseLinks, SchemesAndDefaultPorts) {
  const LinkCase cases[] = {
      {"socks defaults",
       "socks5://a.test\nsocks://b.test\nsocks5h://c.test:9\nsocks4://d.test\nssh://e.test\n"
       "trojan://pw@f.test",
       {"p1 socks5 a.test:1080", "p2 socks5 b.test:1080", "p3 socks5 c.test:9",
        "p4 socks4 d.test:1080", "p5 ssh e.test:22", "p6 trojan f.test:443 pass=pw tls{}"},
       {}},
      {"ports required",
       "http://a.test\nhttps://b.test\nss://YWVzLTEyOC1nY206dGVzdA@c.test",
       {},
       {"line 1: \"a.test\" has no port; it was skipped",
        "line 2: \"b.test\" has no port; it was skipped",
        "line 3: \"c.test\" has no port; it was skipped"}},
      {"http and https",
       "http://u:p@a.test:3128\nhttps://b.test:443?sni=sni.test&allowInsecure=1#Office%20HTTPS\n"
       "https://c.test:8443/?peer=peer.test&skip-cert-verify=true",
       {"p1 https a.test:3128 user=u pass=p",
        "p2 https b.test:443 label=Office HTTPS tls{sni.test insecure}",
        "p3 https c.test:8443 tls{peer.test insecure}"},
       {}},
      {"paths",
       "http://a.test:80/index.html\nsocks5://b.test:1080/some/path\nHTTP://c.test:80/",
       {"p1 socks5 b.test:1080", "p2 https c.test:80"},
       {"line 1: it is a web address with a path, not a proxy; it was skipped"}},
      {"socks4 and socks4a",
       "socks4://alice@a.test\nsocks4a://bob:secret@b.test:1081",
       {"p1 socks4 a.test:1080 uid=alice", "p2 socks4 b.test:1081 uid=bob 4a"},
       {"b.test:1081: SOCKS4 has no password; it was ignored"}},
      {"escapes in user information",
       "socks5://me%40corp:p%2Bw+x@a.test:1080\nsocks5://bad%zz:p%4@b.test:1080",
       {"p1 socks5 a.test:1080 user=me@corp pass=p+w+x",
        "p2 socks5 b.test:1080 user=bad%zz pass=p%4"},
       {}},
      {"last at sign splits",
       "socks5://a@b:c@d@h.test:1",
       {"p1 socks5 h.test:1 user=a@b pass=c@d"},
       {}},
      {"ipv6 hosts",
       "socks5://[2001:db8::1]:1080\nsocks5://[::1]\nsocks5://2001:db8::1:1080\n"
       "socks5://[fe80::1%25en0]:1080\nsocks5://[::1]x",
       {"p1 socks5 [2001:db8::1]:1080", "p2 socks5 [::1]:1080"},
       {"line 3: \"2001:db8::1:1080\": put IPv6 addresses in brackets ([2001:db8::1]:1080); it "
        "was skipped",
        "line 4: \"fe80::1%25en0\": zones are not supported; it was skipped",
        "line 5: \"[::1]x\" is not host:port; it was skipped"}},
      {"bad hosts and ports",
       "socks5://:1080\nsocks5://a_b!.test:1\nsocks5://a.test:0\nsocks5://a.test:http\n"
       "socks5://[::1",
       {},
       {"line 1: no host; it was skipped",
        "line 2: \"a_b!.test\" is not a host name or address; it was skipped",
        "line 3: \"a.test:0\" has an invalid port; it was skipped",
        "line 4: \"a.test:http\" has an invalid port; it was skipped",
        "line 5: \"[::1\" has an unclosed '['; it was skipped"}},
      {"unknown and refused schemes",
       "vmess://eyJhZGQiOiJ4In0=\nVLESS://id@h:1\nftp://a.test\nnaive+https://u:p@h:443\n"
       "socks5://ok.test",
       {"p1 socks5 ok.test:1080"},
       {"line 1: vmess:// proxies are not supported; it was skipped",
        "line 2: vless:// proxies are not supported; it was skipped",
        "line 3: ftp:// is not a proxy link; it was skipped",
        "line 4: naive+https:// proxies are not supported; it was skipped"}},
  };
  for (const auto& c : cases) run(c);
}

TEST(ParseLinks, RefusedSchemesTable) {
  for (const char* scheme :
       {"vmess", "vless", "hysteria", "hysteria2", "hy2", "tuic", "wireguard", "wg", "ssr", "snell",
        "anytls", "juicity", "mieru", "naive+https", "naive+quic", "shadowtls"}) {
    const linkScheme* row = lookupScheme(scheme);
    ASSERT_NE(row, nullptr) << scheme;
    EXPECT_TRUE(row->type.empty()) << scheme;
    run({scheme,
         fmt::format("{}://x@h.test:1", scheme),
         {},
         {fmt::format("line 1: {}:// proxies are not supported; it was skipped", scheme)}});
  }
  EXPECT_EQ(lookupScheme("SOCKS5"), nullptr);  // the table is keyed in lower case
  EXPECT_EQ(schemePrefix("socks5://x"), 6u);
  EXPECT_EQ(schemePrefix("naive+quic://x"), 10u);
  EXPECT_EQ(schemePrefix("://x"), 0u);
  EXPECT_EQ(schemePrefix("a b://x"), 0u);
  EXPECT_EQ(schemePrefix("* `ss://x`"), 0u);
}

TEST(ParseLinks, Shadowsocks) {
  const std::string whole =
      base::base64Encode("AES-256-GCM:pa:ss@[2001:db8::2]:8388", base::Base64Alphabet::url, false);
  const std::string noServer =
      base::base64Encode("aes-256-gcm:pass", base::Base64Alphabet::standard, true);
  const std::string noMethod =
      base::base64Encode("aes-256-gcm@h.test:1", base::Base64Alphabet::standard, true);
  const LinkCase cases[] = {
      {"SIP002 base64 user info",
       "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1",
       {"p1 shadowsocks 192.168.100.1:8888 pass=test cipher=aes-128-gcm label=Example1"},
       {}},
      {"plain user info, percent-encoded, method lowered",
       "ss://CHACHA20-IETF-POLY1305:p%3Aw%40rd@h.test:443\nss://aes-128-gcm:@h.test:1",
       {"p1 shadowsocks h.test:443 pass=p:w@rd cipher=chacha20-ietf-poly1305",
        "p2 shadowsocks h.test:1 cipher=aes-128-gcm"},
       {}},
      {"whole base64 with trailing slash and query",
       "ss://" + whole + "/?plugin=obfs-local%3Bobfs%3Dhttp#Whole",
       {"p1 shadowsocks [2001:db8::2]:8388 pass=pa:ss cipher=aes-256-gcm label=Whole"},
       {"[2001:db8::2]:8388: the plugin \"obfs-local\" is not supported; the proxy was imported "
        "without it and may not connect"}},
      {"whole base64 failures",
       "ss://" + noServer + "\nss://" + noMethod + "\nss://!!!",
       {},
       {"line 1: the ss:// link has no server; it was skipped",
        "line 2: the ss:// link has no method:password; it was skipped",
        "line 3: the ss:// link is not valid base64; it was skipped"}},
      {"user info failures",
       "ss://:pw@h.test:1\nss://bm9jb2xvbg@h.test:1\nss://!!@h.test:1",
       {},
       {"line 1: the ss:// link has no method:password; it was skipped",
        "line 2: the ss:// link has no method:password; it was skipped",
        "line 3: the ss:// user info is not valid base64; it was skipped"}},
      {"cipher warning once per server and cipher",
       "ss://rc4-md5:a@h.test:1\nss://rc4-md5:b@h.test:1\nss://YmYtY2ZiOnRlc3Q@192.168.100.1:8888/"
       "?plugin=url-encoded-plugin-argument-value&unsupported-arguments=should-be-ignored#Dummy+"
       "profile+name",
       {"p1 shadowsocks h.test:1 pass=a cipher=rc4-md5",
        "p2 shadowsocks h.test:1 pass=b cipher=rc4-md5",
        "p3 shadowsocks 192.168.100.1:8888 pass=test cipher=bf-cfb label=Dummy+profile+name"},
       {"h.test:1: the cipher \"rc4-md5\" may not be supported (Orvo Proxy Manager supports "
        "aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305)",
        "192.168.100.1:8888: the cipher \"bf-cfb\" may not be supported (Orvo Proxy Manager "
        "supports aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305)",
        "192.168.100.1:8888: the plugin \"url-encoded-plugin-argument-value\" is not supported; "
        "the "
        "proxy was imported without it and may not connect"}},
  };
  for (const auto& c : cases) run(c);
}

TEST(ParseLinks, Trojan) {
  const LinkCase cases[] = {
      {"tls record and alpn",
       "trojan://p%40ss:word@t.test:8443?sni=sni.test&insecure=1&alpn=h2,,http/1.1#T\n"
       "trojan://pw@t.test?type=TCP&security=tls",
       {"p1 trojan t.test:8443 pass=p@ss:word label=T tls{sni.test insecure alpn=h2||http/1.1}",
        "p2 trojan t.test:443 pass=pw tls{}"},
       {}},
      {"transports and reality",
       "trojan://pw@t.test?type=ws\ntrojan://pw@t.test?security=REALITY\n"
       "trojan://pw@t.test?type=grpc&security=reality",
       {},
       {"line 1: trojan over ws is not supported; it was skipped",
        "line 2: trojan with REALITY is not supported; it was skipped",
        "line 3: trojan over grpc is not supported; it was skipped"}},
      {"query plus reads as a blank, undecodable pairs are dropped",
       "trojan://pw@t.test?sni=a+b&alpn=%zz&peer=p",
       {"p1 trojan t.test:443 pass=pw tls{a b}"},
       {}},
  };
  for (const auto& c : cases) run(c);
}

TEST(ParseLinks, BareLines) {
  const LinkCase cases[] = {
      {"forms",
       "1.2.3.4:1080\nh.test:8080:user:pa:ss\nuser:pass@h.test:1\n[2001:db8::1]:1080:u:p:w\n"
       "h.test 3128 u p\nh.test:1 # note",
       {"p1 socks5 1.2.3.4:1080", "p2 socks5 h.test:8080 user=user pass=pa:ss",
        "p3 socks5 h.test:1 user=user pass=pass", "p4 socks5 [2001:db8::1]:1080 user=u pass=p:w",
        "p5 socks5 h.test:3128 user=u pass=p", "p6 socks5 h.test:1"},
       {"6 lines without a scheme were imported as SOCKS5 proxies; choose another type if they are "
        "HTTP proxies"}},
      {"errors",
       "2001:db8::1:1080\nh.test 1 2 3 4\nh.test 70000\nh.test:70000\njust-a-word\n[::1:80\n"
       "u p@h.test:1\nh.test:1:us er:pw",
       {},
       {"line 1: \"2001:db8::1:1080\": put IPv6 addresses in brackets ([2001:db8::1]:1080); it was "
        "skipped",
        "line 2: \"h.test 1 2 ***\" is not a proxy; it was skipped",
        "line 3: \"h.test 70000\" is not a proxy; it was skipped",
        "line 4: \"h.test:70000\" has an invalid port; it was skipped",
        "line 5: \"just-a-word\" is not a proxy (expected host:port); it was skipped",
        "line 6: \"[::1:80\" has an unclosed '['; it was skipped",
        "line 7: \"u p@h.test:1\" is not a proxy; it was skipped",
        "line 8: \"h.test:1:us er:***\" is not a proxy; it was skipped"}},
      {"socks4 bare type drops the password silently",
       "h.test:1080:user:pass",
       {"p1 socks4 h.test:1080 uid=user"},
       {},
       "socks4"},
      {"http bare type, no summary",
       "h.test:3128\nsocks5://s.test",
       {"p1 http h.test:3128", "p2 socks5 s.test:1080"},
       {},
       "http"},
      {"https bare type", "u:p@h.test:443", {"p1 https h.test:443 user=u pass=p"}, {}, "https"},
      {"unknown bare type",
       "h.test:1",
       {"p1 socks5 h.test:1"},
       {"unknown proxy type \"SOCKS5\" for lines without a scheme; SOCKS5 is used",
        "1 lines without a scheme were imported as SOCKS5 proxies; choose another type if they are "
        "HTTP proxies"},
       "SOCKS5"},
      {"empty bare type is SOCKS5 silently",
       "h.test:1",
       {"p1 socks5 h.test:1"},
       {"1 lines without a scheme were imported as SOCKS5 proxies; choose another type if they are "
        "HTTP proxies"},
       ""},
  };
  for (const auto& c : cases) run(c);
}

TEST(ParseLinks, PasswordsNeverReachMessages) {
  // Every form of a line that carries a password, failing after the password was read.
  const Strings lines{
      "alice:s3cret@h.test:99999",      "alice:s3cret@bad!host:1",
      "h.test:99999:alice:s3cret",      "[::1]:99999:alice:s3cret",
      "h.test 1 alice s3cret extra",    "2001:db8::1:1080:alice:s3cret",
      "h.test:1:alice:s3cret and more", "alice:s3cret:x@h.test",
  };
  for (const auto& line : lines) {
    const linksResult r = ParseLinks(line);
    ASSERT_EQ(r.warnings.size(), 1u) << line;
    EXPECT_EQ(r.warnings[0].find("s3cret"), std::string::npos) << r.warnings[0];
  }
  EXPECT_EQ(redactLine("u:p@h:1"), "u:***@h:1");
  EXPECT_EQ(redactLine("u@h:1"), "u@h:1");
  EXPECT_EQ(redactLine("h:1:u:p:q"), "h:1:u:***");
  EXPECT_EQ(redactLine("h:1:u"), "h:1:u");
  EXPECT_EQ(redactLine("[::1]:1:u:p"), "[::1]:1:u:***");
  EXPECT_EQ(redactLine("2001:db8::1:1080:u:p"), "2001:db8::1:1080:u:***");
  EXPECT_EQ(redactLine("2001:db8::1:1080:12:34"), "2001:db8::1:1080:12:***");
  EXPECT_EQ(redactLine("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(redactLine("h 1 u p"), "h 1 u ***");
}

TEST(ParseLinks, WholeTexts) {
  const std::string list = "# my proxies\nsocks5://a.test\n\ntrojan://pw@b.test\n";
  const std::string std64 = base::base64Encode(list, base::Base64Alphabet::standard, true);
  std::string wrapped;
  for (size_t i = 0; i < std64.size(); i += 76) wrapped += std64.substr(i, 76) + "\r\n";
  const LinkCase cases[] = {
      {"base64 body with CRLF wrapping",
       wrapped,
       {"p1 socks5 a.test:1080", "p2 trojan b.test:443 pass=pw tls{}"},
       {}},
      {"url-safe unpadded body",
       base::base64Encode(list, base::Base64Alphabet::url, false),
       {"p1 socks5 a.test:1080", "p2 trojan b.test:443 pass=pw tls{}"},
       {}},
      {"comments only", "# one\n// two\n\n   \n#three", {}, {}},
      {"base64 of no proxy lines is read as text",
       "aGVsbG8gd29ybGQ=",
       {},
       {"line 1: \"aGVsbG8gd29ybGQ=\" is not a proxy (expected host:port); it was skipped"}},
      {"line numbers count blank and comment lines",
       "\n\n# c\r\n\r\nbad line here\r\nh.test:1\r\n",
       {"p1 socks5 h.test:1"},
       {"line 3: \"bad line here\" is not a proxy; it was skipped",
        "1 lines without a scheme were imported as SOCKS5 proxies; choose another type if they are "
        "HTTP proxies"}},
      {"utf-16 with byte-order mark",
       std::string("\xff\xfeh\0.\0t\0:\0"
                   "1\0",
                   12),
       {"p1 socks5 h.t:1"},
       {"1 lines without a scheme were imported as SOCKS5 proxies; choose another type if they are "
        "HTTP proxies"}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) run(c);
}

TEST(ParseLinks, SizeLimit) {
  std::string big(kMaxFileSize, ' ');
  big.replace(0, 8, "h.test:1");
  const linksResult atLimit = ParseLinks(big);
  ASSERT_TRUE(atLimit.proxies);
  EXPECT_EQ(atLimit.proxies->size(), 1u);
  big += ' ';
  const linksResult over = ParseLinks(big);
  EXPECT_FALSE(over.proxies.has_value());
  EXPECT_EQ(over.warnings, Strings{"the file is larger than 20 MB"});
}

TEST(ParseLinks, ProxyBound) {
  // One proxy more than the bound: no proxies, the warnings so far and the reason last.
  std::string text = "vless://x@h.test:1\n";
  for (size_t i = 0; i < kMaxListProxies; ++i) text += "a:1\n";
  text += "b:2\n";
  const linksResult over = ParseLinks(text);
  EXPECT_FALSE(over.proxies.has_value());
  EXPECT_EQ(over.warnings, (Strings{"line 1: vless:// proxies are not supported; it was skipped",
                                    "the list holds more than 100000 proxies"}));
}

TEST(ParseLinks, AnyProxyLineLooksAt2001Lines) {
  Strings lines(2000, "not a proxy");
  lines.push_back("h.test:1");  // position 2,000: still looked at
  EXPECT_TRUE(anyProxyLine(lines));
  lines.insert(lines.begin(), "");
  EXPECT_FALSE(anyProxyLine(lines));
  EXPECT_TRUE(anyProxyLine({"# c", "unknown://x"}));
  EXPECT_FALSE(anyProxyLine({"#h.test:1", "// h.test:1"}));
}

TEST(ParseLinks, SmallPieces) {
  EXPECT_EQ(linkUnescape("a%20b+c"), "a b+c");
  EXPECT_EQ(linkUnescape("100%"), "100%");
  EXPECT_EQ(linkUnescape("%e2%80%a6"), "\u2026");
  EXPECT_TRUE(isIPv6("::ffff:1.2.3.4"));
  EXPECT_FALSE(isIPv6("1.2.3.4"));
  auto q = parseQuery("a=1&a=2&b=x+y&c&=v&bad=%g0&d=%3B");
  EXPECT_EQ(q["a"], (Strings{"1", "2"}));
  EXPECT_EQ(q["b"], Strings{"x y"});
  EXPECT_EQ(q["c"], Strings{""});
  EXPECT_EQ(q[""], Strings{"v"});
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q["d"], Strings{";"});
  auto hp = splitHostPortLoose(" h.test ", 22);
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "h.test");
  EXPECT_EQ(hp->port, 22);
  auto cred = ssUserinfo("YWVzLTEyOC1nY206");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->cipher, "aes-128-gcm");
  EXPECT_EQ(cred->password, "");
}

}  // namespace
}  // namespace orvo::proxy::importer
