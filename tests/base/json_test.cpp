/*
 * Exercises the JSON library in four layers: parse turns text into a Value tree and reports syntax
 * errors with a place path and an offset; parseFirst and scanObjectKeys read only a leading value
 * or the top-level names of an object; decode and encode map text to and from records; and Writer
 * builds text directly. Records take part through a jsonFields template that calls the visitor f
 * once with the record's name and then once per field with its key, its member and optional flags.
 * The records below mirror a nested profile so that reading over existing values, list and map
 * replacement, omission and error places can all be checked.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvo::base::json {
namespace {

// A small family of records shaped like the profile's: nested, optional and listed
// records, lists that may be absent, raw values, maps and times.
struct TlsPart {
  std::string serverName;
  bool insecure = false;
  std::vector<std::string> alpn;
};
// The visitor f gets the fields in this order, and encode writes them in the same order.
template <class F>
void jsonFields(F& f, TlsPart& t) {
  f.name("test.TLS");
  // With kOmitEmpty an empty field is left out on writing, which is why a present but empty
  // TlsPart writes as {}.
  f("serverName", t.serverName, kOmitEmpty);
  f("insecure", t.insecure, kOmitEmpty);
  f("alpn", t.alpn, kOmitEmpty);
}

struct Item {
  std::string id;
  std::int64_t port = 0;
  std::optional<bool> sendHostname;
  std::optional<TlsPart> tls;
};
template <class F>
void jsonFields(F& f, Item& i) {
  f.name("test.Item");
  f("id", i.id);
  f("port", i.port);
  f("sendHostname", i.sendHostname, kOmitEmpty);
  f("tls", i.tls, kOmitEmpty);
}

struct Options {
  std::string mode = "off";
  bool killSwitch = false;
  std::int64_t listenPort = 7890;
};
template <class F>
void jsonFields(F& f, Options& o) {
  f.name("test.Options");
  f("mode", o.mode);
  f("killSwitch", o.killSwitch);
  f("listenPort", o.listenPort);
}

struct Doc {
  std::int64_t version = 0;
  std::string name;
  // Without kOmitEmpty an absent list writes as null and an empty one as [].
  std::optional<std::vector<Item>> items;
  // With kOmitEmpty an absent list is left out, and so is an empty one.
  std::optional<std::vector<std::string>> servers;
  Options options;
  // A 16-bit field, so reading checks the range 0 to 65535.
  std::uint16_t small = 0;
  double ratio = 0;
  // Keeps the value's own bytes on reading, and on writing is checked and compacted.
  RawJSON raw;
  // std::map orders its keys, so the entries are written sorted by key whatever order they were
  // added in.
  std::map<std::string, std::vector<std::string>> names;
  // Written as UTC text; without kOmitEmpty the zero time still appears, as 0001-01-01T00:00:00Z.
  Time when = kZeroTime;
};
template <class F>
void jsonFields(F& f, Doc& d) {
  f.name("test.Doc");
  f("version", d.version);
  f("name", d.name);
  f("items", d.items);
  f("servers", d.servers, kOmitEmpty);
  f("options", d.options);
  f("small", d.small, kOmitEmpty);
  f("ratio", d.ratio, kOmitEmpty);
  f("raw", d.raw, kOmitEmpty);
  f("names", d.names, kOmitEmpty);
  f("when", d.when, kUtc);
}

// Returns npos when the error carries no SyntaxError payload. The payload offset can differ from
// the one in the message: for "x" the message says offset 0 while the payload is 1, one past the
// offending byte, but for text that ends too soon both name the end.
std::size_t syntaxOffset(const Error& err) {
  const SyntaxError* se = as<SyntaxError>(err);
  return se != nullptr ? se->offset : std::string::npos;
}

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string want;
    std::size_t offset;
  };
  // The place prefix names the item being read when the error struck: "[1,2" ends inside item 1
  // and reports [1], while "[1 2]" fails after item 0 and reports [0].
  const Case cases[] = {
      {"", "the text holds no value", 0},
      {"   ", "the text holds no value", 3},
      {"{\"a\":", "a: the text ends too soon at offset 5", 5},
      {"[1,2", "[1]: the text ends too soon at offset 4", 4},
      {"[", "the text ends too soon at offset 1", 1},
      {"\"abc", "the text ends too soon at offset 4", 4},
      {"-", "the text ends too soon at offset 1", 1},
      {"1.", "the text ends too soon at offset 2", 2},
      {"tru", "the text ends too soon at offset 3", 3},
      {"x", "expected a value, got 'x' at offset 0", 1},
      {"{\"a\":1,}", "expected a key in double quotes, got '}' at offset 7", 8},
      {"{1:2}", "expected a key in double quotes, got '1' at offset 1", 2},
      {"[1,]", "[1]: expected a value, got ']' at offset 3", 4},
      {"{\"a\" 1}", "a: expected ':' after the key, got '1' at offset 5", 6},
      {"{\"a\":1 \"b\":2}", "a: expected ',' or '}' after the member, got '\"' at offset 7", 8},
      {"[1 2]", "[0]: expected ',' or ']' after the item, got '2' at offset 3", 4},
      {"1 2", "expected the end of the text after the value, got '2' at offset 2", 3},
      {"01", "expected the end of the text after the value, got '1' at offset 1", 2},
      {"{} x", "expected the end of the text after the value, got 'x' at offset 3", 4},
      {"\"a\nb\"", "control character '\\n' not escaped in a string at offset 2", 3},
      {"\"\\x\"", "unknown escape 'x' after a backslash in a string at offset 2", 3},
      {"\"\\u12g4\"", "expected a hexadecimal digit in a \\u escape, got 'g' at offset 5", 6},
      {"-a", "expected a digit after '-', got 'a' at offset 1", 2},
      {"1.a", "expected a digit after the decimal point, got 'a' at offset 2", 3},
      {"1ex", "expected a digit in the exponent, got 'x' at offset 2", 3},
      {"trux", "expected 'e' to spell true, got 'x' at offset 3", 4},
      {"fx", "expected 'a' to spell false, got 'x' at offset 1", 2},
      {"nul!", "expected 'l' to spell null, got '!' at offset 3", 4},
      {"'a'", "expected a value, got '\\'' at offset 0", 1},
      {"\xff", "expected a value, got '\u00ff' at offset 0", 1},
      {"\x80", "expected a value, got '\\u0080' at offset 0", 1},
      // The place, as type errors name it: keys decoded, list positions, the member a
      // comma closed no longer named.
      {"{\"a\":{\"b\":[1,{\"c\":x}]}}", "a.b[1].c: expected a value, got 'x' at offset 18", 19},
      {"{\"k\\u00e9y\":[tru", "k\u00e9y[0]: the text ends too soon at offset 16", 16},
      {"{\"a\":1,\"b\":{},\"c\" 2}", "c: expected ':' after the key, got '2' at offset 18", 19},
      {"[{\"a\":1},{\"b\":2}, 3 4]",
       "[2]: expected ',' or ']' after the item, got '4' at offset 20", 21},
      {"{\"a\":[],\"b\":{}, 5}", "expected a key in double quotes, got '5' at offset 16", 17},
  };
  for (const Case& c : cases) {
    Result<Value> v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
    EXPECT_EQ(syntaxOffset(v.error()), c.offset) << c.in;
  }
}

TEST(JsonParse, Depth) {
  const std::size_t limit = 10000;
  // Exactly 10000 levels parse; one more fails at offset 10000, the 10001st '['.
  EXPECT_TRUE(parse(std::string(limit, '[') + std::string(limit, ']')));
  Result<Value> deep = parse(std::string(limit + 1, '[') + std::string(limit + 1, ']'));
  ASSERT_FALSE(deep);
  // The place names the first 32 levels only.
  std::string place;
  // Only 32 levels of place are spelled out, then "..." stands for the rest.
  for (int i = 0; i < 32; ++i) place += "[0]";
  EXPECT_EQ(deep.error().message(),
            place + "...: more than 10000 nested arrays and objects at offset 10000");
}

// Runs fn on a thread with a 128 KiB stack: far too little for work that recurses once per
// level of a 10000-level value.
void onSmallStack(void (*fn)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The thread's stack is set before it starts and cannot grow later.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* f) -> void* {
                  reinterpret_cast<void (*)()>(f)();
                  return nullptr;
                },
                reinterpret_cast<void*>(fn)),
            0);
  // Joining waits for fn, so its assertions have all run before the test ends.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonParse, DeepValuesNeedNoDeepStack) {
  onSmallStack([] {
    std::string text;
    // Each step opens an object and an array, so 5000 steps give 10000 levels, the most parse
    // accepts.
    for (int i = 0; i < 5000; ++i) text += R"({"k":[)";
    text += "1";
    for (int i = 0; i < 5000; ++i) text += "]}";
    Result<Value> v = parse(text);
    ASSERT_TRUE(v) << v.error().message();
    Value copy = *v;  // copied,
    Value moved;
    moved = std::move(copy);  // moved over a value,
    Writer w;
    w.value(moved);  // written
    EXPECT_EQ(w.data(), text);
    EXPECT_FALSE(w.error());
    // The second copy goes into the moved-from value, and the end of the scope then frees three
    // full trees.
    copy = *v;  // and destroyed at the end, three times over
  });
}

TEST(JsonParse, First) {
  Result<Prefix> p = parseFirst(" {\"a\":[1]} trailing {{ junk");
  ASSERT_TRUE(p) << p.error().message();
  // The leading space is offset 0 and the object spans offsets 1 to 9, so end is 10, just past the
  // closing brace.
  EXPECT_EQ(p->end, 10u);
  EXPECT_EQ(p->value.kind(), Kind::Object);

  p = parseFirst("123abc");
  ASSERT_TRUE(p);
  // The number stops at the first byte that cannot continue it, leaving "abc" unread.
  EXPECT_EQ(p->value.text(), "123");
  EXPECT_EQ(p->end, 3u);

  // Running out of text is no syntax error here: its messages carry no offset payload.
  p = parseFirst("{\"a\":");
  ASSERT_FALSE(p);
  // parse reports the same message, but here the error matches ErrUnexpectedEOF and has no offset
  // payload.
  EXPECT_TRUE(is(p.error(), ErrUnexpectedEOF()));
  EXPECT_EQ(p.error().message(), "a: the text ends too soon at offset 5");
  EXPECT_EQ(syntaxOffset(p.error()), std::string::npos);
  p = parseFirst(" \n");
  ASSERT_FALSE(p);
  EXPECT_TRUE(is(p.error(), ErrEOF()));
  EXPECT_EQ(p.error().message(), "the text holds no value");
  EXPECT_EQ(syntaxOffset(p.error()), std::string::npos);
  p = parseFirst("\n\n  ]");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "expected a value, got ']' at offset 4");
  // A wrong byte is a real syntax error, so the payload is present and points one past the ']' at
  // offset 4.
  EXPECT_EQ(syntaxOffset(p.error()), 5u);
}

TEST(JsonParse, ObjectKeys) {
  // Top-level names only, decoded, in order; nested values skipped whole; the text after
  // the object is not looked at.
  auto k = scanObjectKeys(R"( {"a":{"x":1,"y":[{"z":2}]},"b\u00e9":"}","a":null} {{ junk)");
  ASSERT_TRUE(k);
  // The repeated key "a" is listed twice, and the "}" inside the string value does not end the
  // scan.
  EXPECT_EQ(k->keys, (std::vector<std::string>{"a", "b\u00e9", "a"}));
  EXPECT_FALSE(k->error);

  // A cut-off value or a syntax error ends the scan; the names before it stay.
  k = scanObjectKeys(R"({"a":1,"b":[1,2)");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(k->error);
  k = scanObjectKeys(R"({"a":1, 5:"x", "c":2})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->keys, (std::vector<std::string>{"a"}));
  EXPECT_EQ(k->error.message(), "expected a key in double quotes, got '5' at offset 8");

  for (const char* notObject : {"", "  ", "[1]", "\"{\"", "x{}"}) {
    // A text whose first non-space byte is not '{' gives a failed result rather than an empty
    // list.
    EXPECT_FALSE(scanObjectKeys(notObject)) << notObject;
  }
}

TEST(JsonParse, Values) {
  const std::string text =
      R"({"s":"a\"\\\/\b\f\n\r\tz","n":-1.50e+3,"big":123456789012345678901234567890,)"
      R"("t":true,"f":false,"z":null,"arr":[ 1 , "x" ,{}],"u":"\u00e9\ud83d\ude00\u0000"})";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->members().size(), 8u);
  EXPECT_EQ(v->find("s")->text(), std::string("a\"\\/\b\f\n\r\tz"));
  EXPECT_EQ(v->find("n")->kind(), Kind::Number);
  // Number text is kept as written, so a value too large for any integer type survives whole.
  EXPECT_EQ(v->find("n")->text(), "-1.50e+3");  // numbers stay as written
  EXPECT_EQ(v->find("big")->text(), "123456789012345678901234567890");
  EXPECT_TRUE(v->find("t")->boolean());
  EXPECT_EQ(v->find("f")->kind(), Kind::Bool);
  EXPECT_TRUE(v->find("z")->isNull());
  EXPECT_EQ(v->find("arr")->items().size(), 3u);
  // raw returns the slice of the source text that the value spans, inner spaces included.
  EXPECT_EQ(v->find("arr")->raw(text), R"([ 1 , "x" ,{}])");
  EXPECT_EQ(v->find("u")->text(), std::string("\u00e9\U0001F600\0", 7));
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(v->raw(text), text);
}

TEST(JsonParse, InvalidTextBecomesReplacement) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Bad UTF-8 and unpaired surrogates become U+FFFD. In the last case the bytes are a valid
  // encoding of U+FFFD itself, so they pass through.
  const Case cases[] = {
      {"\"a\xff\"", "a\ufffd"},
      {"\"\xe2\x82\"", "\ufffd\ufffd"},            // one replacement per bad byte
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},  // an encoded surrogate
      {R"("\ud800")", "\ufffd"},                   // lone high surrogate
      {R"("\udc00x")", "\ufffdx"},                 // lone low surrogate
      {R"("\ud800\u0041")", "\ufffdA"},
      {R"("\ud800\ud800\udc00")", "\ufffd\U00010000"},
      {"\"\xef\xbf\xbd ok\"", "\ufffd ok"},
  };
  for (const Case& c : cases) {
    Result<Value> v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->text(), c.want) << c.in;
  }
  Result<Value> keyed = parse("{\"k\xff\":1}");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->members()[0].key, "k\ufffd");
}

TEST(JsonParse, RepeatedKeysKeepLastAtLastPlace) {
  Result<Value> v = parse(R"({"a":1,"b":2,"a":{"x":3},"c":4})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const Member& m : v->members()) keys.push_back(m.key);
  // The later "a" takes both the value and the place, so "a" now stands after "b".
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(v->find("a")->kind(), Kind::Object);

  // Large objects take the indexed road; the result is the same.
  std::string big = "{";
  // 40 keys k0 to k39, then k3 and k39 again.
  for (int k = 0; k < 40; ++k) big += fmt::format("\"k{}\":{},", k, k);
  big += R"("k3":"again","k39":"last"})";
  v = parse(big);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 40u);
  EXPECT_EQ(v->members()[37].key, "k38");
  // Removing k3 moves k4 to k39 up to places 3 to 38 and appends k3 at 39; repeating k39 then
  // removes it and appends it, leaving k3 at 38 and k39 at 39 with 40 members.
  EXPECT_EQ(v->members()[38].key, "k3");
  EXPECT_EQ(v->members()[38].value.text(), "again");
  EXPECT_EQ(v->members()[39].value.text(), "last");
  EXPECT_EQ(v->find("k4")->text(), "4");
}

TEST(JsonRead, OverDefaults) {
  Doc d;
  d.name = "keep";
  d.options.killSwitch = true;
  d.servers = std::vector<std::string>{"system"};
  // Keys in any case; unknown keys ignored; the nested record keeps what the text does
  // not name; a later key wins also when spelled otherwise.
  Status st = decode(R"({"VERSION":3,"Options":{"LISTENPORT":1080},"unknown":[1,{}],)"
                     R"("Mode":"x","version":4,"ſmall":7})",
                     d);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(d.version, 4);
  EXPECT_EQ(d.name, "keep");
  EXPECT_EQ(d.options.listenPort, 1080);
  // "Mode" is a top-level key with no top-level field, so it is ignored and options.mode keeps
  // "off".
  EXPECT_EQ(d.options.mode, "off");
  EXPECT_TRUE(d.options.killSwitch);
  EXPECT_EQ(d.servers, std::vector<std::string>{"system"});
  EXPECT_EQ(d.small, 7);  // LONG S folds to s

  ASSERT_TRUE(decode(R"({"name":"a","NAME":"b","Name":"c","nAmE":"d"})", d));
  // All four spellings match the field and the last one wins.
  EXPECT_EQ(d.name, "d");
  ASSERT_TRUE(decode(R"({"options":{"killswitch":false}})", d));
  EXPECT_FALSE(d.options.killSwitch);
  // The record keeps listenPort from the earlier decode because the text names only killswitch.
  EXPECT_EQ(d.options.listenPort, 1080);
}

TEST(JsonRead, NullAndLists) {
  Doc d;
  d.version = 2;
  d.name = "n";
  d.servers = std::vector<std::string>{"a", "b"};
  d.names["old"] = {"1"};
  Status st =
      decode(R"({"version":null,"name":null,"options":null,"servers":null,"names":null})", d);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(d.version, 2);  // null leaves plain fields alone
  EXPECT_EQ(d.name, "n");
  EXPECT_FALSE(d.servers.has_value());  // and empties lists and maps
  EXPECT_TRUE(d.names.empty());

  d.names["old"] = {"1"};
  ASSERT_TRUE(decode(R"({"servers":[],"names":{"new":["2","3"]}})", d));
  ASSERT_TRUE(d.servers.has_value());
  EXPECT_TRUE(d.servers->empty());
  // The map merges: "old" stays and "new" is added, giving 2 entries.
  EXPECT_EQ(d.names.size(), 2u);  // a map keeps the entries the text does not name
  EXPECT_EQ(d.names["new"], (std::vector<std::string>{"2", "3"}));

  // A list replaces the whole list: its items start from their zero value.
  d.items = std::vector<Item>{Item{"old", 1, true, TlsPart{"sni", true, {}}}};
  ASSERT_TRUE(decode(R"({"items":[{"port":2,"tls":{"alpn":["h2"]}},{"id":"b","tls":null}]})", d));
  ASSERT_TRUE(d.items.has_value());
  ASSERT_EQ(d.items->size(), 2u);
  const Item& first = (*d.items)[0];
  // The old item's "old" id is gone because each list item starts from an empty Item.
  EXPECT_EQ(first.id, "");
  EXPECT_EQ(first.port, 2);
  EXPECT_FALSE(first.sendHostname.has_value());
  ASSERT_TRUE(first.tls.has_value());
  EXPECT_EQ(first.tls->serverName, "");
  EXPECT_EQ(first.tls->alpn, std::vector<std::string>{"h2"});
  EXPECT_FALSE((*d.items)[1].tls.has_value());

  // An optional record present twice is read twice into the same record.
  Item item;
  ASSERT_TRUE(
      decode(R"({"tls":{"serverName":"a"},"TLS":{"insecure":true},"sendHostname":false})", item));
  ASSERT_TRUE(item.tls.has_value());
  EXPECT_EQ(item.tls->serverName, "a");
  EXPECT_TRUE(item.tls->insecure);
  EXPECT_EQ(item.sendHostname, std::optional<bool>(false));
}

TEST(JsonRead, WrongTypes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The place uses the key as spelled in the text, so the case with "VERSION" reports "VERSION:".
  // 1e2 is rejected although its value is whole, because an exponent is not allowed in a whole
  // number.
  const Case cases[] = {
      {R"({"version":"1"})", "version: expected a whole number, got a string"},
      {R"({"name":5})", "name: expected a string, got a number"},
      {R"({"version":1.5})", "version: expected a whole number, got 1.5"},
      {R"({"version":1e2})", "version: expected a whole number, got 1e2"},
      {R"({"VERSION":9223372036854775808})",
       "VERSION: expected a whole number from -9223372036854775808 to 9223372036854775807, got "
       "9223372036854775808"},
      {R"({"small":65536})", "small: expected a whole number from 0 to 65535, got 65536"},
      {R"({"small":-1})", "small: expected a whole number from 0 to 65535, got -1"},
      {R"({"ratio":1e400})", "ratio: expected a number within ±1.8e308, got 1e400"},
      {R"({"ratio":true})", "ratio: expected a number, got true"},
      {R"({"options":[]})", "options: expected an object, got an array"},
      {R"({"options":{"killSwitch":"yes"}})",
       "options.killSwitch: expected true or false, got a string"},
      {R"({"items":{}})", "items: expected an array of objects, got an object"},
      {R"({"items":["x"]})", "items[0]: expected an object, got a string"},
      {R"({"items":[{},{"port":"x"}]})", "items[1].port: expected a whole number, got a string"},
      {R"({"items":[{"tls":{"alpn":["h2",1]}}]})",
       "items[0].tls.alpn[1]: expected a string, got a number"},
      {R"({"items":[{"tls":{}}],"options":{"mode":1}})",
       "options.mode: expected a string, got a number"},
      {R"({"names":{"a":"b"}})", "names.a: expected an array of strings, got a string"},
      {R"({"names":[]})", "names: expected an object of arrays, got an array"},
      {R"({"when":5})", "when: expected a time such as \"2006-01-02T15:04:05Z\", got a number"},
      {R"({"when":"2006-01-02"})",
       R"(when: expected a time such as "2006-01-02T15:04:05Z", got "2006-01-02")"},
      {R"([1])", "expected an object, got an array"},
      {R"("x")", "expected an object, got a string"},
  };
  for (const Case& c : cases) {
    // A fresh Doc for each case keeps one case's partial reads from affecting the next.
    Doc d;
    Status st = decode(c.in, d);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(JsonRead, FailureKeepsGoingAndReportsTheFirst) {
  Doc d;
  // "version" is read first by the record but stands later in the text: the failure that
  // comes first in the text is the one reported, and later fields are still filled.
  Status st = decode(R"({"name":5,"version":"x","ratio":2.5,"options":{"mode":"tun"}})", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "name: expected a string, got a number");
  // ratio and options were read although two fields before them had already failed.
  EXPECT_EQ(d.ratio, 2.5);
  EXPECT_EQ(d.options.mode, "tun");

  // A syntax error changes nothing.
  d = Doc{};
  st = decode(R"({"version":3,"name":"x",})", d);
  ASSERT_FALSE(st);
  // The trailing comma fails the whole parse before any field is read, so even "version":3, which
  // comes before the error, is not applied.
  EXPECT_EQ(d.version, 0);
  EXPECT_EQ(d.name, "");
}

TEST(JsonRead, NumbersAndText) {
  Doc d;
  ASSERT_TRUE(decode(R"({"version":-9223372036854775808,"small":65535,"ratio":1e-400})", d));
  EXPECT_EQ(d.version, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(d.small, 65535);
  // Underflow gives zero without an error, unlike 1e400, which is rejected as out of range.
  EXPECT_EQ(d.ratio, 0.0);  // below the smallest double: zero
  ASSERT_TRUE(decode("{\"ratio\":-0.25e1,\"name\":\"bad \xff byte \\u003c\"}", d));
  // -0.25e1 is -2.5.
  EXPECT_EQ(d.ratio, -2.5);
  EXPECT_EQ(d.name, "bad \ufffd byte <");

  // Outside any record the message names the value's type alone.
  float f = 0;
  Reader r("");
  read(r, *parse("3.4e39"), f);
  // read reports through the Reader's status rather than through a return value.
  ASSERT_FALSE(r.status());
  EXPECT_EQ(r.status().error().message(), "expected a number within ±3.4e38, got 3.4e39");
  std::int8_t i8 = 0;
  Reader r2("");
  read(r2, *parse("-129"), i8);
  EXPECT_EQ(r2.status().error().message(), "expected a whole number from -128 to 127, got -129");
}

struct Request {
  RawJSON id;
  std::string method;
  RawJSON params;
};
template <class F>
void jsonFields(F& f, Request& r) {
  f.name("rpc.request");
  f("id", r.id);
  f("method", r.method);
  f("params", r.params);
}

TEST(JsonRead, RawValuesKeepTheirBytes) {
  const std::string line =
      "{\"ID\": [1, {\"a\" : \"\xff<\"} ]  , \"method\":\"x\",\"params\":null}";
  Request req;
  ASSERT_TRUE(decode(line, req));
  // The raw value keeps its inner spaces and the invalid byte unchanged, but not the spaces around
  // it.
  EXPECT_EQ(req.id.text, "[1, {\"a\" : \"\xff<\"} ]");
  EXPECT_EQ(req.method, "x");
  EXPECT_EQ(req.params.text, "null");

  Request absent;
  ASSERT_TRUE(decode(R"({"method":"hello","id":-0.50E2})", absent));
  // An absent raw field stays empty, while a present null keeps the text "null", so the two cases
  // can be told apart.
  EXPECT_TRUE(absent.params.empty());
  EXPECT_EQ(absent.id.text, "-0.50E2");
}

TEST(JsonWrite, RecordOrderAndOmission) {
  Doc d;
  d.version = 1;
  d.name = "<local>&";
  d.when = kZeroTime;
  EXPECT_EQ(*encode(d), R"({"version":1,"name":"\u003clocal\u003e\u0026","items":null,)"
                        R"("options":{"mode":"off","killSwitch":false,"listenPort":7890},)"
                        R"("when":"0001-01-01T00:00:00Z"})");

  d.items = std::vector<Item>{};
  d.servers = std::vector<std::string>{};  // empty and marked: left out
  d.small = 3;
  d.ratio = 0.5;
  // The raw value is written compacted: "{\"b\":[1,2]}".
  d.raw = RawJSON{R"( { "b" : [ 1 , 2 ] } )"};
  d.names = {{"z", {"1"}}, {"a", {}}};
  d.when = Time(std::chrono::seconds(1136214245));
  EXPECT_EQ(*encode(d),
            R"({"version":1,"name":"\u003clocal\u003e\u0026","items":[],)"
            R"("options":{"mode":"off","killSwitch":false,"listenPort":7890},"small":3,)"
            R"("ratio":0.5,"raw":{"b":[1,2]},"names":{"a":[],"z":["1"]},)"
            R"("when":"2006-01-02T15:04:05Z"})");

  Item item;
  item.id = "p";
  item.sendHostname = false;  // present, so written although false
  item.tls = TlsPart{};       // present and empty: written as {}
  EXPECT_EQ(*encode(item), R"({"id":"p","port":0,"sendHostname":false,"tls":{}})");
}

TEST(JsonWrite, Indented) {
  Doc d;
  d.items = std::vector<Item>{Item{"a", 1, std::nullopt, TlsPart{"", false, {"h2", "http/1.1"}}}};
  d.names = {{"k", {}}};
  // The 500 ms fraction is written as ".5", with the trailing zeros dropped.
  d.when = Time(std::chrono::milliseconds(1136214245500));
  const std::string want = R"({
  "version": 0,
  "name": "",
  "items": [
    {
      "id": "a",
      "port": 1,
      "tls": {
        "alpn": [
          "h2",
          "http/1.1"
        ]
      }
    }
  ],
  "options": {
    "mode": "off",
    "killSwitch": false,
    "listenPort": 7890
  },
  "names": {
    "k": []
  },
  "when": "2006-01-02T15:04:05.5Z"
})";
  Result<std::string> out = encode(d, Style::Indented);
  ASSERT_TRUE(out);
  // Each level indents two more spaces and keys take ": ", while empty arrays and objects stay on
  // one line as [] and {}.
  EXPECT_EQ(*out, want);

  // And it reads back to the same record.
  Doc back;
  ASSERT_TRUE(decode(*out, back));
  Result<std::string> again = encode(back, Style::Indented);
  ASSERT_TRUE(again);
  // Decoding and encoding again gives the same text.
  EXPECT_EQ(*again, want);

  Writer w(Style::Indented);
  w.beginObject().key("a").beginArray().endArray().key("b").beginObject().endObject();
  w.key("raw").raw(R"({"x":[1,{"y":"<"}],"e":{}})").endObject();
  EXPECT_EQ(w.data(), R"({
  "a": [],
  "b": {},
  "raw": {
    "x": [
      1,
      {
        "y": "\u003c"
      }
    ],
    "e": {}
  }
})");
}

TEST(JsonWrite, TextEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain /path", R"("plain /path")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00e9\U0001F600\u00a0", "\"\u00e9\U0001F600\u00a0\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.str(c.in);
    EXPECT_EQ(w.data(), c.want);
  }
  Writer w;
  w.beginObject().key("<k>").integer(-5).key("u").uinteger(18446744073709551615ULL).endObject();
  EXPECT_EQ(w.data(), R"({"\u003ck\u003e":-5,"u":18446744073709551615})");
}

TEST(JsonWrite, Floats) {
  struct Case {
    double in;
    std::string want;
  };
  // The shortest digits that read back to the same double are used, in plain form from 1e-6 up to
  // 1e20 and in exponent form at 1e21 and above or below 1e-6, for example 1e-7 gives "1e-7".
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.number(c.in);
    EXPECT_EQ(w.data(), c.want);
  }
  Writer f32;
  // A float uses the shortest digits for a float, so 0.1f writes "0.1" rather than the longer
  // digits of its double value.
  f32.beginArray().number(0.1f).number(3.4e38f).number(1e-7f).number(16777216.0f).endArray();
  EXPECT_EQ(f32.data(), "[0.1,3.4e+38,1e-7,16777216]");

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.beginArray().number(bad).endArray();
    // Values with no JSON form set the writer's error.
    ASSERT_TRUE(w.error());
  }
  Writer nan;
  nan.number(std::nan(""));
  EXPECT_EQ(nan.error().message(), "NaN has no JSON form");
  Writer inf;
  inf.number(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(inf.error().message(), "-Inf has no JSON form");
}

TEST(JsonWrite, RawAndValues) {
  // The shape of a control-channel response: the id echoed, a null result.
  Writer w;
  w.beginObject().key("id").raw(" \"a&b\" ").key("result").null().key("error");
  w.beginObject().key("message").str("x").endObject().endObject();
  // The raw id is trimmed and its '&' is escaped.
  EXPECT_EQ(w.data(), R"({"id":"a\u0026b","result":null,"error":{"message":"x"}})");
  EXPECT_FALSE(w.error());

  Writer empty;
  empty.raw("");
  // An empty raw value writes null.
  EXPECT_EQ(empty.data(), "null");

  Writer bad;
  bad.beginArray().raw("{\"a\":}").endArray();
  ASSERT_TRUE(bad.error());
  // The raw value's parse message is kept behind a prefix, place included.
  EXPECT_EQ(bad.error().message(),
            "the raw value is not valid JSON: a: expected a value, got '}' at offset 5");
  Writer extra;
  extra.raw("1 2");
  // Text after the first value makes the raw value invalid.
  EXPECT_TRUE(extra.error());

  // A parsed value writes back in compact form with its numbers as written.
  const std::string text = R"( {"a" : [1.50, -0, 1e400, true, null, "\u2028<"], "b": {}} )";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v);
  Writer vw;
  vw.value(*v);
  // Writing a parsed value keeps the numbers' text, so 1.50, -0 and even 1e400, which is beyond
  // the range of a double, come out as written.
  EXPECT_EQ(vw.data(), R"({"a":[1.50,-0,1e400,true,null,"\u2028\u003c"],"b":{}})");
  Writer rw;
  rw.raw(text);
  // Writing the same text as raw gives identical output.
  EXPECT_EQ(rw.data(), vw.data());
}

}  // namespace
}  // namespace orvo::base::json
