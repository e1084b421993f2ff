/*
 * Checks the importer's shared helpers one function at a time: the warnings collector and its
 * caps, the id allocator, and guard's conversion of returned and thrown failures into one error
 * text. It also covers the empty profile and the small text, fingerprint, base64, line and table
 * helpers. Each test builds its own inputs, so no state passes between tests. The table tests loop
 * over local case rows and tag each failure with the input that produced it.
 */
#include "proxy/importer/util.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace orvo::proxy::importer {
namespace {

using Strings = std::vector<std::string>;

// Two adds that format to the same text leave a single entry in the output.
TEST(Warnings, DropsRepeatsAndCapsTheList) {
  warnings w;
  w.add("same {}", 1);
  w.add("same {}", 1);
  EXPECT_EQ(w.out(), Strings{"same 1"});

  warnings many;
  // Six hundred distinct texts: the first 500 are kept as written and the remaining 100 are folded
  // into one summary line, so the output holds 501 entries.
  for (int i = 0; i < 600; ++i) many.add("w{}", i);
  const Strings out = many.out();
  ASSERT_EQ(out.size(), 501u);
  EXPECT_EQ(out.front(), "w0");
  EXPECT_EQ(out[499], "w499");
  EXPECT_EQ(out.back(), "\u2026 and 100 more warnings");
  // A collector with nothing added yields an empty list, not a summary line reading zero.
  EXPECT_TRUE(warnings().out().empty());
}

TEST(Warnings, ForgetsRepeatsPastTheMemoryBound) {
  warnings w;
  // Five thousand distinct texts fill the collector's memory of seen texts, so anything after them
  // is no longer checked for repeats.
  for (int i = 0; i < 5000; ++i) w.add("w{}", i);
  w.add("w{}", 5000);  // not remembered: the set is full
  w.add("w{}", 5000);
  w.add("w{}", 1);  // remembered: dropped
  // Traced: 5,000 texts plus the two unremembered w5000 adds count as 5,002 new warnings, and
  // 5,002 minus the 500 kept gives 4,502. The w1 repeat is still remembered and adds nothing.
  EXPECT_EQ(w.out().back(), "\u2026 and 4502 more warnings");
}

TEST(IdSpace, ClaimAndFresh) {
  // claim reserves an exact id and reports whether it was free. fresh returns the prefix with the
  // lowest positive number not yet taken: after p1 and p2 it gives p3, and with g3 claimed it
  // gives g1, then g2, then skips to g4.
  idSpace ids;
  // The empty id can never be claimed.
  EXPECT_FALSE(ids.claim(""));
  EXPECT_TRUE(ids.claim("p1"));
  EXPECT_FALSE(ids.claim("p1"));
  EXPECT_TRUE(ids.claim("p2"));
  EXPECT_EQ(ids.fresh("p"), "p3");
  EXPECT_EQ(ids.fresh("g"), "g1");
  EXPECT_TRUE(ids.claim("g3"));
  EXPECT_EQ(ids.fresh("g"), "g2");
  EXPECT_EQ(ids.fresh("g"), "g4");
  EXPECT_EQ(ids.fresh("sub"), "sub1");
}

TEST(Guard, TurnsFaultsIntoTheFormatsError) {
  // A value, or a failure the callable returns itself, passes through guard untouched, with no
  // label added.
  auto fine = guard("clash", [] { return base::Result<int>(7); });
  EXPECT_EQ(fine, 7);
  auto returned = guard("clash", [] { return base::Result<int>(base::fail("clash: bad")); });
  EXPECT_EQ(returned.error().message(), "clash: bad");
  auto limit = guard("clash", []() -> base::Result<int> {
    // A thrown limitError becomes the format label, a colon and the error's own text.
    throw limitError("the file is too complex (too many YAML elements or aliases)");
  });
  EXPECT_EQ(limit.error().message(),
            "clash: the file is too complex (too many YAML elements or aliases)");
  auto fault = guard("rule set", []() -> base::Result<int> {
    std::vector<int> v;
    // v.at(3) on an empty vector throws std::out_of_range, so only the fixed prefix is checked;
    // the standard library's message follows it.
    return v.at(3);
  });
  EXPECT_EQ(
      fault.error().message().rfind("rule set: the file could not be read (internal error: ", 0),
      0u)
      << fault.error().message();
  // A thrown value that is not an exception at all still lands in the fallback branch, which
  // reports it as an unknown fault.
  auto odd = guard("ppx", []() -> base::Status { throw 42; });
  EXPECT_EQ(odd.error().message(),
            "ppx: the file could not be read (internal error: unknown fault)");
  // Without a format the text stands alone, naming what could not be read.
  auto listLimit = guard("", "the list", []() -> base::Status { throw limitError("too many"); });
  EXPECT_EQ(listLimit.error().message(), "too many");
  // In the fallback the subject replaces the label and starts the sentence: 'the list could not be
  // read (...)'.
  auto listFault = guard("", "the list", []() -> base::Status { throw 42; });
  EXPECT_EQ(listFault.error().message(),
            "the list could not be read (internal error: unknown fault)");
}

TEST(NewProfile, StartsEmptyWithTheSystemResolver) {
  // Proxies, Groups and Rules are present but empty, while RuleSets and Subscriptions stay unset,
  // so callers can append to the first three without creating them.
  const model::Profile p = newProfile();
  EXPECT_EQ(p.Version, 1);
  EXPECT_EQ(p.Name, "Imported profile");
  ASSERT_TRUE(p.Proxies && p.Groups && p.Rules);
  EXPECT_TRUE(p.Proxies->empty() && p.Groups->empty() && p.Rules->empty());
  EXPECT_EQ(p.DNS.Servers, Strings{"system"});
  EXPECT_EQ(p.DNS.Mode, "auto");
  EXPECT_EQ(p.Options.ListenPort, 7890);
  EXPECT_FALSE(p.RuleSets || p.Subscriptions);
}

TEST(ParseBool, Table) {
  // Words are matched after trimming and without regard to case. Anything unrecognised, an empty
  // string included, returns the fallback passed as the second argument.
  EXPECT_TRUE(parseBool(" Yes ", false));
  EXPECT_TRUE(parseBool("ENABLED", false));
  EXPECT_FALSE(parseBool("off", true));
  EXPECT_FALSE(parseBool("Disabled", true));
  EXPECT_TRUE(parseBool("maybe", true));
  EXPECT_FALSE(parseBool("maybe", false));
  EXPECT_TRUE(parseBool("", true));
}

TEST(Clip, CollapsesAndCuts) {
  // clip first collapses each run of whitespace, newlines included, into one space before
  // measuring.
  EXPECT_EQ(clip("a  b\n c", 60), "a b c");
  const std::string hundred(100, 'x');
  // The limit counts the ellipsis: 100 x's at limit 60 keep 59 x's plus the ellipsis, while
  // exactly 60 x's pass unchanged.
  EXPECT_EQ(clip(hundred, 60), std::string(59, 'x') + "\u2026");
  EXPECT_EQ(clip(std::string(60, 'x'), 60), std::string(60, 'x'));
  // Code points, not bytes.
  EXPECT_EQ(clip("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
  // At limit 1 only the ellipsis fits.
  EXPECT_EQ(clip("abc", 1), "\u2026");
  // Two code points plus the ellipsis make three, so the cut lands before the space is reached.
  EXPECT_EQ(clip("ab cd", 3), "ab\u2026");
}

TEST(SmallTexts, HostPortUniqueNameBaseName) {
  // An IPv6 literal is bracketed so the port separator stays unambiguous.
  EXPECT_EQ(hostPort("::1", 1080), "[::1]:1080");
  EXPECT_EQ(hostPort("example", 80), "example:80");
  const std::set<std::string> used{"Proxy", "Proxy (2)"};
  // A taken name gets the first free ' (n)' suffix counting from 2. Here 2 is taken, so 3 is
  // chosen.
  EXPECT_EQ(uniqueName("Proxy", used), "Proxy (3)");
  // With a kept counter: the same names, the taken numbers tried once.
  std::set<std::string> taken{"Proxy", "Proxy (3)"};
  // With a counter the search starts at next and leaves next at the number it returned. Traced: 2
  // is free; then 2 and 3 are taken, giving 4; then 4 is taken, giving 5, so next ends at 5.
  uint64_t next = 2;
  for (const char* want : {"Proxy (2)", "Proxy (4)", "Proxy (5)"}) {
    std::string got = uniqueName("Proxy", taken, next);
    EXPECT_EQ(got, want);
    // The counterless call on the same set agrees every time, so the counter changes only where
    // the search starts, not the result.
    EXPECT_EQ(uniqueName("Proxy", taken), want);
    taken.insert(got);
  }
  EXPECT_EQ(next, 5u);  // left at the number returned
  // Both backslash and slash count as separators, and blanks are trimmed. A path ending in a
  // separator has an empty base name.
  EXPECT_EQ(baseName("C:\\Users\\me\\config.yaml"), "config.yaml");
  EXPECT_EQ(baseName("/a/b/"), "");
  EXPECT_EQ(baseName(" plain.txt "), "plain.txt");
}

TEST(NormDNSServer, Table) {
  struct Case {
    std::string in;
    std::string want;
    Strings warns;
  };
  const Case cases[] = {
      {"192.0.2.1#PROXY",
       "192.0.2.1",
       {"DNS server \"192.0.2.1#PROXY\": the part after '#' (a proxy or option) was dropped"}},
      {"#x", "", {"DNS server \"#x\": the part after '#' (a proxy or option) was dropped"}},
      {"DHCP://en0", "system", {}},
      {" System ", "system", {}},
      {"local", "system", {}},
      {"system://", "system", {}},
      {"udp://192.0.2.1:53", "192.0.2.1:53", {}},
      {"UDP://192.0.2.1", "192.0.2.1", {}},
      {"tls://dns.example", "tls://dns.example", {}},
      {"  ", "", {}},
  };
  for (const auto& c : cases) {
    // A fresh collector per row keeps each row's warnings apart.
    warnings w;
    EXPECT_EQ(normDNSServer(c.in, w), c.want) << c.in;
    EXPECT_EQ(w.out(), c.warns) << c.in;
  }
}

TEST(Fingerprints, CertAndSSH) {
  const std::string sha256 =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:"
      "89";
  // A 32-byte digest written with colons comes back as 64 lower-case hex digits.
  EXPECT_EQ(certFingerprint(sha256),
            "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  // A 20-byte digest and a 64-character string holding the non-hex 'g' are both rejected with an
  // empty string.
  EXPECT_EQ(certFingerprint("AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01"), "");
  EXPECT_EQ(certFingerprint(std::string(63, 'a') + "g"), "");

  // A value already in the SHA256: form is only trimmed.
  EXPECT_EQ(sshFingerprint(" SHA256:abc "), "SHA256:abc");
  // The fingerprint of a key is the unpadded base64 of the SHA-256 of its bytes.
  const std::string key =
      base::base64Encode(std::string("\x00\x00\x00\x0bssh-ed25519key-bytes", 24),
                         base::Base64Alphabet::standard, true);
  // The key blob above is 24 bytes: a 4-byte length of 11, the 11-byte type name, then 9 key
  // bytes. A full key line and the bare base64 field give the same fingerprint, so the type word
  // and the trailing comment do not affect it.
  auto fromLine = sshFingerprint("ssh-ed25519 " + key + " me@host");
  auto fromKey = sshFingerprint(key);
  ASSERT_TRUE(fromLine && fromKey);
  EXPECT_EQ(*fromLine, *fromKey);
  // Seven characters of 'SHA256:' plus 43 base64 characters, the unpadded length for 32 digest
  // bytes (32 × 4 / 3 rounded up is 43).
  EXPECT_EQ(fromLine->size(), 7u + 43u);
  EXPECT_EQ(fromLine->rfind("SHA256:", 0), 0u);
  EXPECT_FALSE(sshFingerprint("ssh-ed25519 c2hvcnQ= x"));  // "short": 5 bytes
  EXPECT_FALSE(sshFingerprint("not base64!"));
  // Text that is not base64, or no text at all, yields no value rather than an empty fingerprint.
  EXPECT_FALSE(sshFingerprint(""));
}

TEST(Fingerprints, KnownSSHDigest) {
  // SHA-256 of "12345678" is ef797c81...; its unpadded base64 is below.
  EXPECT_EQ(sshFingerprint("MTIzNDU2Nzg="), "SHA256:73l8gRjwLftklgfdXT+MdiMEjJwGPVMsyVxe16iYpk8");
}

TEST(PolicyAction, Table) {
  // The name is trimmed and looked up in targets before the built-in names. The built-ins match
  // without regard to case, with DIRECT giving direct and the REJECT variants giving block. A
  // skipped name reports its reason; with an empty reason, or for an unknown name, the generic
  // reason is used.
  const std::map<std::string, std::string> targets{{"Proxy", "p1"}, {"DIRECT", "g7"}};
  const std::map<std::string, std::string> skipped{{"VMess", "vmess is not supported"},
                                                   {"Empty", ""}};
  struct Case {
    std::string name;
    policyResult want;
  };
  const Case cases[] = {
      {" Proxy ", {"proxy", "p1", ""}},
      {"DIRECT", {"proxy", "g7", ""}},  // a target wins over the built-in name
      {"Direct", {"direct", "", ""}},
      {"reject-tinygif", {"block", "", ""}},
      {"REJECT-NO-DROP", {"block", "", ""}},
      {"VMess", {"", "", "uses \"VMess\", which was skipped (vmess is not supported)"}},
      {"Empty", {"", "", "uses \"Empty\", which is not a proxy, group or built-in policy"}},
      {"Nope", {"", "", "uses \"Nope\", which is not a proxy, group or built-in policy"}},
  };
  for (const auto& c : cases) {
    const policyResult got = policyAction(c.name, targets, skipped);
    EXPECT_EQ(got.type, c.want.type) << c.name;
    EXPECT_EQ(got.ref, c.want.ref) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
  }
}

TEST(ToUTF8, MarksAndUTF16) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only a leading byte-order mark changes anything. FF FE selects little-endian UTF-16, FE FF
  // big-endian, and EF BB BF is a UTF-8 mark that is simply removed. UTF-16 bodies are re-encoded,
  // with surrogate pairs joined and lone surrogates replaced by U+FFFD.
  const Case cases[] = {
      {std::string("\xff\xfeh\0i\0", 6), "hi"},
      {std::string("\xfe\xff\0h\0i", 6), "hi"},
      {"\xff\xfe", ""},
      {"\xef\xbb\xbf", ""},
      {"\xef\xbb\xbfok", "ok"},
      {std::string("\xff\xfeh\0i", 5), "h"},  // an odd last byte is ignored
      // A surrogate pair (U+1F600) and an unpaired high surrogate.
      {std::string("\xff\xfe\x3d\xd8\x00\xde", 6), "\U0001F600"},
      {std::string("\xff\xfe\x3d\xd8h\0", 6), "\uFFFDh"},
      {std::string("\xfe\xff\xdc\x00", 4), "\uFFFD"},
      {"plain \xff bytes", "plain \xff bytes"},  // no validation
      // UTF-16 without a byte-order mark is not recognised: returned as it is.
      {std::string("h\0i\0", 4), std::string("h\0i\0", 4)},
      {"\xff", "\xff"},
  };
  // Each row compares the whole output, so a leftover mark or stray byte fails it.
  for (const auto& c : cases) EXPECT_EQ(toUTF8(c.in), c.want);
}

TEST(Base64Bodies, BodyAndLoose) {
  // decodeBase64Body drops line breaks and accepts either alphabet, padded or not. It fails on
  // stray characters, mixed alphabets, a result that is only blanks, or one that is not UTF-8.
  const std::string text = "socks5://a.example:1080\nsocks5://b.example:1080\n";
  const std::string std64 = base::base64Encode(text, base::Base64Alphabet::standard, true);
  std::string wrapped;
  // The encoding is broken into 10-character lines ending in CRLF, so the decoder must drop both
  // \r and \n.
  for (size_t i = 0; i < std64.size(); i += 10) wrapped += std64.substr(i, 10) + "\r\n";
  EXPECT_EQ(decodeBase64Body(wrapped), text);
  EXPECT_EQ(decodeBase64Body(base::base64Encode(text, base::Base64Alphabet::url, false)), text);
  EXPECT_FALSE(decodeBase64Body(std64 + "!"));
  EXPECT_FALSE(decodeBase64Body("YWJjZGV"));       // 7 characters
  EXPECT_FALSE(decodeBase64Body("ICAgICAgICAg"));  // decodes to blanks
  EXPECT_FALSE(decodeBase64Body("/////////w=="));  // not UTF-8
  EXPECT_FALSE(decodeBase64Body("YWJj+ZGV-mZ2"));  // mixed alphabets

  // decodeBase64Loose trims blanks and takes either alphabet, padded or not. Unlike the body
  // decoder it returns any bytes, UTF-8 or not.
  EXPECT_EQ(decodeBase64Loose(" YWVzLTEyOC1nY206dGVzdA "), "aes-128-gcm:test");
  EXPECT_EQ(decodeBase64Loose("YWVzLTEyOC1nY206dGVzdA=="), "aes-128-gcm:test");
  // '-_' and '+/' are the same two digits in the URL-safe and standard alphabets, so both
  // spellings decode to identical bytes.
  EXPECT_EQ(decodeBase64Loose("-__-"), "\xfb\xff\xfe");
  EXPECT_EQ(decodeBase64Loose("+//+"), "\xfb\xff\xfe");
  EXPECT_FALSE(decodeBase64Loose("a!b"));
}

TEST(Lines, FirstLinesAndInlineComments) {
  // Lines split on \n, \r\n and a lone \r. Lines that are blank after trimming are skipped, the
  // others keep their leading spaces, and reading stops at the count.
  EXPECT_EQ(firstLines("\n  a\r\r\n\t\nb\nc\nd", 3), (Strings{"  a", "b", "c"}));
  EXPECT_EQ(firstLines("x", 5), Strings{"x"});
  // A '#' starts a comment only when whitespace precedes it, and what remains is trimmed, so a URI
  // fragment and a '#' in the first column survive.
  EXPECT_EQ(stripInlineComment("DOMAIN,a.test,DIRECT # note"), "DOMAIN,a.test,DIRECT");
  EXPECT_EQ(stripInlineComment("x\t# tab note"), "x");
  EXPECT_EQ(stripInlineComment("ss://abc@h:1#tag"), "ss://abc@h:1#tag");
  EXPECT_EQ(stripInlineComment("#first column"), "#first column");
}

TEST(Lines, StripJSONComments) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Outside strings, a // comment is removed up to, but not including, its newline. A block
  // comment becomes one space, keeping any newlines it held, so token separation and line count
  // survive. An escaped quote does not end a string, and an unclosed block runs to the end.
  const Case cases[] = {
      {"{\"a\": \"x//y\"} // tail\n", "{\"a\": \"x//y\"} \n"},
      {"1 /* a\nb */ 2", "1 \n  2"},
      {"[1, /* c */ 2]", "[1,   2]"},
      {"\"esc \\\" // still\" // gone", "\"esc \\\" // still\" "},
      {"a / b", "a / b"},
      {"x /* open", "x  "},
      {"no slash", "no slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripJSONComments(c.in), c.want) << c.in;
}

TEST(Tables, CiphersAndLAN) {
  // Exactly three cipher names are expected.
  EXPECT_EQ(ssCipherSet().size(), 3u);
  EXPECT_EQ(ssCipherSet().count("chacha20-ietf-poly1305"), 1u);
  Strings nets;
  for (const auto& p : lanNetworks()) nets.push_back(p.toString());
  // The LAN prefixes come IPv4 first, in this fixed order.
  EXPECT_EQ(nets, (Strings{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                           "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}));
}

}  // namespace
}  // namespace orvo::proxy::importer
