// JSON access for the sing-box formats: a reader that accepts comments and returns the
// top-level object, lenient accessors of one member (text, integer, list of texts, duration),
// the host conditions of a sing-box rule as entries of the list grammar, and the reader of a
// sing-box source rule set.
//
// Pure functions; the key table is built once and only read.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

// The top-level object of a JSON file with "//" and "/* */" comments, numbers kept as
// written and a repeated member's last value kept. Errors begin with the label:
// "<label>: the file is not valid JSON (line N: reason)", "... (reason)" and
// "<label>: the top level is not a JSON object".
base::Result<base::json::Value> decodeJSONObject(std::string_view bytes, std::string_view label);

// A text member trimmed, a number as written, true/false as "true"/"false"; "" otherwise.
std::string jstr(const base::json::Value* obj, std::string_view key);
// A number or text member that is a decimal integer (optional sign, digits) within 64 bits.
std::optional<int64_t> jint(const base::json::Value* obj, std::string_view key);
// The texts, numbers and booleans of a list member (trimmed, empty ones left out), or the one
// such member; nothing for anything else.
std::vector<std::string> jlist(const base::json::Value* obj, std::string_view key);

// Whole seconds of a sing-box duration: an optional days prefix ("7d", "1d12h") and the unit
// form ("90s", "1h30m", "1.5h", "µs"); fractions of a second dropped. Overflow is not read.
std::optional<int64_t> sbDuration(std::string_view text);

// The host conditions of one sing-box rule.
struct sbHostsResult {
  std::vector<std::string> entries;  // canonical host entries, each once
  bool partial = false;              // entries and problems both
  std::string problems;              // each problem once, joined by "; "
};
sbHostsResult sbHosts(const base::json::Value& rule);

// The entries of every rule in order (repeats between rules kept), warning about logical
// rules, problems and conditions a rule set cannot hold.
std::vector<std::string> sbHostEntries(const std::vector<base::json::Value>& rules, warnings& w,
                                       std::string_view label);

// The entries of a sing-box source rule set; an unreadable file is one warning.
std::vector<std::string> parseSingBoxRuleSet(std::string_view bytes, warnings& w);

// The keys a rule of a rule set may carry without a warning ("type" aside).
const std::set<std::string, std::less<>>& sbRuleSetKeys();

}  // namespace orvo::proxy::importer
