// libFuzzer target for the JSON reader and writer (scripts/fuzz json). The input is one
// document, read every way the program reads JSON.
//
// Besides crashes and sanitizer reports it checks what hostile input must not break: a
// parsed value written out parses again and writes the same text; raw copying accepts
// what parsing accepts and means the same value; a record read from the text writes text
// that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "invariant.hpp"

namespace json = orvo::base::json;

namespace {

struct Inner {
  std::string name;
  int32_t count = 0;
  std::vector<uint16_t> ports;
};

template <class F>
void jsonFields(F& f, Inner& r) {
  f.name("fuzz.Inner");
  f("name", r.name);
  f("count", r.count, json::kOmitEmpty);
  f("ports", r.ports);
}

struct Record {
  std::string text;
  bool flag = false;
  int64_t big = 0;
  uint8_t small = 0;
  double real = 0;
  float single = 0;
  std::vector<std::string> list;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::map<std::string, int> table;
  json::RawJSON raw;
  json::Value any;
  orvo::base::Time when = orvo::base::kZeroTime;
};

template <class F>
void jsonFields(F& f, Record& r) {
  f.name("fuzz.Record");
  f("text", r.text);
  f("flag", r.flag);
  f("big", r.big);
  f("small", r.small, json::kOmitEmpty);
  f("real", r.real);
  f("single", r.single);
  f("list", r.list, json::kOmitEmpty);
  f("inner", r.inner, json::kOmitEmpty);
  f("inners", r.inners);
  f("table", r.table);
  f("raw", r.raw);
  f("any", r.any);
  f("when", r.when, json::kUtc);
}

// The compact text of a parsed value.
std::string written(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

void fuzzValue(std::string_view text) {
  auto v = json::parse(text);
  json::Writer raw;
  raw.raw(text);
  if (!v) {
    if (!text.empty() && !raw.error())
      failInvariant("raw copying accepts what parsing refuses", text);
    return;
  }
  if (raw.error()) failInvariant("raw copying refuses what parsing accepts", text);
  std::string once = written(*v);
  auto again = json::parse(once);
  if (!again) failInvariant("a written value does not parse", text);
  if (written(*again) != once) failInvariant("a written value writes differently", text);
  auto viaRaw = json::parse(raw.data());
  if (!viaRaw || written(*viaRaw) != once) failInvariant("raw copying changed the value", text);
  (void)json::parseFirst(text);
}

void fuzzRecord(std::string_view text) {
  Record r;
  if (!json::decode(text, r)) return;
  auto out = json::encode(r);
  if (!out) failInvariant("a record read from text cannot be written", text);
  Record back;
  if (auto st = json::decode(*out, back); !st) {
    failInvariant("a written record does not read back", text);
  }
  auto out2 = json::encode(back);
  if (!out2 || *out2 != *out) failInvariant("a record changes when written and read again", text);
  (void)json::encode(r, json::Style::Indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzValue(text);
  fuzzRecord(text);
  return 0;
}
