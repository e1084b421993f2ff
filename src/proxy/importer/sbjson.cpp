/*
 * Reads JSON leniently for the sing-box importer. decodeJSONObject converts the bytes to UTF-8 and
 * strips comments before parsing, then reports a syntax error with the line computed from the
 * error offset. jstr, jint and jlist read one member through scalarText and decimalInt, and they
 * treat a member that is absent or of the wrong kind as empty. sbHosts maps one rule's host
 * conditions to list-grammar entries through parseHost and keeps each distinct problem.
 * sbHostEntries runs sbHosts over every rule of a rule set, and parseSingBoxRuleSet feeds it the
 * "rules" array of a decoded file.
 */
#include "proxy/importer/sbjson.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"
#include "proxy/importer/lists.hpp"

namespace orvo::proxy::importer {

using base::json::Kind;
using base::json::Value;

namespace {

// A decimal integer: an optional sign and digits only, within the signed 64-bit range.
std::optional<int64_t> decimalInt(std::string_view t) {
  // The sign is read before it is stripped. A negative number is built by subtracting digits, so
  // "-9223372036854775808" still fits even though its magnitude is larger than INT64_MAX.
  const bool negative = !t.empty() && t.front() == '-';
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  // A lone sign or an empty text is not a number.
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Every step checks for overflow. For "9223372036854775808" the last addition overflows, so
    // the result is nullopt rather than a wrapped value.
    if (__builtin_mul_overflow(n, 10, &n) ||
        (negative ? __builtin_sub_overflow(n, digit, &n) : __builtin_add_overflow(n, digit, &n))) {
      return std::nullopt;
    }
  }
  return n;
}

// The text of a scalar member (trimmed), or nullopt for null, lists and objects.
std::optional<std::string> scalarText(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
    case Kind::Number:
      // A number comes back as written, so "1.50" stays "1.50" and is not reformatted.
      return std::string(trim(v.text()));
    case Kind::Bool:
      return std::string(v.boolean() ? "true" : "false");
    default:
      return std::nullopt;
  }
}

// A null object reads as having no members, so accessors can be chained over objects that may be
// missing.
const Value* member(const Value* obj, std::string_view key) {
  return obj == nullptr ? nullptr : obj->find(key);
}

}  // namespace

base::Result<Value> decodeJSONObject(std::string_view bytes, std::string_view label) {
  const std::string text = stripJSONComments(toUTF8(std::string(bytes)));
  auto first = base::json::parseFirst(text);
  if (!first) {
    if (const auto* syntax = base::as<base::json::SyntaxError>(first.error())) {
      const std::string_view before =
          std::string_view(text).substr(0, std::min(syntax->offset, text.size()));
      const auto line = std::count(before.begin(), before.end(), '\n') + 1;
      return base::fail(base::errorf("{}: the file is not valid JSON (line {}: {})", label, line,
                                     first.error().message()));
    }
    return base::fail(
        base::errorf("{}: the file is not valid JSON ({})", label, first.error().message()));
  }
  // A top level that is an array or a scalar is rejected, because every caller looks up named
  // members.
  if (first->value.kind() != Kind::Object) {
    return base::fail(base::errorf("{}: the top level is not a JSON object", label));
  }
  return std::move(first->value);
}

std::string jstr(const Value* obj, std::string_view key) {
  const Value* v = member(obj, key);
  if (v == nullptr) return {};
  return scalarText(*v).value_or(std::string());
}

std::optional<int64_t> jint(const Value* obj, std::string_view key) {
  const Value* v = member(obj, key);
  // Booleans, lists and objects give nullopt. A number written "1.5" or "1e3" also fails, because
  // decimalInt accepts digits only.
  if (v == nullptr || (v->kind() != Kind::Number && v->kind() != Kind::String)) {
    return std::nullopt;
  }
  return decimalInt(trim(v->text()));
}

std::vector<std::string> jlist(const Value* obj, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = member(obj, key);
  if (v == nullptr) return out;
  if (v->kind() == Kind::Array) {
    for (const Value& item : v->items()) {
      if (auto t = scalarText(item); t && !t->empty()) out.push_back(std::move(*t));
    }
    return out;
  }
  // A single scalar reads as a list of one, so "domain": "a.com" and "domain": ["a.com"] give the
  // same result.
  if (auto t = scalarText(*v); t && !t->empty()) out.push_back(std::move(*t));
  return out;
}

std::optional<int64_t> sbDuration(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  int64_t seconds = 0;
  std::string_view rest = t;
  // The search starts at 1 so that a leading 'd' is not taken as the days separator. For "1d12h",
  // days "1" gives 86400 and the rest "12h" gives 43200, for a total of 129600. "7d" returns
  // 604800 at once.
  if (const size_t d = t.find('d', 1); d != std::string_view::npos) {
    const auto days = decimalInt(t.substr(0, d));
    if (!days || __builtin_mul_overflow(*days, int64_t{86400}, &seconds)) return std::nullopt;
    rest = t.substr(d + 1);
    if (rest.empty()) return seconds;
  }
  const auto d = base::parseDuration(rest);
  if (!d) return std::nullopt;
  // duration_cast truncates, so "1500ms" gives 1 second.
  const int64_t part = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  if (__builtin_add_overflow(seconds, part, &seconds)) return std::nullopt;
  return seconds;
}

sbHostsResult sbHosts(const Value& rule) {
  sbHostsResult res;
  std::vector<std::string> problems;
  std::unordered_set<std::string> seenEntries;
  std::unordered_set<std::string> seenProblems;
  // Problems are kept once each, in the order first seen.
  const auto problem = [&](std::string text) {
    if (seenProblems.insert(text).second) problems.push_back(std::move(text));
  };
  const auto entry = [&](const std::string& text) {
    auto h = parseHost(text);
    if (!h) {
      problem(h.error().message());
      return;
    }
    // Repeats are detected on parseHost's canonical text, not on the raw input.
    if (seenEntries.insert(h->text).second) res.entries.push_back(std::move(h->text));
  };
  for (const std::string& v : jlist(&rule, "domain")) entry(v);
  for (const std::string& v : jlist(&rule, "domain_suffix")) {
    // ".example.com" becomes "*.example.com", and "example.com" becomes "+.example.com".
    entry(!v.empty() && v.front() == '.' ? "*" + v : "+." + v);
  }
  for (const std::string& v : jlist(&rule, "domain_keyword")) entry("keyword:" + v);
  for (const std::string& v : jlist(&rule, "domain_regex")) entry("/" + v + "/");
  for (const std::string& v : jlist(&rule, "ip_cidr")) entry(v);
  if (const Value* p = rule.find("ip_is_private")) {
    if ((p->kind() == Kind::Bool && p->boolean()) ||
        (p->kind() == Kind::String && parseBool(p->text(), false))) {
      entry("%LAN%");
    }
  }
  for (const std::string& v : jlist(&rule, "geoip")) {
    // "private" is matched without regard to case. Any other GeoIP code is reported as a problem
    // rather than turned into an entry.
    if (base::equalFoldUnicode(v, "private")) {
      entry("%LAN%");
    } else {
      problem("GeoIP " + v + " is not supported");
    }
  }
  for (const std::string& v : jlist(&rule, "geosite"))
    problem("GeoSite " + v + " is not supported");
  for (const std::string& p : problems) {
    if (!res.problems.empty()) res.problems += "; ";
    res.problems += p;
  }
  // partial is set only when some entries were made and some conditions were also refused.
  res.partial = !res.entries.empty() && !problems.empty();
  return res;
}

std::vector<std::string> sbHostEntries(const std::vector<Value>& rules, warnings& w,
                                       std::string_view label) {
  // A rule that is not an object reads as an empty object, so it adds no entries and no warnings.
  static const Value kEmpty;
  std::vector<std::string> out;
  for (const Value& item : rules) {
    const Value& rule = item.kind() == Kind::Object ? item : kEmpty;
    if (jstr(&rule, "type") == "logical") {
      w.add("{}: a logical rule was skipped", label);
      continue;
    }
    sbHostsResult hosts = sbHosts(rule);
    if (!hosts.problems.empty()) w.add("{}: {}", label, hosts.problems);
    std::vector<std::string_view> names;
    // Keys are sorted so the order of the warnings does not depend on the member order in the
    // file.
    for (const auto& m : rule.members()) names.push_back(m.key);
    std::sort(names.begin(), names.end());
    for (const std::string_view name : names) {
      if (name == "type" || sbRuleSetKeys().count(name) != 0) continue;
      w.add("{}: the {} condition was skipped (rule sets hold hosts only)", label, name);
    }
    // Repeats across rules are kept; sbHosts removes them only within one rule.
    for (std::string& e : hosts.entries) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> parseSingBoxRuleSet(std::string_view bytes, warnings& w) {
  auto obj = decodeJSONObject(bytes, "rule set");
  if (!obj) {
    w.addText(obj.error().message());
    return {};
  }
  const Value* rules = obj->find("rules");
  // A missing "rules" member, or one that is not a list, gives no entries and no warning.
  if (rules == nullptr || rules->kind() != Kind::Array) return {};
  return sbHostEntries(rules->items(), w, "rule set");
}

const std::set<std::string, std::less<>>& sbRuleSetKeys() {
  // The set is built once on first use. std::less<> lets a string_view be looked up without
  // building a string.
  static const std::set<std::string, std::less<>> kKeys{
      "domain",        "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr",
      "ip_is_private", "geoip",         "geosite",        "rule_set"};
  return kKeys;
}

}  // namespace orvo::proxy::importer
