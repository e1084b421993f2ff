// The YAML writer: how each scalar is written (plain, or double-quoted with escapes), the block
// layout of mappings and lists, explicit keys, and the one failure, text that is not UTF-8.
#include "proxy/importer/yaml_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {
namespace {

// Texts a reader could take for something else, and texts that are plain as they are.
TEST(YAMLWriter, ScalarQuoting) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Text is quoted when a reader could take it for a boolean, null, number, date, time, merge key
  // or indicator, or when it has edge blanks, ': ' or ' #'. A '#' or ':' inside a word stays
  // plain, as do case mixes like tRUE and IPv6 text not starting with ':'.
  const Case cases[] = {
      {"yes", "\"yes\""},
      {"on", "\"on\""},
      {"Y", "\"Y\""},
      {"n", "\"n\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"-.inf", "\"-.inf\""},
      {".NaN", "\".NaN\""},
      {"", "\"\""},
      {"- a", "\"- a\""},
      {"#x", "\"#x\""},
      {"a: b", "\"a: b\""},
      {"a:", "\"a:\""},
      {"a #b", "\"a #b\""},
      {"a#b", "a#b"},
      {"a:b", "a:b"},
      {"1.2.3.4", "\"1.2.3.4\""},
      {"0777", "\"0777\""},
      {"0b101", "\"0b101\""},
      {"1_000", "\"1_000\""},
      {"12:30", "\"12:30\""},
      {"+12", "\"+12\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      {"2001:db8::1", "2001:db8::1"},
      {"::1", "\"::1\""},
      {"*", "\"*\""},
      {"&a", "\"&a\""},
      {"!x", "\"!x\""},
      {"[x]", "\"[x]\""},
      {"{x}", "\"{x}\""},
      {"'x'", "\"'x'\""},
      {"%x", "\"%x\""},
      {"@x", "\"@x\""},
      {"`x", "\"`x\""},
      {"|x", "\"|x\""},
      {">x", "\">x\""},
      {"?x", "\"?x\""},
      {",x", "\",x\""},
      {" x", "\" x\""},
      {"x ", "\"x \""},
      {"+.corp.example", "+.corp.example"},
      {".lan.example", ".lan.example"},
      {"IP-CIDR,10.0.0.0/8,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT"},
      {"Zürich 東京", "Zürich 東京"},
      {"say \"hi\" \\o/", "say \"hi\" \\o/"},
      {"a\nb\tc\r\x01\x7f", "\"a\\nb\\tc\\r\\x01\\x7F\""},
      {"q\"\\\n", "\"q\\\"\\\\\\n\""},
      {"x\xc2\x85y", "\"x\\x85y\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", "\"x\\Ly\\P\""},
      {"\xef\xbb\xbfx", "\"\\uFEFFx\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"x\xc2\x80\xc2\x9f", "\"x\\x80\\x9F\""},
      {"x\xef\xbf\xbe\xef\xbf\xbf", "\"x\\uFFFE\\uFFFF\""},
      {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},
      {"tRUE", "tRUE"},
      {"yess", "yess"},
      {"-", "\"-\""},
      {"-1", "\"-1\""},
      {"a-", "a-"},
      {"x#", "x#"},
  };
  // Control and C1 characters, the line and paragraph separators, a BOM, NUL and U+FFFE/U+FFFF
  // force double quotes and are written as short escapes. Other non-ASCII text stays plain.
  for (const Case& c : cases) {
    EXPECT_EQ(yamlScalar(c.text), c.written) << base::quote(c.text);
  }
  // Text that is not valid UTF-8 has no written form.
  EXPECT_EQ(yamlScalar("bad \xff"), std::nullopt);
}


yamlValue writerMap(std::vector<std::pair<std::string, yamlValue>> entries) {
  // Entries go in through put, so they keep the order given.
  yamlValue m;
  for (auto& [k, v] : entries) m.put(std::move(k), std::move(v));
  return m;
}

yamlValue writerList(std::vector<yamlValue> items) {
  // Starts an empty list whose items are then replaced wholesale.
  yamlValue l = yamlValue::list();
  l.items = std::move(items);
  return l;
}

std::string writerText(const yamlValue& root) {
  // On failure the writer's message is recorded and empty text is returned, so the comparison
  // fails as well.
  auto text = writeYAML(root);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

TEST(YAMLWriter, Layout) {
  // A key up to 1,000 written bytes is a plain implicit key; a longer one takes the explicit '?
  // key' and ':' form. The limit counts the written form: 998 q's plus a space is 999 bytes, and
  // the quotes forced by the trailing space make 1,001.
  const std::string key1000(1000, 'k');
  const std::string key1001(1001, 'k');
  const std::string quotedTo1001 = std::string(998, 'q') + " ";  // 999 bytes, 1,001 written
  const struct {
    std::string what;
    yamlValue root;
    std::string want;
  } cases[] = {
      {"empty document", yamlValue(), ""},
      {"leaves",
       writerMap({{"a", yamlValue::text("x")},
                  {"num", yamlValue::token("-12")},
                  {"t", yamlValue::token("true")},
                  {"s", yamlValue::text("12")}}),
       "a: x\nnum: -12\nt: true\ns: \"12\"\n"},
      {"entries keep their order",
       writerMap({{"z", yamlValue::text("1x")}, {"a", yamlValue::text("2x")}}),
       "z: 1x\na: 2x\n"},
      {"nested mappings",
       writerMap({{"m", writerMap({{"k", yamlValue::text("v")},
                                   {"in", writerMap({{"deep", yamlValue::text("d")}})}})}}),
       "m:\n  k: v\n  in:\n    deep: d\n"},
      {"empty containers in flow form",
       writerMap({{"l", yamlValue::list()}, {"m", yamlValue()}}), "l: []\nm: {}\n"},
      {"list of texts", writerMap({{"l", yamlValue::texts({"a", "yes"})}}),
       "l:\n  - a\n  - \"yes\"\n"},
      {"list of mappings",
       writerMap({{"l", writerList({writerMap({{"a", yamlValue::text("x")},
                                               {"b", yamlValue::texts({"yz"})}}),
                                    yamlValue()})}}),
       "l:\n  - a: x\n    b:\n      - yz\n  - {}\n"},
      {"list of lists",
       writerMap({{"l", writerList({yamlValue::texts({"x"}), yamlValue::list()})}}),
       "l:\n  -\n    - x\n  - []\n"},
      {"keys are quoted as values are", writerMap({{"on", yamlValue::text("a: b")}}),
       "\"on\": \"a: b\"\n"},
      {"a key of 1,000 bytes stays implicit", writerMap({{key1000, yamlValue::text("v")}}),
       key1000 + ": v\n"},
      {"a longer key is explicit",
       writerMap({{"m", writerMap({{key1001, yamlValue::texts({"v"})}})}}),
       "m:\n  ? " + key1001 + "\n  :\n    - v\n"},
      {"the written length counts", writerMap({{quotedTo1001, yamlValue::text("v")}}),
       "? \"" + quotedTo1001 + "\"\n: v\n"},
  };
  // token writes its text as is, while text quotes '12' to keep it a string. Empty containers use
  // flow form, and a list inside a list starts on the line after its dash.
  for (const auto& c : cases) EXPECT_EQ(writerText(c.root), c.want) << c.what;
}

// The first text that is not UTF-8 fails the document, named by the key it stands under.
TEST(YAMLWriter, TextThatIsNotUTF8) {
  const struct {
    yamlValue root;
    std::string key;
  } cases[] = {
      {writerMap({{"ok", yamlValue::text("x")},
                  {"bad", yamlValue::text("\xff")},
                  {"later", yamlValue::text("\xfe")}}),
       "bad"},
      {writerMap({{"proxies", writerList({writerMap({{"name", yamlValue::text("a\xc3")}})})}}),
       "name"},
      {writerMap({{"rules", yamlValue::texts({"fine", "\xc0\x80"})}}), "rules"},
      {writerMap({{"k\xff", yamlValue::text("v")}}), "k\xff"},
  };
  // Only the first bad text is reported, under the key directly above it. For a list item that is
  // the list's key, and a bad key names itself.
  for (const auto& c : cases) {
    auto text = writeYAML(c.root);
    ASSERT_FALSE(text) << c.key;
    EXPECT_EQ(text.error().message(),
              "the value of " + quoteInput(c.key) + " is not valid UTF-8");
  }
}

}  // namespace
}  // namespace orvo::proxy::importer
