// The Proxifier import: the hand-written profiles under testdata/ppx with their expected
// profiles and warnings, the refusals, the character sets, and one row per conversion rule.
#include "proxy/importer/ppx.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "proxy/importer/util.hpp"
#include "support/source_tree.hpp"

namespace orvo::proxy::importer {
namespace {

// Tests the Proxifier profile import against its inputs: fixture files under testdata/ppx with
// their expected results, inline XML built by small helpers, and direct calls to the charset and
// platform helpers. Each result is checked either whole, by encoding selected profile fields and
// the warnings to indented JSON and comparing strings, or in part, by table rows that name
// required warnings, forbidden warning texts and an optional check function. The rows call
// importPPXOn with "darwin" as the platform, so warnings that depend on the platform come out the
// same on every host. Only the last test goes through Import with the host platform. This helper
// reads a file relative to the testdata directory; a read failure is reported but returns "", so
// the calling test still runs and fails later on the empty text.
std::string ppxTestdata(const std::string& rel) {
  auto r = base::readFile((testing::sourceDir() / "tests/proxy/importer/testdata" / rel).string());
  EXPECT_TRUE(r) << rel;
  return r.value_or("");
}

// What a fixture's .want.json holds: the imported objects and the settings Proxifier carries.
struct ppxWant {
  // Field order must match the aggregate initializer in ppxProjection, because that initializer is
  // positional.
  std::vector<model::Proxy> proxies;
  std::vector<model::Group> groups;
  std::vector<model::Rule> rules;
  std::string dnsMode;
  bool tryLocalFirst = false;
  bool onlyListed = false;
  std::string dnsList;
  bool handleDirect = false;
  bool loopDetection = false;
  bool otherUsers = false;
  bool blockQuic = false;
  std::vector<std::string> warnings;
};

template <class F>
void jsonFields(F& f, ppxWant& w) {
  // The keys below are the ones a .want.json file must use; a fixture key spelled differently is
  // not read into these fields.
  f.name("ppxWant");
  f("proxies", w.proxies);
  f("groups", w.groups);
  f("rules", w.rules);
  f("dnsMode", w.dnsMode);
  f("tryLocalFirst", w.tryLocalFirst);
  f("onlyListed", w.onlyListed);
  f("dnsList", w.dnsList);
  f("handleDirect", w.handleDirect);
  f("loopDetection", w.loopDetection);
  f("otherUsers", w.otherUsers);
  f("blockQuic", w.blockQuic);
  f("warnings", w.warnings);
}

// Gathers the same fields as ppxWant from an import result, so a fixture's expected file and the
// real result are compared as two JSON texts and a mismatch shows up as a readable text diff.
std::string ppxProjection(const ImportResult& r) {
  const model::Profile& p = r.profile;
  // Proxies, Groups and Rules are dereferenced without a check, so this projection expects the
  // import to have set all three.
  ppxWant w{*p.Proxies,
            *p.Groups,
            *p.Rules,
            p.DNS.Mode,
            p.DNS.TryLocalFirst,
            p.DNS.OnlyListed,
            p.DNS.List,
            p.Options.HandleDirect,
            p.Options.LoopDetection,
            p.Options.OtherUsers,
            p.Options.BlockQUIC,
            r.warnings};
  // The encode result is dereferenced directly; the test relies on encoding these plain fields
  // succeeding.
  return *base::json::encode(w, base::json::Style::Indented);
}

TEST(PPXImport, FixturesGiveTheirExpectedProfiles) {
  // Each name refers to a pair of files: the .ppx input and the .want.json holding its expected
  // projection.
  for (const char* name : {"windows-tabs", "macos-spaces"}) {
    SCOPED_TRACE(name);
    const std::string data = ppxTestdata(std::string("ppx/") + name + ".ppx");
    ppxWant want;
    ASSERT_TRUE(base::json::decode(ppxTestdata(std::string("ppx/") + name + ".want.json"), want));
    // "darwin" fixes the platform the import is done for, so the expected warnings do not depend
    // on the machine that runs the test.
    auto got = importPPXOn(data, "darwin");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, "ppx");
    EXPECT_EQ(got->profile.Name, "Imported profile");
    // Both sides go through the same encoder and style, so differences in key order or spacing in
    // the .want.json file do not matter.
    EXPECT_EQ(ppxProjection(*got), *base::json::encode(want, base::json::Style::Indented));

    // The same file as UTF-16 (little-endian, with a byte-order mark) that says so.
    std::string text = data;
    // The fixture must contain this declaration exactly; otherwise find returns npos and replace
    // throws.
    const std::string decl = "encoding=\"UTF-8\"";
    // The declaration is rewritten so that it agrees with the UTF-16 bytes produced below.
    text.replace(text.find(decl), decl.size(), "encoding=\"UTF-16\"");
    // FF FE is the little-endian byte-order mark.
    std::string utf16 = "\xFF\xFE";
    // Each UTF-16 code unit is written low byte first, then high byte, which is the little-endian
    // order the mark announces.
    for (const char16_t u : base::toUTF16(text)) {
      utf16 += static_cast<char>(u & 0xFF);
      utf16 += static_cast<char>(u >> 8);
    }
    auto again = importPPXOn(utf16, "darwin");
    ASSERT_TRUE(again) << again.error().message();
    // The re-encoded file must give the same profile and the same warnings as the UTF-8 original,
    // so decoding is the only thing this half of the loop exercises.
    EXPECT_EQ(ppxProjection(*again), ppxProjection(*got));
  }
}

// Checks that a label in a declared 8-bit charset arrives as UTF-8, and checks the byte mapping
// and the pass-through charset names directly.
TEST(PPXImport, EightBitCharacterSets) {
  const struct {
    const char* file;
    const char* label;
  } cases[] = {
      {"ppx/cp1252.ppx", "Caf\u00e9 \u20ac 5"},  // 0x80 is the euro sign in Windows-1252
      {"ppx/latin1.ppx", "Caf\u00e9 \u0080 5"},  // and U+0080 in ISO-8859-1 (declared upper case)
  };
  for (const auto& c : cases) {
    // Each fixture is expected to hold exactly one proxy, and that proxy's Label carries the test
    // characters.
    auto r = importPPXOn(ppxTestdata(c.file), "windows");
    ASSERT_TRUE(r) << c.file << ": " << r.error().message();
    ASSERT_EQ(r->profile.Proxies->size(), 1u) << c.file;
    EXPECT_EQ((*r->profile.Proxies)[0].Label, c.label) << c.file;
  }
  // With the flag true, 0x80 and 0x9F take their Windows-1252 meanings (U+20AC, U+0178), while
  // 0x81, 0x8D, 0x8F, 0x90 and 0x9D come out as the code point with the same number, and 0xFF
  // stays U+00FF.
  EXPECT_EQ(latin1ToUTF8("\x80\x81\x8D\x8F\x90\x9D\x9F\xFF", true),
            "\u20ac\u0081\u008d\u008f\u0090\u009d\u0178\u00ff");
  // With the flag false, every byte maps to the code point of the same value, so 0x80 and 0x9F
  // become U+0080 and U+009F.
  EXPECT_EQ(latin1ToUTF8("\x80\x9F", false), "\u0080\u009f");
  for (const char* name : {"UTF-8", "utf8", "us-ascii", "UTF-16LE", "unicode"}) {
    // For these names the reader returns the bytes unchanged, so the lone 0x80 byte survives as it
    // is; value_or("?") turns a refusal into "?" so the mismatch is visible.
    EXPECT_EQ(ppxCharsetReader(name, "\x80x").value_or("?"), "\x80x") << name;
  }
}

// Each row is input that must be refused with exactly this message. Line numbers in the messages
// count from 1 at the start of the text.
TEST(PPXImport, Refusals) {
  const struct {
    const char* what;
    std::string data;
    std::string error;
  } cases[] = {
      {"blanks only", ppxTestdata("ppx/broken/blanks.ppx"), "ppx: the file is empty"},
      {"root in other letter case", ppxTestdata("ppx/broken/root-case.ppx"),
       "ppx: not a Proxifier profile (expected element <ProxifierProfile>, found "
       "<proxifierprofile>)"},
      {"cut inside RuleList", ppxTestdata("ppx/broken/cut-in-rulelist.ppx"),
       "ppx: the file ends before the profile does"},
      {"Windows-1250 declared", ppxTestdata("ppx/broken/windows-1250.ppx"),
       "ppx: unsupported text encoding \"Windows-1250\" (save the profile as UTF-8)"},
      {"cut inside a start tag", "<ProxifierProfile><RuleList><Rule enabled=\"tr",
       "ppx: the file ends before the profile does"},
      {"declaration only", "<?xml version=\"1.0\"?>\n",
       "ppx: the file ends before the profile does"},
      {"mismatched end tag", "<ProxifierProfile>\n<RuleList>\n</ProxyList>\n</ProxifierProfile>",
       "ppx: the file is not valid XML (line 3: the end tag </ProxyList> does not match the open "
       "element)"},
      {"bare ampersand", "<ProxifierProfile>\n<RuleList><Rule><Name>a & b</Name>",
       "ppx: the file is not valid XML (line 2: an \"&\" that starts no entity or character "
       "reference (write \"&amp;\"))"},
      {"undefined entity", "<ProxifierProfile>\n\n<RuleList><Rule><Name>&foo;</Name>",
       "ppx: the file is not valid XML (line 3: the undefined entity &foo;)"},
      {"\"<\" in an attribute value", "<ProxifierProfile version=\"1<2\">",
       "ppx: the file is not valid XML (line 1: the character \"<\" is not allowed here)"},
      {"raw control character", "<ProxifierProfile>\n<RuleList><Rule><Name>a\x01</Name>",
       "ppx: the file is not valid XML (line 2: the character U+0001, which XML does not "
       "allow)"},
      {"control character by reference", "<ProxifierProfile>\n<Junk>&#x1;</Junk>",
       "ppx: the file is not valid XML (line 2: the character reference &#x1; names a character "
       "XML does not allow)"},
      {"attribute given twice", "<ProxifierProfile version=\"1\" version=\"2\"/>",
       "ppx: the file is not valid XML (line 1: the attribute version appears twice)"},
      {"a second root element", "<ProxifierProfile/>\n<ProxifierProfile/>",
       "ppx: the file is not valid XML (line 2: content after the end of the root element)"},
      {"a comment cut short after the root", "<ProxifierProfile/>\n<!-- c",
       "ppx: the file is not valid XML (line 2: the file ends inside unfinished markup)"},
      {"not UTF-8 though declared so",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ProxifierProfile><ProxyList>\n"
       "<Proxy id=\"1\" type=\"HTTP\"><Label>caf\xE9</Label>",
       "ppx: the file is not valid XML (line 3: bytes that are not UTF-8)"},
      {"document type", "<!DOCTYPE x [<!ENTITY a \"b\">]>\n<ProxifierProfile/>",
       "ppx: the file is not valid XML (line 1: a document type declaration is not allowed)"},
      {"wrong root before a syntax error", "<Profile><a></b>",
       "ppx: not a Proxifier profile (expected element <ProxifierProfile>, found <Profile>)"},
      {"over 20 MiB", std::string(kMaxFileSize + 1, ' '), "the file is larger than 20 MB"},
  };
  // ImportPPX takes no platform argument, which is enough here because every row fails before any
  // platform-dependent conversion.
  for (const auto& c : cases) {
    auto r = ImportPPX(c.data);
    // A result is required to be an error; the message comparison after it makes the row fail on
    // any change of wording.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

// The loop runs kMaxPPXProxies + 1 times (i goes from 0 through the bound inclusive), one element
// past the limit. The elements are empty, so the limit applies to <Proxy> elements read, not to
// valid proxies.
TEST(PPXImport, MoreProxiesThanTheBoundEndTheImport) {
  std::string data = "<ProxifierProfile version=\"102\"><ProxyList>";
  for (size_t i = 0; i <= kMaxPPXProxies; ++i) data += "<Proxy/>";
  data += "</ProxyList></ProxifierProfile>";
  auto r = ImportPPX(data);
  ASSERT_FALSE(r);
  // The number in the message has to follow kMaxPPXProxies; this check ties the two together.
  EXPECT_EQ(r.error().message(), "ppx: the file holds more than 100000 proxies");
}

// A profile around the given pieces.
std::string ppxDoc(std::string_view inner, std::string_view rootAttrs = "version=\"102\"") {
  // The default attributes carry version 102, so rows that build on this helper get no
  // missing-version warning. A row that passes rootAttrs replaces the whole text and has to repeat
  // the version itself.
  return fmt::format("<?xml version=\"1.0\"?>\n<ProxifierProfile {}>{}</ProxifierProfile>",
                     rootAttrs, inner);
}

std::string proxyXML(std::string_view id, std::string_view type, std::string_view address,
                     std::string_view port = "1080", std::string_view more = "") {
  // The arguments are inserted without escaping, so a row can put raw markup into `more` or into
  // the address.
  return fmt::format("<Proxy id=\"{}\" type=\"{}\"><Address>{}</Address><Port>{}</Port>{}</Proxy>",
                     id, type, address, port, more);
}

bool hasWarning(const ImportResult& r, std::string_view w) {
  // The warning has to match in full; a warning that only contains w does not count.
  return std::find(r.warnings.begin(), r.warnings.end(), w) != r.warnings.end();
}

std::string warningsText(const ImportResult& r) {
  // Builds the failure report: each warning on its own indented line after "got:".
  std::string out;
  for (const auto& w : r.warnings) out += "\n  " + w;
  return out;
}

// One row of ConversionRules. The listed warnings must all appear, and other warnings are allowed
// as well; a null check skips the extra assertions.
struct ppxCase {
  const char* what;
  std::string data;
  std::vector<std::string> warnings;  // each must be among the import's warnings
  std::function<void(const ImportResult&)> check;
  // Each entry is a substring, and no warning of the import may contain it; the rows use this to
  // prove that a case stays silent.
  std::vector<std::string> absent = {};  // texts no warning may contain
};

// at() throws on an index past the end, which gtest reports as an exception in the test rather
// than a read out of bounds.
const model::Proxy& proxyAt(const ImportResult& r, size_t i) { return (*r.profile.Proxies).at(i); }
const model::Group& groupAt(const ImportResult& r, size_t i) { return (*r.profile.Groups).at(i); }
const model::Rule& ruleAt(const ImportResult& r, size_t i) { return (*r.profile.Rules).at(i); }

TEST(PPXImport, ConversionRules) {
  // A one-proxy list with id "1", for rows whose rules or chains need an existing proxy to refer
  // to.
  const std::string list = "<ProxyList>" + proxyXML("1", "SOCKS5", "192.0.2.1") + "</ProxyList>";
  // defaultRule.substr(10) drops the leading "<RuleList>" (10 characters), so a row can open its
  // own RuleList, add rules, and end with this Default rule and the closing tag.
  const std::string defaultRule =
      "<RuleList><Rule enabled=\"true\"><Name>Default</Name><Action type=\"Direct\"/></Rule>"
      "</RuleList>";
  const ppxCase cases[] = {
      {"lower-case socks4 with a user",
       ppxDoc("<Options><Encryption mode=\"disabled\"/></Options><ProxyList>" +
              proxyXML("1", "socks4", "192.0.2.1", "1080",
                       "<Authentication enabled=\"true\"><Username>u</Username><Password>p"
                       "</Password></Authentication>") +
              "</ProxyList>"),
       {},
       [](const ImportResult& r) {
         // A lower-case "socks4" type is accepted. The username moves into UserID with SOCKS4A
         // set, and Username and Password stay empty even though encryption is disabled.
         const model::Proxy& p = proxyAt(r, 0);
         EXPECT_EQ(p.Type, "socks4");
         EXPECT_TRUE(p.SOCKS4A);
         EXPECT_EQ(p.UserID, "u");
         EXPECT_EQ(p.Username, "");
         EXPECT_EQ(p.Password, "");
       }},
      {"bracketed address, blank inside, port 0",
       ppxDoc("<ProxyList>" + proxyXML("1", "SOCKS5", " [2001:db8::1] ") +
              proxyXML("2", "SOCKS5", "a b") + proxyXML("3", "SOCKS5", "h", "0") + "</ProxyList>"),
       {"proxy \"2\": invalid address \"a b\"; the proxy was skipped",
        "proxy \"3\": invalid port \"0\"; the proxy was skipped"},
       [](const ImportResult& r) {
         // Proxies 2 and 3 are skipped, and the address of proxy 1 loses its surrounding blanks
         // and its brackets.
         ASSERT_EQ(r.profile.Proxies->size(), 1u);
         EXPECT_EQ(proxyAt(r, 0).Host, "2001:db8::1");
       }},
      {"password without an Encryption element",
       ppxDoc("<ProxyList>" +
              proxyXML("1", "HTTP", "h", "80",
                       "<Authentication><Username>u</Username><Password>x</Password>"
                       "</Authentication>") +
              "</ProxyList>"),
       {"proxy \"1\" (h:80): the password is encrypted by Proxifier (encryption mode \"unknown\") "
        "and was not imported; re-enter the password, or re-export from Proxifier with "
        "encryption disabled"},
       [](const ImportResult& r) {
         // With no Encryption element the mode counts as "unknown". The password is dropped with a
         // warning, and the username is kept.
         EXPECT_EQ(proxyAt(r, 0).Username, "u");
         EXPECT_EQ(proxyAt(r, 0).Password, "");
       }},
      {"password with encryption Disabled, blanks kept",
       ppxDoc("<Options><Encryption mode=\" Disabled \"/></Options><ProxyList>" +
              proxyXML("1", "HTTP", "h", "80",
                       "<Authentication><Username> u </Username><Password>  p w  </Password>"
                       "</Authentication>") +
              "</ProxyList>"),
       {},
       [](const ImportResult& r) {
         // The encryption mode " Disabled " still counts as disabled despite the blanks and
         // capitals. The username is trimmed, but the password keeps its blanks exactly.
         EXPECT_EQ(proxyAt(r, 0).Username, "u");
         EXPECT_EQ(proxyAt(r, 0).Password, "  p w  ");
       }},
      {"options 48 on Windows, 0 on Windows, x",
       ppxDoc("<ProxyList>" + proxyXML("1", "HTTP", "h", "80", "<Options>48</Options>") +
                  proxyXML("2", "HTTP", "h", "81", "<Options>0</Options>") +
                  proxyXML("3", "HTTP", "h", "82", "<Options>x</Options>") + "</ProxyList>",
              "version=\"102\" platform=\"Windows\""),
       {"proxy \"2\": Proxifier options 0 (0x0) are not documented; the value was kept in the "
        "proxy's notes and is written back on export to .ppx",
        "proxy \"3\": the options value \"x\" is not a number and was ignored"},
       [](const ImportResult& r) {
         // On Windows, 48 leaves no note; 0 is kept in the notes in the quoted form; a non-number
         // is ignored and leaves no note.
         EXPECT_EQ(proxyAt(r, 0).Notes, "");
         EXPECT_EQ(proxyAt(r, 1).Notes, "Proxifier proxy options bitmask: 0.");
         EXPECT_EQ(proxyAt(r, 2).Notes, "");
       }},
      {"options 0 on macOS",
       ppxDoc("<ProxyList>" + proxyXML("1", "HTTP", "h", "80", "<Options>0</Options>") +
                  "</ProxyList>",
              "version=\"102\" platform=\"macosx\""),
       {},
       [](const ImportResult& r) { EXPECT_EQ(proxyAt(r, 0).Notes, ""); },
       {"options"}},
      {"two proxies with the id 100",
       ppxDoc("<ProxyList>" + proxyXML("100", "HTTP", "a", "80") +
              proxyXML("100", "HTTP", "b", "80") +
              "</ProxyList><RuleList><Rule><Name>Default</Name><Action type=\"Proxy\">100"
              "</Action></Rule></RuleList>"),
       {"duplicate id \"100\" (proxy b:80): it was given id p1; rules and chains that use 100 "
        "refer to the first definition"},
       [](const ImportResult& r) {
         // The second proxy with id 100 becomes p1. The rule keeps the ref "100" and so points at
         // the first definition.
         EXPECT_EQ(proxyAt(r, 0).ID, "100");
         EXPECT_EQ(proxyAt(r, 1).ID, "p1");
         EXPECT_EQ(ruleAt(r, 0).Action.Ref, "100");
       }},
      {"chain ids and members",
       ppxDoc(list + "<ChainList><Chain id=\"1\" type=\"simple\"><Name>A</Name><Proxy>1</Proxy>"
                     "<Proxy>7</Proxy><Proxy enabled=\"false\">9</Proxy></Chain>"
                     "<Chain id=\"s\" type=\"simple\"><Name>S</Name><Proxy>s</Proxy></Chain>"
                     "<Chain id=\"7\" type=\"simple\"><Name>B</Name><Proxy>1</Proxy></Chain>"
                     "</ChainList>"),
       {"duplicate id \"1\" (chain \"A\"): it was given id g1; rules that use 1 refer to the "
        "first definition",
        "chain \"S\" contains itself; that entry was removed",
        "chain \"S\" is empty (Proxifier connects directly through an empty chain)",
        "chain \"A\" refers to proxy id \"9\", which does not exist; the entry was removed"},
       [](const ImportResult& r) {
         // Chain "A" clashes with proxy id "1" and becomes g1, so proxies and chains share one id
         // space. Its member "7" names chain B, defined later, and is kept. Member 9 is disabled
         // and does not exist, so it is removed, which leaves two members.
         const model::Group& a = groupAt(r, 0);
         EXPECT_EQ(a.ID, "g1");
         ASSERT_EQ(a.Members->size(), 2u);
         EXPECT_EQ((*a.Members)[0].Ref, "1");
         EXPECT_EQ((*a.Members)[1].Ref, "7");  // a chain defined after it
       }},
      {"chain types",
       ppxDoc(list +
              "<ChainList><Chain id=\"a\" type=\"ReDundancy\"><Name>R</Name><Proxy>1</Proxy>"
              "</Chain><Chain id=\"b\" type=\"load-balancing\"><Name>L</Name><Proxy>1</Proxy>"
              "</Chain><Chain id=\"c\" type=\"\"><Name>E</Name><Proxy>1</Proxy></Chain>"
              "</ChainList>"),
       {"chain \"E\" has an unknown type \"\"; it was imported as a simple chain"},
       [](const ImportResult& r) {
         // The chain type is matched without regard to case ("ReDundancy" gives failover).
         // "load-balancing" gives loadbalance with the random strategy, and an empty type falls
         // back to a plain chain with a warning.
         EXPECT_EQ(groupAt(r, 0).Type, "failover");
         EXPECT_EQ(groupAt(r, 1).Type, "loadbalance");
         EXPECT_EQ(groupAt(r, 1).Strategy, "random");
         EXPECT_EQ(groupAt(r, 2).Type, "chain");
       }},
      {"HTTP proxy before the last member of a simple chain",
       ppxDoc("<ProxyList>" + proxyXML("h", "HTTP", "a", "80") + proxyXML("s", "SOCKS5", "b") +
              "</ProxyList><ChainList>"
              "<Chain id=\"c1\" type=\"simple\"><Name>HS</Name><Proxy>h</Proxy><Proxy>s</Proxy>"
              "</Chain>"
              "<Chain id=\"c2\" type=\"simple\"><Name>SH</Name><Proxy>s</Proxy><Proxy>h</Proxy>"
              "</Chain>"
              "<Chain id=\"c3\" type=\"simple\"><Name>HD</Name><Proxy>h</Proxy>"
              "<Proxy enabled=\"false\">s</Proxy></Chain></ChainList>"),
       {"chain \"HS\": the HTTP proxy \"h\" must be the last one in the chain"},
       nullptr,
       {"\"SH\": the HTTP", "\"HD\": the HTTP"}},
      {"no rules at all",
       ppxDoc(list),
       {},
       [](const ImportResult& r) {
         // Without a RuleList an enabled Default rule that connects directly is added. The absent
         // entry "Default" shows that this addition is silent.
         ASSERT_EQ(r.profile.Rules->size(), 1u);
         EXPECT_EQ(ruleAt(r, 0).Name, "Default");
         EXPECT_TRUE(ruleAt(r, 0).Enabled);
         EXPECT_TRUE(ruleAt(r, 0).Default);
         EXPECT_EQ(ruleAt(r, 0).Action.Type, "direct");
       },
       {"Default"}},
      {"last rule with a target host",
       ppxDoc("<RuleList><Rule><Name>T</Name><Targets>a.example</Targets>"
              "<Action type=\"Block\"/></Rule></RuleList>"),
       {"the last rule is not a Default rule (one with only a name and an action); a Default "
        "rule that connects directly was added"},
       [](const ImportResult& r) {
         // A last rule with a target is kept as it is, and a Default rule is appended after it,
         // which makes two rules.
         ASSERT_EQ(r.profile.Rules->size(), 2u);
         EXPECT_EQ(ruleAt(r, 0).Hosts, "a.example");
         EXPECT_TRUE(ruleAt(r, 1).Default);
       }},
      {"disabled last rule without conditions or name",
       ppxDoc("<RuleList><Rule enabled=\"false\"><Action type=\"Direct\"/></Rule></RuleList>"),
       {"the Default rule was marked disabled; the Default rule always applies"},
       [](const ImportResult& r) {
         // A disabled last rule with neither conditions nor a name becomes the Default rule, named
         // "Default" and enabled. The absent entry shows that no "has no name" warning is given
         // for it.
         ASSERT_EQ(r.profile.Rules->size(), 1u);
         EXPECT_EQ(ruleAt(r, 0).Name, "Default");
         EXPECT_TRUE(ruleAt(r, 0).Enabled);
       },
       {"has no name"}},
      {"an application entry that is refused",
       ppxDoc("<RuleList><Rule><Name>P</Name><Applications>pid=abc</Applications>"
              "<Action type=\"Direct\"/></Rule>" +
              defaultRule.substr(10)),
       {"rule \"P\" applications: \"pid=abc\" is not a process id; the entry was skipped",
        "rule \"P\" was disabled: none of its applications could be read"},
       [](const ImportResult& r) {
         // The rule loses its only application entry, so it is disabled, is not made a Default
         // rule, and gets the reason in its notes. The absent entry shows that losing the
         // condition does not trigger the "matches everything" warning.
         ASSERT_EQ(r.profile.Rules->size(), 2u);
         EXPECT_FALSE(ruleAt(r, 0).Enabled);
         EXPECT_FALSE(ruleAt(r, 0).Default);
         EXPECT_EQ(ruleAt(r, 0).Notes,
                   "Imported disabled: its applications could not be read "
                   "(pid=abc).");
       },
       {"matches everything"}},
      {"two program names on two lines",
       ppxDoc("<RuleList><Rule><Name>P</Name><Applications>my app.exe\nother.exe</Applications>"
              "<Action type=\"Direct\"/></Rule>" +
              defaultRule.substr(10)),
       {"rule \"P\" applications: \"my app.exe\" and \"other.exe\" are separated by a line break "
        "or blank instead of ';'; they were read as two entries"},
       [](const ImportResult& r) { EXPECT_EQ(ruleAt(r, 0).Apps, "\"my app.exe\"; other.exe"); }},
      {"rule before the last that matches everything, and rule actions",
       ppxDoc(list + "<RuleList><Rule><Name>All</Name><Action type=\"Direct\"/></Rule>"
                     "<Rule><Name>U</Name><Targets>a.example</Targets><Action type=\"Chain\">x"
                     "</Action></Rule>"
                     "<Rule><Targets>b.example</Targets><Action type=\"Bounce\"/></Rule>"
                     "<Rule><Targets>c.example</Targets><Action type=\"Proxy\">1</Action></Rule>"
                     "<Rule><Name>Default</Name></Rule></RuleList>"),
       {"rule \"All\" has no applications, hosts or ports, so it matches everything and the "
        "rules after it never apply",
        "rule 3 has no name; it was named \"Rule 3\"",
        "rule \"U\" refers to chain id \"x\", which does not exist; the rule was disabled and set "
        "to Block",
        "rule \"Rule 3\" has an unknown action type \"Bounce\"; the rule was disabled and set to "
        "Block",
        "the Default rule has no action; it connects directly"},
       [](const ImportResult& r) {
         // The list, four rules and the Default make five rules. The Proxy action keeps ref "1".
         // The Default rule has no Action element and ends up direct. The unnamed third rule is
         // named by its 1-based position.
         ASSERT_EQ(r.profile.Rules->size(), 5u);
         EXPECT_EQ(ruleAt(r, 3).Action.Ref, "1");
         EXPECT_EQ(ruleAt(r, 4).Action.Type, "direct");
       }},
      {"Windows profile with 3 application entries on macOS",
       ppxDoc("<RuleList><Rule><Name>P</Name><Applications>a.exe; b.exe</Applications>"
              "<Action type=\"Direct\"/></Rule><Rule><Name>Q</Name><Applications>c.exe"
              "</Applications><Action type=\"Direct\"/></Rule>" +
                  defaultRule.substr(10),
              "version=\"102\" platform=\"Windows\""),
       {"this profile was written by Proxifier for Windows: its 3 application entries use "
        "Windows program names and may need the names used on macOS"},
       nullptr},
      {"the same marked macosx",
       ppxDoc("<RuleList><Rule><Name>P</Name><Applications>a.exe; b.exe</Applications>"
              "<Action type=\"Direct\"/></Rule>" +
                  defaultRule.substr(10),
              "version=\"102\" platform=\"macosx\""),
       {},
       nullptr,
       {"written by Proxifier"}},
      {"the same without a platform",
       ppxDoc("<RuleList><Rule><Name>P</Name><Applications>a.exe</Applications>"
              "<Action type=\"Direct\"/></Rule>" +
              defaultRule.substr(10)),
       {},
       nullptr,
       {"written by Proxifier"}},
      {"versions, repeated Options, unknown elements and DNS settings",
       ppxDoc("<Options><Resolve><AutoModeDetection enabled=\"true\"/><Extra/></Resolve>"
              "<Encryption mode=\"disabled\"/></Options>"
              "<Options><Resolve><ExclusionList OnlyFromListMode=\"true\" ExcludeLocalhost=\"1\" "
              "Bogus=\"x\">a.example</ExclusionList><DnsUdpMode> 0 </DnsUdpMode></Resolve>"
              "<ProcessOtherUsers enabled=\"yes\"/></Options><Junk/>",
              "version=\"103\""),
       {"the profile has version \"103\" (expected 101 or 102); it was imported anyway",
        "unknown element <Junk> in <ProxifierProfile> was ignored",
        "the profile has 2 <Options> elements; they were combined",
        "unknown element <Extra> in <Resolve> was ignored",
        "unknown attribute Bogus of <ExclusionList> was ignored",
        "the name resolution list is an inclusion list (\"resolve ONLY the following\"), so its "
        "\"exclude localhost / computer name / simple names / *.local\" settings were not "
        "applied"},
       [](const ImportResult& r) {
         // AutoModeDetection gives DNS mode "auto". The two Options elements are merged, so
         // settings from both apply. OnlyFromListMode sets OnlyListed, and "yes" counts as true
         // for ProcessOtherUsers. The absent entry "DnsUdpMode" shows that this element is known
         // and raises no warning.
         EXPECT_EQ(r.profile.DNS.Mode, "auto");
         EXPECT_TRUE(r.profile.DNS.OnlyListed);
         EXPECT_EQ(r.profile.DNS.List, "a.example");
         EXPECT_TRUE(r.profile.Options.OtherUsers);
       },
       {"DnsUdpMode"}},
      {"no version, text in pieces, CDATA kept",
       "<ProxifierProfile><ProxyList><Proxy id=\"1\" type=\"SOCKS5\"><Address>192.0.<!-- c -->"
       "2.1</Address><Port><![CDATA[10]]>80</Port><Label>a&amp;b</Label></Proxy></ProxyList>"
       "</ProxifierProfile>",
       {"the profile has no version attribute; it was read as version 102"},
       [](const ImportResult& r) {
         // The address text on both sides of the comment is joined. The CDATA "10" and the text
         // "80" join into port 1080, and &amp; is decoded in the label.
         EXPECT_EQ(proxyAt(r, 0).Host, "192.0.2.1");
         EXPECT_EQ(proxyAt(r, 0).Port, 1080);
         EXPECT_EQ(proxyAt(r, 0).Label, "a&b");
       }},
  };
  // Every row is imported for "darwin", so the rows about Windows program names see a platform
  // that differs from the profile's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = importPPXOn(c.data, "darwin");
    ASSERT_TRUE(r) << r.error().message();
    for (const std::string& w : c.warnings) {
      EXPECT_TRUE(hasWarning(*r, w)) << "missing: " << w << "\ngot:" << warningsText(*r);
    }
    for (const std::string& a : c.absent) {
      // A substring check: any warning that contains an absent text fails, and the failure message
      // prints that warning.
      for (const std::string& w : r->warnings) EXPECT_EQ(w.find(a), std::string::npos) << w;
    }
    // The check runs after the warning checks, so a failing check function still leaves the
    // warning failures reported.
    if (c.check) c.check(*r);
  }
}

TEST(PPXImport, ThroughImportAndOnTheHostPlatform) {
  // Import is given a file name: the profile takes its name from the name without the extension,
  // and every proxy's Imported field records the full file name.
  auto r = Import(ppxTestdata("ppx/windows-tabs.ppx"), "office.ppx");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "ppx");
  EXPECT_EQ(r->profile.Name, "office");
  EXPECT_EQ((*r->profile.Proxies)[0].Imported, "office.ppx");
  // The platform name is trimmed and compared without regard to case; a platform that is not known
  // maps to "".
  EXPECT_EQ(ppxPlatformOS(" MacOS "), "darwin");
  EXPECT_EQ(ppxPlatformOS("WINDOWS"), "windows");
  EXPECT_EQ(ppxPlatformOS("linux"), "");
}

}  // namespace
}  // namespace orvo::proxy::importer
