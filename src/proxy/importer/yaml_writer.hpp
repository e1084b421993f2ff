// The YAML writer: a document built as a tree of values and written with a layout fixed byte
// for byte (the Clash export, clash_export.hpp, writes its files with it). Block style, two
// blanks a level, list items two blanks in from their key, an empty list or mapping in flow
// form ("[]", "{}"), text outside ASCII unchanged, and a scalar double-quoted exactly when a
// YAML 1.1 or 1.2 reader could take it for anything but that text; keys longer than
// kYAMLMaxImplicitKey bytes as written are explicit keys ("? key" then ":" on a line of its
// own). The reader of the same package is yaml.hpp.
//
// Every function is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvo::proxy::importer {

// A YAML implicit key holds at most 1024 characters; a key written longer than this is
// written as an explicit key.
inline constexpr size_t kYAMLMaxImplicitKey = 1000;

// One value of a document to write: a text (quoted as needed), a token written as it is (numbers
// and booleans), a list, or a mapping whose entries keep the order they were added in (the
// keys, each with the item at the same place).
struct yamlValue {
  enum class kind : uint8_t { text, token, list, map };
  kind k = kind::map;
  std::string s;
  std::vector<yamlValue> items;
  std::vector<std::string> keys;

  static yamlValue text(std::string v) {
    yamlValue n;
    n.k = kind::text;
    n.s = std::move(v);
    return n;
  }
  static yamlValue token(std::string v) {
    yamlValue n;
    n.k = kind::token;
    n.s = std::move(v);
    return n;
  }
  static yamlValue list() {
    yamlValue n;
    n.k = kind::list;
    return n;
  }
  static yamlValue texts(std::vector<std::string> v) {
    yamlValue n = list();
    n.items.reserve(v.size());
    for (std::string& s : v) n.items.push_back(text(std::move(s)));
    return n;
  }

  bool empty() const { return items.empty(); }

  // Mapping builders. The "Opt" forms leave the key out when the value is zero, false or empty.
  void put(std::string key, yamlValue v) {
    keys.push_back(std::move(key));
    items.push_back(std::move(v));
  }
  void str(std::string key, std::string v) { put(std::move(key), text(std::move(v))); }
  void strOpt(std::string key, std::string v) {
    if (!v.empty()) str(std::move(key), std::move(v));
  }
  void num(std::string key, int64_t v) { put(std::move(key), token(std::to_string(v))); }
  void numOpt(std::string key, int64_t v) {
    if (v != 0) num(std::move(key), v);
  }
  void flag(std::string key, bool v) { put(std::move(key), token(v ? "true" : "false")); }
  void flagOpt(std::string key, bool v) {
    if (v) flag(std::move(key), true);
  }
  void textsOpt(std::string key, std::vector<std::string> v) {
    if (!v.empty()) put(std::move(key), texts(std::move(v)));
  }
  void nodeOpt(std::string key, yamlValue v) {
    if (!v.empty()) put(std::move(key), std::move(v));
  }
};

// The document whose root is the mapping `root`. Fails only on text (a key or a value) that is
// not valid UTF-8, naming the key it stands under and never the text: "the value of <key> is not
// valid UTF-8".
base::Result<std::string> writeYAML(const yamlValue& root);

// One scalar as the writer puts it: the text as it is when a YAML 1.1 and a YAML 1.2 reader
// both read it back as that text, else in double quotes with YAML escapes. nullopt for text
// that is not valid UTF-8, which no YAML document can hold.
std::optional<std::string> yamlScalar(std::string_view text);

}  // namespace orvo::proxy::importer
