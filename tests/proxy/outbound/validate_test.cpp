// The check of a profile's proxies and groups: one profile per message, several problems
// at once in profile order, cycles reported alone, the chain rules; and the fixed tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy/outbound/build.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"

namespace orvo::proxy::outbound {
namespace {

model::Proxy px(std::string id, std::string type, std::string host = "10.0.0.1", int64_t port = 1080) {
  return testing::proxyRecord(std::move(id), std::move(type), std::move(host), port);
}

// The flag marks a member enabled (on) or disabled (off); the chain cases show a disabled member
// counts as no hop.
model::Member on(std::string ref) { return {std::move(ref), true}; }
model::Member off(std::string ref) { return {std::move(ref), false}; }

// The group gets an empty name, so messages call it by its id until a test sets Name.
model::Group grp(std::string id, std::string type, std::vector<model::Member> members) {
  return testing::groupRecord(std::move(id), "", std::move(type), std::move(members));
}

model::Profile profile(std::vector<model::Proxy> proxies, std::vector<model::Group> groups = {}) {
  model::Profile p;
  p.Proxies = std::move(proxies);
  p.Groups = std::move(groups);
  return p;
}

// Every error of the check, one per line.
std::string problems(const model::Profile& p) {
  // A passing status gives the empty string; a failing one carries every problem in one message,
  // joined by newlines.
  auto st = Validate(p);
  return st ? std::string() : st.error().message();
}

// The prefix of every error for proxy "p" at the default address: the id, then the address and the
// type in display case.
const std::string kSOCKS5 = "proxy \"p\" (proxy 10.0.0.1:1080 SOCKS5): ";

TEST(Validate, OneProfilePerMessage) {
  // Copies the proxy, applies the given change to the copy and returns it, so a case can set
  // fields inline in the case list.
  auto with = [](model::Proxy p, auto change) {
    change(p);
    return p;
  };
  model::TLS badPin;
  // 63 characters, one short of the 64 hex digits of a SHA-256 pin; the case shows the pin is
  // checked even on a SOCKS4 proxy.
  badPin.Fingerprint = std::string(63, 'a');
  auto lb = grp("g", "loadbalance", {on("p")});
  lb.Strategy = "Fastest";
  auto negative = grp("g", "failover", {on("p")});
  negative.Tolerance = -1;
  auto ftpURL = grp("g", "urltest", {on("p")});
  ftpURL.TestURL = "ftp://example.com/";
  auto noHostURL = grp("g", "urltest", {on("p")});
  noHostURL.TestURL = "http:///generate_204";
  // No id but a Name, so the error names the group by its 1-based position and its Name: "#1
  // (Team)".
  auto named = grp("", "select", {});
  named.Name = "Team";

  struct Case {
    std::string name;
    model::Profile profile;
    std::string want;  // every error, one per line; "" passes
  };
  // From the expectations: a proxy whose id repeats an earlier one gets only the duplicate error,
  // even with a bad type, host and port; an unknown type is reported without the address and port
  // errors; a host of blanks counts as empty; ports 1 and 65535 pass while 0 and 65536 fail; NTLM
  // over plain HTTP gives two errors; auth names and cipher aliases ignore case and surrounding
  // blanks; 255 bytes pass and 256 fail; members are checked for existence whether enabled or not.
  std::vector<Case> cases = {
      {"empty profile", model::Profile{}, ""},
      {"good proxy", profile({px("p", "socks5")}), ""},
      {"missing id", profile({px("", "socks5", "h.example")}), "proxy #1 (h.example): missing id"},
      {"id twice", profile({px("p", "socks5"), px("p", "nonsense", "", 0)}),
       "proxy \"p\": the id is used twice"},
      {"unknown type alone", profile({px("p", "SOCKS5", "", 0)}),
       "proxy \"p\" (proxy :0 SOCKS5): unknown type \"SOCKS5\" (use socks4, socks5, https, http, "
       "shadowsocks, trojan or ssh)"},
      {"empty host", profile({px("p", "socks5", " \t")}),
       "proxy \"p\" (proxy  \t:1080 SOCKS5): the proxy server address is empty"},
      {"blank in host", profile({px("p", "socks5", "10.0.0.1 ")}),
       "proxy \"p\" (proxy 10.0.0.1 :1080 SOCKS5): Proxy server address cannot contain a space."},
      {"port 0", profile({px("p", "socks5", "10.0.0.1", 0)}),
       "proxy \"p\" (proxy 10.0.0.1:0 SOCKS5): Invalid Port number."},
      {"port 65536", profile({px("p", "socks5", "10.0.0.1", 65536)}),
       "proxy \"p\" (proxy 10.0.0.1:65536 SOCKS5): Invalid Port number."},
      {"ports 1 and 65535", profile({px("p", "socks5", "10.0.0.1", 1), px("q", "socks5", "h", 65535)}), ""},
      {"pin of a SOCKS4 proxy", profile({with(px("p", "socks4"), [&](auto& p) { p.TLS = badPin; })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 SOCKS4): TLS fingerprint must be the SHA-256 of the "
       "certificate in hex (64 hex digits), got \"" + badPin.Fingerprint + "\""},
      {"SSH without user", profile({with(px("p", "ssh"), [](auto& p) { p.Password = "pw"; })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 SSH): SSH needs a user name"},
      {"SSH without methods", profile({with(px("p", "ssh"), [](auto& p) { p.Username = "u"; })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 SSH): SSH needs a password or a private key"},
      {"SSH unreadable key",
       profile({with(px("p", "ssh"), [](auto& p) {
         p.Username = "u";
         p.SSHKey = "junk";
       })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 SSH): the SSH private key could not be read: ssh: "
       "cannot parse the private key"},
      {"SSH pin",
       profile({with(px("p", "ssh"), [](auto& p) {
         p.Username = "u";
         p.Password = "pw";
         p.SSHHostKey = "SHA256:";
       })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 SSH): the pinned SSH host key must be a SHA256 "
       "fingerprint like SHA256:AbC…, got \"SHA256:\""},
      {"NTLM over plain HTTP without user",
       profile({with(px("p", "http"), [](auto& p) { p.Auth = "NTLM"; })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 HTTP): NTLM authentication is only supported for HTTPS "
       "(CONNECT) proxies\n"
       "proxy \"p\" (proxy 10.0.0.1:1080 HTTP): NTLM authentication needs a user name"},
      {"NTLM over HTTPS", profile({with(px("p", "https"), [](auto& p) {
         p.Auth = "ntlm";
         p.Username = "DOMAIN\\user";
       })}),
       ""},
      {"unknown auth", profile({with(px("p", "https"), [](auto& p) { p.Auth = "Digest"; })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 HTTPS): unknown authentication \"Digest\" (use basic "
       "or ntlm)"},
      {"Basic in capitals", profile({with(px("p", "https"), [](auto& p) { p.Auth = "BASIC"; })}), ""},
      {"SOCKS4 user id with NUL",
       profile({with(px("p", "socks4"), [](auto& p) { p.UserID = std::string("a\0b", 3); })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 SOCKS4): the SOCKS4 user id cannot contain a NUL "
       "character"},
      {"long SOCKS5 password",
       profile({with(px("p", "socks5"), [](auto& p) {
         p.Username = "u";
         p.Password = std::string(256, 'x');
       })}),
       kSOCKS5 + "SOCKS5 user names and passwords are limited to 255 bytes"},
      {"255-byte SOCKS5 user name",
       profile({with(px("p", "socks5"), [](auto& p) { p.Username = std::string(255, 'u'); })}), ""},
      {"Trojan without password", profile({px("p", "trojan")}),
       "proxy \"p\" (proxy 10.0.0.1:1080 Trojan): Trojan needs a password"},
      {"Shadowsocks cipher and password", profile({with(px("p", "shadowsocks"), [](auto& p) {
         p.Cipher = "rc4-md5";
       })}),
       "proxy \"p\" (proxy 10.0.0.1:1080 Shadowsocks): unknown Shadowsocks cipher \"rc4-md5\" "
       "(supported: aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)\n"
       "proxy \"p\" (proxy 10.0.0.1:1080 Shadowsocks): Shadowsocks needs a password"},
      {"Shadowsocks alias", profile({with(px("p", "shadowsocks"), [](auto& p) {
         p.Cipher = " AEAD_AES_128_GCM ";
         p.Password = "pw";
       })}),
       ""},
      {"group missing id", profile({}, {named}), "group #1 (Team): missing id"},
      {"group with a proxy's id", profile({px("p", "socks5")}, {grp("p", "nonsense", {})}),
       "group \"p\": the id is already used by another proxy or group"},
      {"group type", profile({}, {grp("g", "fallback", {})}),
       "group \"g\": unknown type \"fallback\" (use chain, failover, loadbalance, select or "
       "urltest)"},
      {"missing members, enabled or not", profile({}, {grp("g", "select", {on("x"), off("y")})}),
       "group \"g\": member \"x\" does not exist\ngroup \"g\": member \"y\" does not exist"},
      {"negative", profile({px("p", "socks5")}, {negative}),
       "group \"g\": interval, timeout and tolerance cannot be negative"},
      {"strategy", profile({px("p", "socks5")}, {lb}),
       "group \"g\": unknown load-balancing strategy \"Fastest\" (use random, round-robin, "
       "consistent-hash or sticky-process)"},
      {"test URL scheme", profile({px("p", "socks5")}, {ftpURL}),
       "group \"g\": the test URL \"ftp://example.com/\" must be an http:// or https:// URL"},
      {"test URL host", profile({px("p", "socks5")}, {noHostURL}),
       "group \"g\": the test URL \"http:///generate_204\" must be an http:// or https:// URL"},
  };
  // The case name goes with each failure so the broken entry can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(problems(c.profile), c.want) << c.name;
  }
}

TEST(Validate, EveryProblemInProfileOrder) {
  auto noPass = px("t", "trojan");
  auto g2 = grp("g2", "loadbalance", {on("missing")});
  g2.Strategy = "least-load";
  g2.Name = "Balanced";
  // Proxy "a" has two problems, "t" repeats as a group id, "a" repeats as a proxy id, and the
  // fourth proxy has no id; only the groups g2 and "t" are faulty.
  auto p = profile({px("a", "socks5", "", 0), noPass, px("a", "http"), px("", "socks4", "h4")},
                   {grp("g1", "select", {on("a")}), g2, grp("t", "chain", {})});
  // Proxies come first, each in list order: the first "a" shows both its address and port errors,
  // the duplicate "a" is reported at its second place, and the id-less proxy is named "#4 (h4)".
  // Then groups in order: "t" collides with a proxy id, and g2 is named by its Name "Balanced",
  // with its member error before its strategy error.
  EXPECT_EQ(problems(p),
            "proxy \"a\" (proxy :0 SOCKS5): the proxy server address is empty\n"
            "proxy \"a\" (proxy :0 SOCKS5): Invalid Port number.\n"
            "proxy \"t\" (proxy 10.0.0.1:1080 Trojan): Trojan needs a password\n"
            "proxy \"a\": the id is used twice\n"
            "proxy #4 (h4): missing id\n"
            "group \"t\": the id is already used by another proxy or group\n"
            "group \"Balanced\": member \"missing\" does not exist\n"
            "group \"Balanced\": unknown load-balancing strategy \"least-load\" (use random, "
            "round-robin, consistent-hash or sticky-process)");
}

TEST(Validate, CyclesAreReportedAlone) {
  auto a = grp("a", "select", {on("b")});
  a.Name = "A";
  // The way back to "a" is a disabled member, yet the cycle is still found: disabled members count
  // for cycles.
  auto b = grp("b", "failover", {off("a"), on("p")});
  b.Name = "B";
  // The group lists itself; with no Name it shows by its id, as "s → s".
  auto self = grp("s", "urltest", {on("p"), on("s")});
  // A chain that breaks the chain rules does not show: the cycle comes alone.
  auto badChain = grp("c", "chain", {on("h"), on("p")});
  // badChain puts HTTP before another hop, but only the cycle message comes out; the cycle is
  // named by the groups' Names.
  EXPECT_EQ(problems(profile({px("p", "socks5"), px("h", "http")}, {badChain, a, b})),
            "groups refer to each other in a cycle: A → B → A");
  EXPECT_EQ(problems(profile({px("p", "socks5")}, {self})),
            "groups refer to each other in a cycle: s → s");
  // The path from where the cycle starts: D → E → F → E shows E → F → E.
  auto d = grp("d", "select", {on("e")});
  auto e = grp("e", "select", {on("f")});
  auto f = grp("f", "select", {on("e")});
  // "d" only leads into the cycle, so the path starts at "e", where the cycle begins.
  EXPECT_EQ(problems(profile({}, {d, e, f})), "groups refer to each other in a cycle: e → f → e");
  // With other problems the cycle is not looked for.
  EXPECT_EQ(problems(profile({px("p", "socks5")}, {a, b, grp("x", "select", {on("nope")})})),
            "group \"x\": member \"nope\" does not exist");
  // A group reached twice without a cycle is fine.
  EXPECT_EQ(problems(profile({px("p", "socks5")},
                             {grp("top", "select", {on("l"), on("r")}), grp("l", "select", {on("leaf")}),
                              grp("r", "select", {on("leaf")}), grp("leaf", "select", {on("p")})})),
            "");
}

TEST(Validate, ChainRules) {
  // "v6" has a bare IPv6 host and "v6b" a bracketed one; "mapped" is an IPv4-mapped IPv6 address,
  // which a SOCKS4 hop may reach.
  std::vector<model::Proxy> proxies = {
      px("http", "http"), px("s5", "socks5"), px("s4", "socks4"), px("v6", "socks5", "2001:db8::1"),
      px("v6b", "socks5", "[2001:db8::2]"), px("mapped", "socks5", "::ffff:10.0.0.1")};
  // Adds chain "c" after any extra groups the case needs and checks it against the fixed proxies.
  auto chain = [&](std::vector<model::Member> ms, std::vector<model::Group> more = {}) {
    more.push_back(grp("c", "chain", std::move(ms)));
    return problems(profile(proxies, more));
  };
  // Reported whenever an HTTP proxy may be followed by another hop.
  const std::string httpFirst =
      "chain \"c\": HTTP proxy server must be the last one in the chain. (proxy 10.0.0.1:1080 "
      "HTTP is followed by another hop)";
  EXPECT_EQ(chain({on("http"), on("s5")}), httpFirst);
  EXPECT_EQ(chain({on("s5"), on("http")}), "");
  EXPECT_EQ(chain({on("http"), off("s5")}), "");  // a disabled member is no hop
  // A SOCKS4 hop cannot pass to an IPv6 next hop; the message shows the IPv6 host in brackets.
  EXPECT_EQ(chain({on("s4"), on("v6")}),
            "chain \"c\": SOCKS4 doesn't support IPv6 addresses. (proxy 10.0.0.1:1080 SOCKS4 "
            "cannot connect to proxy [2001:db8::1]:1080 SOCKS5)");
  // A host written with brackets gives the same message as a bare one.
  EXPECT_EQ(chain({on("s4"), on("v6b")}),
            "chain \"c\": SOCKS4 doesn't support IPv6 addresses. (proxy 10.0.0.1:1080 SOCKS4 "
            "cannot connect to proxy [2001:db8::2]:1080 SOCKS5)");
  EXPECT_EQ(chain({on("s4"), on("mapped")}), "");
  // A group hop: any of its members may be the one; a chain hop: its own first and last.
  EXPECT_EQ(chain({on("fo"), on("s5")}, {grp("fo", "failover", {on("http"), on("s5")})}),
            httpFirst);
  // The inner chain ends in "http", and the outer chain follows it with "s5".
  EXPECT_EQ(chain({on("inner"), on("s5")}, {grp("inner", "chain", {on("s5"), on("http")})}),
            "chain \"c\": HTTP proxy server must be the last one in the chain. (proxy "
            "10.0.0.1:1080 HTTP is followed by another hop)");
  // The inner chain starts with "v6", so the SOCKS4 hop before it meets an IPv6 address.
  EXPECT_EQ(chain({on("s4"), on("inner")}, {grp("inner", "chain", {on("v6"), on("http")})}),
            "chain \"c\": SOCKS4 doesn't support IPv6 addresses. (proxy 10.0.0.1:1080 SOCKS4 "
            "cannot connect to proxy [2001:db8::1]:1080 SOCKS5)");
  // Hops that reach no proxy are left out, so what stands around them meets.
  EXPECT_EQ(chain({on("http"), on("none"), on("s5")}, {grp("none", "chain", {})}), httpFirst);
  // The select group holds only a disabled member, so "s5" stays last and passes.
  EXPECT_EQ(chain({on("s5"), on("none")}, {grp("none", "select", {off("http")})}), "");
}

TEST(Validate, Ends) {
  auto prof = profile({px("a", "socks5"), px("b", "http"), px("c", "socks4")},
                      {grp("ch", "chain", {on("e"), on("a"), off("c"), on("b")}),
                       grp("e", "chain", {off("a")}), grp("fo", "failover", {on("ch"), on("c")})});
  // chainInfo holds pointers into prof, so prof must outlive it.
  chainInfo info;
  for (const auto& p : *prof.Proxies) info.proxies[p.ID] = &p;
  for (const auto& g : *prof.Groups) info.groups[g.ID] = &g;
  // ends(id, first) gives the proxies that can be the first hop (first true) or the last hop
  // (first false) of a proxy or group.
  auto ids = [&](const std::string& id, bool first) {
    std::vector<std::string> out;
    for (const auto* p : info.ends(id, first)) out.push_back(p->ID);
    return out;
  };
  EXPECT_EQ(ids("a", true), std::vector<std::string>{"a"});
  EXPECT_EQ(ids("ch", true), std::vector<std::string>{"a"});   // the empty chain e is passed
  EXPECT_EQ(ids("ch", false), std::vector<std::string>{"b"});
  // "e" holds only a disabled member, so it has no ends.
  EXPECT_EQ(ids("e", true), std::vector<std::string>{});
  // The first hops of "fo" are the first of chain "ch" ("a") and then "c", in member order.
  EXPECT_EQ(ids("fo", true), (std::vector<std::string>{"a", "c"}));
  // Inside "ch" the disabled "c" is skipped, so its last hop is "b"; "c" joins as the failover's
  // own member.
  EXPECT_EQ(ids("fo", false), (std::vector<std::string>{"b", "c"}));
}

// Groups nested in one long line, and levels of groups that each hold the same two groups
// of the level below (a path through every choice: 2^63 of them): the check walks each
// group once on a stack of its own, and a proxy met on many paths counts once.
TEST(Validate, DeepAndSharedGroupsAreWalkedOnce) {
  const auto v6 = px("v6", "socks5", "2001:db8::1");
  // 100000 groups, each holding the next; the last holds "http".
  constexpr int kLine = 100000;
  std::vector<model::Group> line;
  for (int i = 0; i < kLine; ++i) {
    line.push_back(grp("n" + std::to_string(i), "select",
                       {on(i + 1 < kLine ? "n" + std::to_string(i + 1) : "http")}));
  }
  line.push_back(grp("c", "chain", {on("n0"), on("v6")}));
  const std::string httpFirst =
      "chain \"c\": HTTP proxy server must be the last one in the chain. (proxy 10.0.0.1:1080 "
      "HTTP is followed by another hop)";
  // "http" is reached only through all 100000 groups, and the error appears once.
  EXPECT_EQ(problems(profile({px("http", "http"), v6}, line)), httpFirst);
  // Closed into a cycle: named whole, from its first group.
  line[kLine - 1].Members->push_back(on("n0"));
  std::string cycle = problems(profile({px("http", "http"), v6}, line));
  // The message names 100001 groups, so only its two ends are checked.
  EXPECT_TRUE(cycle.starts_with("groups refer to each other in a cycle: n0 → n1 → "))
      << cycle.substr(0, 80);
  EXPECT_TRUE(cycle.ends_with(" → n99999 → n0"));

  // Each of 64 levels has two groups, a{i} and b{i}, that both hold a{i+1} and b{i+1}; the bottom
  // level holds "http" and "s4".
  constexpr int kLevels = 64;
  std::vector<model::Group> diamond;
  for (int i = 0; i < kLevels; ++i) {
    std::vector<model::Member> below = {on("http"), on("s4")};
    if (i + 1 < kLevels) below = {on(fmt::format("a{}", i + 1)), on(fmt::format("b{}", i + 1))};
    diamond.push_back(grp(fmt::format("a{}", i), "select", below));
    diamond.push_back(grp(fmt::format("b{}", i), "select", below));
  }
  diamond.push_back(grp("c", "chain", {on("a0"), on("v6")}));
  // Both proxies are reached along every path, yet each rule break is reported once: the HTTP one
  // first, then SOCKS4 before "v6".
  EXPECT_EQ(problems(profile({px("http", "http"), px("s4", "socks4"), v6}, diamond)),
            httpFirst +
                "\nchain \"c\": SOCKS4 doesn't support IPv6 addresses. (proxy "
                "10.0.0.1:1080 SOCKS4 cannot connect to proxy [2001:db8::1]:1080 SOCKS5)");
}

TEST(Validate, PreparesSSHMethods) {
  auto s = px("s", "ssh");
  s.Username = "u";
  s.Password = "pw";
  // Lower-case validate returns the errors and the prepared SSH methods, keyed by proxy id.
  auto checked = validate(profile({s, px("p", "socks5")}));
  EXPECT_TRUE(checked.errors.empty());
  // Only the SSH proxy gets an entry; the SOCKS5 one gets none.
  ASSERT_EQ(checked.sshAuth.size(), 1u);
  // Two methods are prepared even though only a password is set.
  EXPECT_EQ(checked.sshAuth.at("s").size(), 2u);
}

TEST(FixedTables, CiphersAndNames) {
  EXPECT_EQ(SSCiphers(), (std::vector<std::string>{"aes-128-gcm", "aes-256-gcm",
                                                   "chacha20-ietf-poly1305"}));
  struct Case {
    std::string name;
    std::string want;  // "" unknown
    // Key length in bytes, checked only for known names.
    size_t keyLen = 0;
  };
  // Lookup ignores case and surrounding blanks and accepts underscore "aead_" aliases; xchacha20
  // and the empty name are not in the table.
  std::vector<Case> cases = {
      {"aes-128-gcm", "aes-128-gcm", 16},
      {" AES-256-GCM\t", "aes-256-gcm", 32},
      {"aead_chacha20_poly1305", "chacha20-ietf-poly1305", 32},
      {"CHACHA20-POLY1305", "chacha20-ietf-poly1305", 32},
      {"aead_aes_256_gcm", "aes-256-gcm", 32},
      {"xchacha20-ietf-poly1305", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Points into the fixed table, or is null for an unknown name.
    const auto* got = lookupSSCipher(c.name);
    if (c.want.empty()) {
      EXPECT_EQ(got, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->name, c.want);
    EXPECT_EQ(got->keyLen, c.keyLen);
  }
  // groupName uses the id while Name is empty and Name once it is set.
  auto g = grp("id", "select", {});
  EXPECT_EQ(groupName(g), "id");
  g.Name = "Name";
  EXPECT_EQ(groupName(g), "Name");
}

}  // namespace
}  // namespace orvo::proxy::outbound
