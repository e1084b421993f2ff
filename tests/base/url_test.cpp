/*
 * Tests parseUrl: how text splits into scheme, opaque part, userinfo, host, path, raw query and
 * fragment, and which parts are percent-decoded. The tests also check the exact error message for
 * each refused input, and the hostname(), port() and hasUserinfo derived from a parsed Url.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvo::base {
namespace {

TEST(Url, Parts) {
  struct Case {
    std::string text;
    // Each want lists, in order, scheme, opaque, userinfo, host, path, rawQuery and fragment, as
    // the checks below compare them.
    Url want;
  };
  // The scheme is lowercased but the host keeps its case. Path and fragment are decoded while the
  // query stays raw, and %25 in a bracketed zone becomes %. Text with no scheme is kept as path,
  // or as host after "//". An empty string parses to an empty Url.
  const Case cases[] = {
      {"HTTP://user:pw@Example.com:8080/a%20b/c.pac?x=1#frag%21",
       {"http", "", "user:pw", "Example.com:8080", "/a b/c.pac", "x=1", "frag!"}},
      {"file:///etc/proxy.pac", {"file", "", "", "", "/etc/proxy.pac", "", ""}},
      {"http://[fe80::1%25en0]:80/", {"http", "", "", "[fe80::1%en0]:80", "/", "", ""}},
      {"mailto:someone@example.com", {"mailto", "someone@example.com", "", "", "", "", ""}},
      {"/relative/path?q", {"", "", "", "", "/relative/path", "q", ""}},
      {"//host.example/p", {"", "", "", "host.example", "/p", "", ""}},
      {"///three", {"", "", "", "", "///three", "", ""}},
      {"x1+.-y:z", {"x1+.-y", "z", "", "", "", "", ""}},
      {"http://x/a b\"c;d", {"http", "", "", "x", "/a b\"c;d", "", ""}},
      {"http://x?", {"http", "", "", "x", "", "", ""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.want.scheme) << c.text;
    EXPECT_EQ(u->opaque, c.want.opaque) << c.text;
    EXPECT_EQ(u->userinfo, c.want.userinfo) << c.text;
    EXPECT_EQ(u->host, c.want.host) << c.text;
    EXPECT_EQ(u->path, c.want.path) << c.text;
    EXPECT_EQ(u->rawQuery, c.want.rawQuery) << c.text;
    EXPECT_EQ(u->fragment, c.want.fragment) << c.text;
  }
}

TEST(Url, Refused) {
  // Every message begins with parse and the quoted input, and a tab shows as \t. A percent escape
  // in a plain host is refused, unlike %25 in the bracketed zone above.
  const std::pair<std::string, std::string> cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://x/\tp", "parse \"http://x/\\tp\": net/url: invalid control character in URL"},
      {"1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://x:80a/", "parse \"http://x:80a/\": invalid port \":80a\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://a%41/", "parse \"http://a%41/\": invalid URL escape \"%41\""},
      {"http://u{}@x/", "parse \"http://u{}@x/\": net/url: invalid userinfo"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/#%2", "parse \"http://x/#%2\": invalid URL escape \"%2\""},
  };
  for (const auto& [text, want] : cases) {
    auto u = parseUrl(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().message(), want);
  }
}

TEST(Url, HostnamePortAndUserinfo) {
  struct Case {
    std::string text;
    std::string hostname;
    std::string port;
    bool hasUserinfo;
  };
  // hostname() drops the brackets and decodes the zone. A ':' with no port after it gives an empty
  // port, and an empty userinfo before '@' still sets hasUserinfo.
  const Case cases[] = {
      {"tls://[::1]:853", "::1", "853", false},
      {"tls://[fe80::1%25en0]", "fe80::1%en0", "", false},
      {"https://Dns.Example:/q", "Dns.Example", "", false},
      {"https://u:p@1.2.3.4:8443/", "1.2.3.4", "8443", true},
      {"https://@h/", "h", "", true},
      {"/path", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
    EXPECT_EQ(u->hasUserinfo, c.hasUserinfo) << c.text;
  }
}

}  // namespace
}  // namespace orvo::base
