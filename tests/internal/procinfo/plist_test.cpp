/*
 * Tests plistStrings, which reads an XML or binary property list into a map of the string entries
 * of its top-level dictionary, and bplistStrings, its binary reader. Files from testdata check
 * that both forms read alike. bplistOf builds binary lists byte by byte so that each trailer
 * field, offset, reference and count marker can be bent into a refusal. Every refusal's message
 * starts with kMalformed and matches errMalformedPlist, and the XML cases show which damage is
 * tolerated and what ends the read.
 */
#include "internal/procinfo/plist.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/source_tree.hpp"

namespace orvo::internal::procinfo {
namespace {

// Reads a file from the source tree's testdata directory as raw bytes. A missing file throws, so
// the test fails instead of parsing an empty string.
std::string testdata(const std::string& name) {
  auto path = orvo::testing::sourceDir() / "tests/internal/procinfo/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test file " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every malformed-list message begins with this prefix; the cases below hold only the text after
// it.
constexpr std::string_view kMalformed = "procinfo: malformed property list: ";

// --- Lists written by Python's plistlib (testdata/make_plists.py) ---

TEST(PlistTest, RealisticListReadsTheSameAsXMLAndAsBinary) {
  // The same list in both forms must give equal maps, which ties the XML reader to the binary one.
  auto xml = plistStrings(testdata("realistic.plist"));
  auto bin = plistStrings(testdata("realistic.bplist"));
  ASSERT_TRUE(xml) << xml.error().message();
  ASSERT_TRUE(bin) << bin.error().message();
  EXPECT_EQ(*xml, *bin);
  EXPECT_EQ(xml->at("CFBundleIdentifier"), "com.example.mail");
  // Entities of the XML form and non-ASCII text (UTF-16 in the binary form) come out alike.
  EXPECT_EQ(xml->at("NSHumanReadableCopyright"),
            "Copyright \u00a9 2024 Example & Co. <mail@example.com>");
  // Only the top level's texts: not the booleans, numbers, arrays or nested dictionaries.
  EXPECT_EQ(xml->size(), 15u);
  EXPECT_FALSE(xml->contains("CFBundleURLName"));
  EXPECT_FALSE(xml->contains("CFBundleSupportedPlatforms"));
  EXPECT_FALSE(xml->contains("LSRequiresNativeExecution"));
}

TEST(PlistTest, BinaryListsOfEveryWidth) {
  struct Case {
    const char* file;
    std::string id;
    size_t strings;
  };
  const Case cases[] = {
      {"utf16.bplist", "com.example.\u00e9t\u00e9\U0001F600", 1},  // a surrogate pair
      {"manykeys.bplist", "com.example.manykeys", 21},             // the count after the marker
      {"manyobjects.bplist", "com.example.manyobjects", 151},      // two-byte references
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = plistStrings(testdata(c.file));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->at("CFBundleIdentifier"), c.id);
    EXPECT_EQ(m->size(), c.strings);
  }
  // With 151 string entries, the list holds more than 256 objects, so references take two bytes;
  // the entry K149 checks that such references still find the right key and value.
  auto many = plistStrings(testdata("manyobjects.bplist"));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->at("K149"), "v149");
}

// --- Binary lists built byte by byte ---

struct trailer {
  // Bytes per offset-table entry, written at trailer byte 6; widths 0 and 9 are refused.
  uint8_t offsetWidth = 1;
  // Bytes per object reference inside a dictionary, written at trailer byte 7; widths 0 and 9 are
  // refused.
  uint8_t refWidth = 1;
  std::optional<uint64_t> objects;  // as many as were given when not set
  uint64_t top = 0;
  uint64_t offsetTable = 0;  // 0: where it lands
  int64_t tableSlack = 0;    // entries left out of the offset table
};

// Appends v big-endian in width bytes; bytes beyond the eighth are zero, and bits above width
// bytes are dropped. For example, putBE(out, 0x1234, 2) appends 0x12 0x34.
void putBE(std::string& out, uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(i >= 8 ? 0 : static_cast<char>(v >> (8 * i)));
}

// "bplist00", the objects, their offset table (or the offsets given) and the trailer.
std::string bplistOf(const std::vector<std::string>& objects, trailer t = {},
                     std::vector<uint64_t> offsets = {}) {
  // Traced for kOneEntry: the header fills bytes 0 to 7, the dictionary sits at 8, "ab" at 11 and
  // "cd" at 14, the offset table at 17 to 19 and the 32-byte trailer at 20, for 52 bytes in all.
  std::string out = "bplist00";
  std::vector<uint64_t> at;
  for (const std::string& o : objects) {
    at.push_back(out.size());
    out += o;
  }
  if (offsets.empty()) offsets = at;
  const uint64_t table = out.size();
  // tableSlack drops that many entries from the table's end, while the trailer still states the
  // full count.
  for (size_t i = 0; i + t.tableSlack < offsets.size(); ++i) putBE(out, offsets[i], t.offsetWidth);
  out.append(6, '\0');
  out.push_back(static_cast<char>(t.offsetWidth));
  out.push_back(static_cast<char>(t.refWidth));
  putBE(out, t.objects.value_or(objects.size()), 8);
  putBE(out, t.top, 8);
  putBE(out, t.offsetTable != 0 ? t.offsetTable : table, 8);
  return out;
}

std::string bytesOf(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

// { "ab": "cd" }: a dictionary, its key and its value.
const std::vector<std::string> kOneEntry = {bytesOf({0xD1, 1, 2}),
                                            "\x52"
                                            "ab",
                                            "\x52"
                                            "cd"};

// 0xD1 is a dictionary of one entry, followed by the references of its key (object 1) and of its
// value (object 2); 0x52 is an ASCII string of two bytes.
TEST(PlistTest, BinaryBuilderMakesAReadableList) {
  auto m = bplistStrings(bplistOf(kOneEntry));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (plistMap{{"ab", "cd"}}));
  // A key that is no string skips its entry; a value that is no string is not kept.
  auto skipped = bplistStrings(bplistOf({bytesOf({0xD2, 1, 2, 3, 4}), bytesOf({0x10, 7}),
                                         "\x51"
                                         "k",
                                         "\x51"
                                         "v",
                                         bytesOf({0x09})}));
  // 0xD2 lists both keys, objects 1 and 2, then both values, 3 and 4. The first pair has the
  // integer 0x10 7 as its key, and the second has the value 0x09, which is no string, so neither
  // entry is kept.
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_TRUE(skipped->empty());
  // UTF-16: an unpaired surrogate becomes U+FFFD.
  auto utf16 = bplistStrings(bplistOf({bytesOf({0xD1, 1, 2}),
                                       "\x51"
                                       "k",
                                       bytesOf({0x62, 0xD8, 0x3D, 0x00, 0x41})}));
  // 0x62 is a UTF-16 string of two units: 0xD83D, a high surrogate with no low one after it, then
  // 0x0041.
  ASSERT_TRUE(utf16) << utf16.error().message();
  EXPECT_EQ(utf16->at("k"), "\uFFFDA");
}

// Entries that all share one long string: each decodes it again, so a few KiB of list
// would make gigabytes of text from a list of a few MiB. They stop at a bound.
TEST(PlistTest, SharedStringsAreBounded) {
  // Builds a dictionary with a two-byte count (0xDF then 0x11) whose keys and values all reference
  // object 1, a 1000-byte ASCII string whose length follows 0x5F 0x11. The map ends with one
  // entry, yet every key and value is decoded. Offsets are four bytes wide because the large
  // dictionary pushes the string past offset 255.
  auto sharing = [](size_t entries) {
    std::string dict = bytesOf({0xDF, 0x11});
    putBE(dict, entries, 2);
    dict.append(2 * entries, '\x01');
    std::string text = bytesOf({0x5F, 0x11});
    putBE(text, 1000, 2);
    text.append(1000, 'x');
    trailer t;
    t.offsetWidth = 4;
    return bplistOf({dict, text}, t);
  };
  auto few = bplistStrings(sharing(30));  // 60,000 bytes decoded
  ASSERT_TRUE(few) << few.error().message();
  EXPECT_EQ(few->size(), 1u);
  // Traced: 40 entries make a list of 1,136 bytes and 80,000 decoded bytes, which is over the
  // bound of 65536.
  auto many = bplistStrings(sharing(40));  // 80,000
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), std::string(kMalformed) + "strings exceed 65536 bytes");
  // A larger list has room in proportion to its size.
  const std::string large = sharing(5000);  // 10,000,000 bytes from 11,000
  auto big = bplistStrings(large);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), std::string(kMalformed) + "strings exceed " +
                                       std::to_string(8 * large.size()) + " bytes");
}

TEST(PlistTest, TextFullOfAmpersandsStaysLinear) {
  // A mebibyte of ampersands, none of them starting an entity, comes back unchanged. At this size,
  // a reader that rescanned the rest of the text at each ampersand would take quadratic time.
  std::string text(1 << 20, '&');
  auto m = plistStrings("<dict><key>k</key><string>" + text + "</string></dict>");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->at("k"), text);
}

TEST(PlistTest, BinaryRefusals) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const std::string ok = bplistOf(kOneEntry);
  // Rebuilds the one-entry list with a single trailer field changed by edit.
  auto trailerWith = [&](auto edit) {
    trailer t;
    edit(t);
    return bplistOf(kOneEntry, t);
  };
  // Positions follow kOneEntry's layout: 39 bytes cannot hold an 8-byte header and a 32-byte
  // trailer. A table at 7 lies in the header, and one at 30 lies in the trailer, which starts at
  // 20. Top 3 is past the three objects, and four objects need a table reaching byte 21.
  const Case cases[] = {
      {"39 bytes", "bplist00" + std::string(31, '\0'), "not a bplist00 file"},
      {"bplist01", "bplist01" + ok.substr(8), "not a bplist00 file"},
      {"offset width 0", trailerWith([](trailer& t) { t.offsetWidth = 0; }), "bad bplist trailer"},
      {"offset width 9", trailerWith([](trailer& t) { t.offsetWidth = 9; }), "bad bplist trailer"},
      {"reference width 0", trailerWith([](trailer& t) { t.refWidth = 0; }), "bad bplist trailer"},
      {"reference width 9", trailerWith([](trailer& t) { t.refWidth = 9; }), "bad bplist trailer"},
      {"no objects", trailerWith([](trailer& t) {
         t.objects = 0;
         t.tableSlack = 3;
       }),
       "bad bplist trailer"},
      {"top beyond the objects", trailerWith([](trailer& t) { t.top = 3; }), "bad bplist trailer"},
      {"table before the objects", trailerWith([](trailer& t) { t.offsetTable = 7; }),
       "bad bplist trailer"},
      {"table in the trailer", trailerWith([](trailer& t) { t.offsetTable = 30; }),
       "bad bplist trailer"},
      {"table too short", trailerWith([](trailer& t) { t.objects = 4; }), "bad bplist trailer"},
      {"object count that overflows a product", trailerWith([](trailer& t) {
         // The count times the offset width of 8 overflows 64 bits, which must be refused rather
         // than wrapped around to a small table size.
         t.objects = ~uint64_t{0};
         t.offsetWidth = 8;
       }),
       "bad bplist trailer"},
      {"table position that overflows a sum",
       trailerWith([](trailer& t) { t.offsetTable = ~uint64_t{0} - 8; }), "bad bplist trailer"},
      {"array at the top",
       bplistOf({bytesOf({0xA1, 1}),
                 "\x51"
                 "a"}),
       "top-level object is not a dict (marker 0xa1)"},
      {"empty array at the top", bplistOf({bytesOf({0xA0})}),
       "top-level object is not a dict (marker 0xa0)"},
      {"dict over the area",
       bplistOf({bytesOf({0xD5, 1, 2}),
                 "\x51"
                 "a",
                 "\x51"
                 "b"}),
       "dict overruns the object area"},
      {"key reference out of range",
       bplistOf({bytesOf({0xD1, 9, 2}),
                 "\x51"
                 "a",
                 "\x51"
                 "b"}),
       "object reference 9 out of range"},
      {"offset in the header", bplistOf(kOneEntry, {}, {8, 3, 14}), "object offset 3 out of range"},
      {"offset in the offset table", bplistOf(kOneEntry, {}, {8, 17, 14}),
       "object offset 17 out of range"},
      {"top offset beyond the data", bplistOf(kOneEntry, {}, {200, 11, 14}),
       "object offset 200 out of range"},
      {"count after the area", bplistOf({bytesOf({0xD1, 1, 1}), bytesOf({0x5F})}),
       "truncated count"},
      {"count integer after the area", bplistOf({bytesOf({0xD1, 1, 1}), bytesOf({0x5F, 0x11, 0})}),
       "truncated count"},
      {"count of no integer", bplistOf({bytesOf({0xDF, 0x21, 1, 1})}), "bad count marker 0x21"},
      {"count of 16 bytes", bplistOf({bytesOf({0xDF, 0x14, 1, 1})}), "bad count marker 0x14"},
      {"huge count",
       bplistOf({bytesOf({0xDF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
       "dict overruns the object area"},
      {"ASCII string over the end",
       bplistOf({bytesOf({0xD1, 1, 1}),
                 "\x53"
                 "ab"}),
       "string overruns the object area"},
      {"long ASCII string over the end",
       bplistOf({bytesOf({0xD1, 1, 1}),
                 bytesOf({0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})}),
       "string overruns the object area"},
      {"UTF-16 string over the end", bplistOf({bytesOf({0xD1, 1, 1}), bytesOf({0x62, 0, 'a', 0})}),
       "string overruns the object area"},
      {"UTF-16 length that doubles past 64 bits",
       bplistOf({bytesOf({0xD1, 1, 1}), bytesOf({0x6F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 'a'})}),
       "string overruns the object area"},
  };
  // Binary refusals carry the shared prefix and are recognised by base::is as errMalformedPlist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = plistStrings(c.data);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), std::string(kMalformed) + c.want);
    EXPECT_TRUE(base::is(m.error(), errMalformedPlist()));
  }
}

// --- XML ---

TEST(PlistTest, XMLCases) {
  // An empty err means the list must read and equal want; otherwise it must fail with that
  // message.
  struct Case {
    const char* name;
    std::string xml;
    plistMap want;
    std::string err;  // the text after "procinfo: malformed property list: "
  };
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  // The top element must be a dict inside at most one plist. A value that is no string is skipped
  // with all it contains, and a repeated key keeps its last value. Unknown entities stay as
  // written, while numeric ones decode, and keys and texts are not trimmed. An element inside a
  // text is dropped with its content, a mismatched end tag ends the value, and nothing after the
  // dict is read.
  const Case cases[] = {
      {"a dictionary alone", "<dict><key>a</key><string>b</string></dict>", {{"a", "b"}}, ""},
      {"an array root",
       "<plist><array><string>a</string></array></plist>",
       {},
       "top-level <array> is not a dict"},
      {"a key then an integer",
       "<dict><key>a</key><integer>1</integer><string>x</string></dict>",
       {},
       ""},
      {"a key then a dictionary",
       "<dict><key>a</key><dict><key>b</key><string>c</string></dict>"
       "<key>d</key><string>e</string></dict>",
       {{"d", "e"}},
       ""},
      {"a repeated key",
       "<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>",
       {{"a", "2"}},
       ""},
      {"entities",
       "<dict><key>k</key><string>a&amp;b &foo; &#x41;&#66;&lt;&gt;&quot;&apos;</string></dict>",
       {{"k", "a&b &foo; AB<>\"'"}},
       ""},
      {"CDATA and untrimmed text",
       "<dict><key> k </key><string> <![CDATA[<x>&amp;]]> </string></dict>",
       {{" k ", " <x>&amp; "}},
       ""},
      {"an element inside a text",
       "<dict><key>k</key><string>a<b>x</b>c</string></dict>",
       {{"k", "ac"}},
       ""},
      {"an empty key", "<dict><key/><string>v</string></dict>", {{"", "v"}}, ""},
      {"</plist> while the dictionary is open",
       "<plist><dict><key>a</key><string>b</string></plist>",
       {{"a", "b"}},
       ""},
      {"a mismatched end tag inside a text",
       "<dict><key>a</key><string>x<b>y</string>z<key>c</key><string>d</string></dict>",
       {{"a", "x"}, {"c", "d"}},
       ""},
      {"garbage after the dictionary",
       "<plist><dict><key>a</key><string>b</string></dict></plist><<< &&& </x> <unclosed",
       {{"a", "b"}},
       ""},
      {"declaration, DOCTYPE, comments and a namespace prefix",
       head + R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "x.dtd" [<!ENTITY e "<x>">]>)"
              R"(<!-- <dict> --><p:plist xmlns:p="urn:x" version='1.0'><p:dict>)"
              R"(<p:key>k</p:key><!-- > --><p:string>v</p:string></p:dict></p:plist>)",
       {{"k", "v"}},
       ""},
      {"PLIST in capitals", "<PLIST><dict></dict></PLIST>", {}, "top-level <PLIST> is not a dict"},
      {"a dictionary inside two plists",
       "<plist><plist><dict></dict></plist></plist>",
       {},
       "top-level <plist> is not a dict"},
      {"nothing", head + "\n", {}, "no top-level dict: EOF"},
      {"an end tag with nothing open",
       "<plist></dict>",
       {},
       "no top-level dict: unexpected end element </dict>"},
      {"data ending inside the dictionary",
       "<plist><dict><key>a</key><string>b",
       {},
       "unexpected EOF"},
      {"data ending inside a skipped element",
       "<dict><key>a</key><array><string>b</string>",
       {},
       "unexpected EOF"},
      {"data ending inside a tag", "<plist><dict", {}, "no top-level dict: unexpected EOF"},
      {"a bare <", "<plist>< dict>", {}, "no top-level dict: expected element name after <"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = plistStrings(c.xml);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(*m, c.want);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), std::string(kMalformed) + c.err);
      EXPECT_TRUE(base::is(m.error(), errMalformedPlist()));
    }
  }
}

// 200,000 nested arrays under key a form one skipped value; reading key b afterwards shows that
// the skip found the matching end.
TEST(PlistTest, DeepNestingIsSkippedWithoutRecursion) {
  std::string deep = "<dict><key>a</key>";
  for (int i = 0; i < 200000; ++i) deep += "<array>";
  for (int i = 0; i < 200000; ++i) deep += "</array>";
  deep += "<key>b</key><string>c</string></dict>";
  auto m = plistStrings(deep);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (plistMap{{"b", "c"}}));
}

TEST(PlistTest, ShortDataIsXML) {
  // "bplist" needs six bytes to count; shorter data is read as XML and has no dictionary.
  auto m = plistStrings("bplis");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), std::string(kMalformed) + "no top-level dict: EOF");
}

}  // namespace
}  // namespace orvo::internal::procinfo
