/*
 * Reads rule-set text in several formats into a flat list of host entries. parseRuleSet picks a
 * reader from the format name (Clash rule-set names first, then aliases, then detection from the
 * content), runs it and drops repeated entries, keeping the first. Every reader walks lines
 * through eachLine or tokens through parseHost and stores parseHost's normalised text; a bad line
 * or item adds a warning and is skipped rather than ending the read. ParseRuleSet and
 * importRuleSet convert the bytes to UTF-8 first and wrap the result, as one joined text or as a
 * profile holding a single rule set.
 */
#include "proxy/importer/ruleset.hpp"

#include <unordered_set>

#include "base/text.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/ruleconv.hpp"
#include "proxy/importer/sbjson.hpp"
#include "proxy/importer/yaml.hpp"

namespace orvo::proxy::importer {

namespace {

// Lines that detection and the "payload:" search look at.
constexpr size_t kDetectLines = 400;
// clashLines treats a file as YAML only when "payload:" starts one of this many leading lines; a
// later one leaves the file read as plain lines.
constexpr size_t kPayloadLines = 200;

constexpr std::string_view kRuleSetLabel = "rule set";

// A line or item as warnings quote it.
std::string lineQuote(std::string_view text) { return quoteInput(clip(text, 60)); }

// An empty text counts as a comment, so eachLine and detection skip blank lines too; substr keeps
// the "//" test valid on one-character texts.
bool isComment(std::string_view t) {
  return t.empty() || t.front() == '#' || t.front() == '!' || t.substr(0, 2) == "//";
}

// The kinds the cidr and ipcidr readers accept and that detection counts as address lines.
bool isAddressKind(hostKind k) {
  return k == hostKind::singleAddr || k == hostKind::addrRange || k == hostKind::network;
}

// The reader an alias names, or empty.
std::string_view aliasReader(std::string_view name) {
  // The name arrives trimmed and lower-cased from parseRuleSet and is compared exactly; an unknown
  // name gives an empty view, which sends the caller to content detection.
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"list", "clash"},         {"text", "clash"},          {"yaml", "clash"},
      {"surge", "clash"},        {"mihomo", "clash"},        {"classical", "clash"},
      {"domain", "domains"},     {"domains", "domains"},     {"domainset", "domains"},
      {"domain-set", "domains"}, {"domain-list", "domains"}, {"cidr", "cidr"},
      {"ipcidr", "cidr"},        {"ip-cidr", "cidr"},        {"plain-cidr", "cidr"},
      {"ours", "ours"},          {"model", "ours"},          {"native", "ours"},
      {"velmora", "ours"},       {"json", "singbox"},        {"singbox", "singbox"},
      {"sing-box", "singbox"},   {"source", "singbox"},      {"hosts", "hosts"},
      {"hosts-file", "hosts"}};
  for (const auto& [alias, reader] : kAliases) {
    if (alias == name) return reader;
  }
  return {};
}

// One line of the own grammar: every item as parseHost reads it.
void ownGrammarLine(size_t n, std::string_view line, std::vector<std::string>& out, warnings& w) {
  // Items are judged one by one: a bad item is warned about and skipped while the other items of
  // the same line are still kept.
  for (const listToken& item : tokenizeList(line, kHostEntries)) {
    auto h = parseHost(item.text);
    if (!h) {
      w.add("line {}: {} was skipped: {}", n, lineQuote(item.text), h.error().message());
      continue;
    }
    out.push_back(std::move(h->text));
  }
}

std::vector<std::string> readDomains(std::string_view bytes, warnings& w) {
  std::vector<std::string> out;
  eachLine(bytes, [&](size_t n, std::string_view line) {
    auto e = domainsEntry(line);
    if (!e) {
      w.add("line {}: {} was skipped: {}", n, lineQuote(line), e.error().message());
      return;
    }
    out.push_back(std::move(*e));
  });
  return out;
}

std::vector<std::string> readCIDR(std::string_view bytes, warnings& w) {
  std::vector<std::string> out;
  eachLine(bytes, [&](size_t n, std::string_view line) {
    // The inline comment is removed before parsing, and the warning quotes the stripped text
    // rather than the whole line.
    const std::string text = stripInlineComment(line);
    auto h = parseHost(text);
    if (!h) {
      w.add("line {}: {} was skipped: {}", n, lineQuote(text), h.error().message());
    } else if (!isAddressKind(h->kind)) {
      w.add("line {}: {} is not an address or network and was skipped", n, lineQuote(text));
    } else {
      out.push_back(std::move(h->text));
    }
  });
  return out;
}

std::vector<std::string> readOwn(std::string_view bytes, warnings& w) {
  std::vector<std::string> out;
  eachLine(bytes, [&](size_t n, std::string_view line) { ownGrammarLine(n, line, out, w); });
  return out;
}

// The entries one after the other, each on its own line; an entry the list grammar would cut
// (a regular expression holding ";" or a blank) is written between quotes.
std::string joinEntries(const std::vector<std::string>& entries) {
  // Three extra bytes per entry cover the newline and two possible quotes, an upper bound: entries
  // of 5 and 7 bytes reserve 18.
  size_t size = 0;
  for (const std::string& e : entries) size += e.size() + 3;
  std::string out;
  out.reserve(size);
  for (const std::string& e : entries) {
    if (!out.empty()) out += '\n';
    // An entry holding a blank, tab or ";" is quoted so the list grammar reads it back as one
    // item.
    const bool quote = e.find_first_of(" \t;") != std::string::npos;  // joinList's rule
    if (quote) out += '"';
    out += e;
    if (quote) out += '"';
  }
  return out;
}

}  // namespace

ruleSetText ParseRuleSet(std::string_view data, std::string_view format) {
  // Oversized input is refused before any conversion: empty entries and a single warning.
  if (data.size() > kMaxFileSize) return {{}, {std::string(kFileTooLarge)}};
  warnings w;
  // Any exception, including one not derived from std::exception, becomes a closing warning after
  // those already gathered; the entries read so far are dropped.
  try {
    const std::string utf8 = toUTF8(std::string(data));
    const parsedRuleSet parsed = parseRuleSet(utf8, format, w);
    return {joinEntries(parsed.entries), w.out()};
  } catch (...) {
    w.add("the rule set could not be read ({})", faultText(std::current_exception()));
    return {{}, w.out()};
  }
}

parsedRuleSet parseRuleSet(std::string_view utf8, std::string_view format, warnings& w) {
  parsedRuleSet res;
  // Trimming and lower-casing make " Clash-Domain" match the same reader as "clash-domain".
  const std::string name = base::toLowerUnicode(trim(format));
  std::vector<std::string> entries;
  // A Clash rule-set name wins over aliases and detection, and its behavior steers clashPayload;
  // reader then records the normalised name, such as "clash-domain".
  if (const clashSetFormat clash = parseClashSetFormat(name); clash.ok) {
    entries = clashPayload(clashLines(utf8, w), clash.behavior, w, kRuleSetLabel);
    res.reader = name;
  } else {
    res.reader = std::string(aliasReader(name));
    if (res.reader.empty()) {
      res.reader = detectRuleSetFormat(utf8);
      // An empty format or "auto" asks for detection, so only another unknown name is worth a
      // warning.
      if (!name.empty() && name != "auto") {
        w.add("unknown rule-set format {}; it was read as {}", quoteInput(format),
              quoteInput(res.reader));
      }
    }
    if (res.reader == "clash") {
      entries = clashPayload(clashLines(utf8, w), "", w, kRuleSetLabel);
    } else if (res.reader == "domains") {
      entries = readDomains(utf8, w);
    } else if (res.reader == "cidr") {
      entries = readCIDR(utf8, w);
    } else if (res.reader == "ours") {
      entries = readOwn(utf8, w);
    } else if (res.reader == "hosts") {
      entries = parseHostsFile(utf8, w);
    } else {
      // The alias table and detectRuleSetFormat yield no other reader name, so this branch is the
      // sing-box reader.
      entries = parseSingBoxRuleSet(utf8, w);
    }
  }
  // The first of each text stays: marked through views of the texts in place, then moved.
  std::vector<bool> first(entries.size());
  {
    // The set holds views into entries, so no entry may move while it lives; the block ends it
    // before the moves below. For ["a","b","a"], first is [true,true,false] and the result is
    // ["a","b"].
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) first[i] = seen.insert(entries[i]).second;
  }
  res.entries.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (first[i]) res.entries.push_back(std::move(entries[i]));
  }
  return res;
}

clashSetFormat parseClashSetFormat(std::string_view name) {
  clashSetFormat f;
  // "clash" and "clash-" are accepted with no behavior, "clash-text" with text set and no
  // behavior, "clash-ipcidr-text" with behavior ipcidr and text set.
  if (name.substr(0, 5) != "clash") return f;
  std::string_view rest = name.substr(5);
  if (rest.empty() || rest == "-") {
    f.ok = true;
    return f;
  }
  if (rest.front() != '-') return f;
  rest.remove_prefix(1);
  if (rest == "text") {
    f.text = f.ok = true;
    return f;
  }
  // Once a behavior prefix matches, its tail decides alone: "clash-domainx" is rejected at once
  // without trying the other behaviors.
  for (const std::string_view behavior : {"domain", "ipcidr", "classical"}) {
    if (rest.substr(0, behavior.size()) != behavior) continue;
    const std::string_view tail = rest.substr(behavior.size());
    if (tail.empty() || tail == "-text") {
      f.behavior = std::string(behavior);
      f.text = !tail.empty();
      f.ok = true;
    }
    return f;
  }
  return f;
}

void eachLine(std::string_view bytes, const std::function<void(size_t, std::string_view)>& fn) {
  size_t n = 0;
  size_t start = 0;
  // Looping while start <= size reads text after the last newline, and a trailing newline yields
  // one last empty line that is skipped; n counts skipped lines too, so warnings name real file
  // lines.
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    ++n;
    const std::string_view t = trim(bytes.substr(start, end - start));
    if (!isComment(t)) fn(n, t);
    start = end + 1;
  }
}

std::string detectRuleSetFormat(std::string_view bytes) {
  const std::string_view all = trim(bytes);
  // Content opening with "{" is taken as sing-box JSON without looking at lines.
  if (!all.empty() && all.front() == '{') return "singbox";
  size_t hostsLines = 0, clashLinesN = 0, ownLines = 0, networkLines = 0, domainLines = 0;
  for (const std::string& raw : firstLines(bytes, kDetectLines)) {
    const std::string_view t = trim(raw);
    if (isComment(t)) continue;
    // A "payload:" line anywhere in the sampled lines decides Clash at once, whatever the earlier
    // lines looked like.
    if (t.substr(0, 8) == "payload:") return "clash";
    const std::string stripped = stripInlineComment(t);
    const auto fields = base::fieldsUnicode(stripped);
    // Each line lands in exactly one class, tested in this order: an IP literal followed by more
    // fields is a hosts line, then a comma means Clash, then the own grammar's markers, then an
    // address or network, else a domain.
    if (fields.size() >= 2 && isIPLiteral(fields[0])) {
      ++hostsLines;
    } else if (t.find(',') != std::string_view::npos) {
      ++clashLinesN;
    } else if (t.find(';') != std::string_view::npos ||
               base::equalFoldUnicode(t.substr(0, 8), "keyword:") || t.front() == '%' ||
               (t.size() > 2 && t.front() == '/' && t.back() == '/')) {
      ++ownLines;
    } else if (auto h = parseHost(t); h && isAddressKind(h->kind)) {
      ++networkLines;
    } else {
      ++domainLines;
    }
  }
  // Hosts wins when its lines are at least all other non-address lines together: three hosts lines
  // and one domain line give "hosts"; one hosts line and two domain lines fall through to
  // "domains".
  if (hostsLines >= 1 && hostsLines >= clashLinesN + ownLines + domainLines) return "hosts";
  if (clashLinesN >= 1) return "clash";
  if (ownLines >= 1) return "ours";
  // A single domain-looking line is enough to keep an address list from being read as cidr.
  if (networkLines >= 1 && domainLines == 0) return "cidr";
  return "domains";
}

std::vector<std::string> clashLines(std::string_view bytes, warnings& w) {
  std::vector<std::string> lines;
  bool yaml = false;
  for (const std::string& raw : firstLines(bytes, kPayloadLines)) {
    if (trim(raw).substr(0, 8) == "payload:") {
      yaml = true;
      break;
    }
  }
  if (!yaml) {
    eachLine(bytes, [&](size_t, std::string_view line) { lines.emplace_back(line); });
    return lines;
  }
  // A YAML parse failure becomes a warning with no lines; a missing top mapping gives no lines
  // silently, and non-scalar payload items are skipped silently.
  auto doc = parseYAML(bytes, kRuleSetLabel);
  if (!doc) {
    w.addText(doc.error().message());
    return lines;
  }
  yw walker(*doc);
  const ymap top = walker.mapping(doc->root());
  if (!top.exists()) return lines;
  for (const ynode item : walker.seq(top.at("payload"))) {
    if (const auto s = walker.scalar(item)) lines.emplace_back(*s);
  }
  return lines;
}

std::vector<std::string> clashPayload(const std::vector<std::string>& lines,
                                      std::string_view behavior, warnings& w,
                                      std::string_view label) {
  std::vector<std::string> out;
  ruleConv rc;
  for (const std::string& raw : lines) {
    std::string_view line = trim(raw);
    // One matching pair of outer quotes is removed, so "'DOMAIN,a.b'" is read as DOMAIN,a.b.
    if (line.size() > 1 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = trim(line.substr(1, line.size() - 2));
    }
    if (line.empty() || line.front() == '#') continue;
    // A classical line, or any comma line when no behavior is set, is converted as TYPE,VALUE with
    // the remaining parts as params; only plain host conditions without a rule set yield entries,
    // possibly several.
    if (behavior == "classical" || (behavior.empty() && line.find(',') != std::string_view::npos)) {
      std::vector<std::string> parts = splitRuleLine(line);
      if (parts.size() < 2) {
        w.add("{}: {} was skipped (expected TYPE,VALUE)", label, lineQuote(line));
        continue;
      }
      const std::vector<std::string> params(parts.begin() + 2, parts.end());
      auto c = rc.leaf(base::toUpperUnicode(parts[0]), parts[1], params);
      if (!c) {
        w.add("{}: {} was skipped: {}", label, lineQuote(line), c.error().message());
      } else if (c->field != "hosts" || !c->ruleSet.empty()) {
        w.add("{}: {} was skipped (rule sets hold hosts only)", label, lineQuote(line));
      } else {
        for (std::string& v : c->values) out.push_back(std::move(v));
      }
      continue;
    }
    // The ipcidr behavior keeps only addresses and networks.
    if (behavior == "ipcidr") {
      auto h = parseHost(line);
      if (!h) {
        w.add("{}: {} was skipped: {}", label, lineQuote(line), h.error().message());
      } else if (!isAddressKind(h->kind)) {
        w.add("{}: {} is not an address or network and was skipped", label, lineQuote(line));
      } else {
        out.push_back(std::move(h->text));
      }
      continue;
    }
    // Everything else, the domain behavior or a comma-free line with no behavior, is read as a
    // Clash domain entry.
    auto e = clashDomainEntry(line);
    if (!e) {
      w.add("{}: {} was skipped: {}", label, lineQuote(line), e.error().message());
      continue;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::string> clashDomainEntry(std::string_view text) {
  if (text == "*") return std::string("%SimpleHostnames%");
  // A leading "." is widened with "*" in front, so ".a.b" is parsed as "*.a.b"; "+.a.b" and plain
  // names are parsed as written.
  base::Result<hostPattern> h = (!text.empty() && text.front() == '.' && text.substr(0, 2) != "+.")
                                    ? parseHost("*" + std::string(text))
                                    : parseHost(text);
  if (!h) return base::fail(h.error());
  return std::move(h->text);
}

base::Result<std::string> suffixEntry(std::string_view domain) {
  std::string_view t = trim(domain);
  // "+.a.b", ".a.b", "+a.b" and "a.b" all become parseHost("+.a.b").
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (!t.empty() && t.front() == '.') t.remove_prefix(1);
  auto h = parseHost("+." + std::string(t));
  if (!h) return base::fail(h.error());
  return std::move(h->text);
}

base::Result<std::string> domainsEntry(std::string_view line) {
  std::string text = stripInlineComment(line);
  // Attributes after " @" are cut before anything else is looked at.
  if (const size_t at = text.find(" @"); at != std::string::npos) text.resize(at);
  const std::string_view t = trim(text);
  // The ad-block form "||a.b^" becomes the suffix entry of "a.b"; the caret is optional.
  if (t.substr(0, 2) == "||") {
    std::string_view rest = t.substr(2);
    if (!rest.empty() && rest.back() == '^') rest.remove_suffix(1);
    return suffixEntry(rest);
  }
  const auto hostText = [](base::Result<hostPattern> h) -> base::Result<std::string> {
    if (!h) return base::fail(h.error());
    return std::move(h->text);
  };
  // The prefix form needs exactly one colon, so a text with several colons skips the prefix check;
  // an unknown prefix falls through to parseHost of the whole text.
  if (const size_t colon = t.find(':');
      colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
    const std::string prefix = base::toLowerUnicode(t.substr(0, colon));
    const std::string_view rest = t.substr(colon + 1);
    if (prefix == "full") return hostText(parseHost(rest));
    if (prefix == "domain") return suffixEntry(rest);
    if (prefix == "regexp") return hostText(parseHost("/" + std::string(rest) + "/"));
    if (prefix == "keyword") return hostText(parseHost("keyword:" + std::string(rest)));
    // Include lines fail, and readDomains turns the failure into a warning for that line.
    if (prefix == "include" || prefix == "ext") {
      return base::fail(std::string("includes are not supported"));
    }
  }
  auto h = parseHost(t);
  // A text parseHost rejects gets a second chance as a suffix entry, whose error is the one
  // reported.
  if (!h) return suffixEntry(t);
  // suffixEntry of a name parseHost read as exact (no leading "+" or ".", no wildcard) is that
  // name with "+." in front, and of a suffix the suffix itself: no second reading is needed.
  if (h->kind == hostKind::exactName) return "+." + h->text;
  return std::move(h->text);
}

std::vector<std::string> parseHostsFile(std::string_view bytes, warnings& w) {
  std::vector<std::string> out;
  eachLine(bytes, [&](size_t n, std::string_view line) {
    const std::string text = stripInlineComment(line);
    const auto fields = base::fieldsUnicode(text);
    // A line that is not an address followed by names is read in the own grammar, so mixed files
    // keep their plain entries.
    if (fields.size() < 2 || !isIPLiteral(fields[0])) {
      ownGrammarLine(n, text, out, w);
      return;
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      // Local names are left out silently, compared in lower case against hostsLocalNames.
      if (hostsLocalNames().count(base::toLowerUnicode(fields[i])) != 0) continue;
      auto h = parseHost(fields[i]);
      if (!h) {
        w.add("line {}: {} was skipped: {}", n, lineQuote(fields[i]), h.error().message());
      } else if (h->kind != hostKind::exactName && h->kind != hostKind::wildcard) {
        w.add("line {}: {} is not a host name and was skipped", n, lineQuote(fields[i]));
      } else {
        out.push_back(std::move(h->text));
      }
    }
  });
  return out;
}

base::Result<ImportResult> importRuleSet(std::string_view data, std::string_view name) {
  return guard(kRuleSetLabel, [&]() -> base::Result<ImportResult> {
    warnings w;
    const std::string utf8 = toUTF8(std::string(data));
    // An empty format always goes to content detection, with no unknown-format warning.
    parsedRuleSet parsed = parseRuleSet(utf8, "", w);
    if (parsed.entries.empty()) {
      std::string msg = "the rule set has no entries that could be read";
      const std::vector<std::string> said = w.out();
      // The first warning is appended because it usually says why nothing could be read.
      if (!said.empty()) msg += " (" + said.front() + ")";
      return base::fail(std::move(msg));
    }
    const std::string base = baseName(name);
    const size_t dot = base.rfind('.');
    model::RuleSet rs;
    rs.ID = "rs1";
    // The last extension is cut: "ads.list" gives "ads" and "a.b.txt" gives "a.b", while ".hidden"
    // keeps its whole name because the dot is at 0.
    rs.Name = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    if (rs.Name.empty()) rs.Name = "Imported rule set";
    // The entries are stored in the joined, quoted form that ParseRuleSet also returns; the fixed
    // ID is unique since the profile holds only this rule set.
    rs.Format = "hosts";
    rs.Entries = joinEntries(parsed.entries);
    model::Profile p = newProfile();
    p.RuleSets = std::vector<model::RuleSet>{std::move(rs)};
    finalize(p, w);
    return ImportResult{std::move(p), "ruleset", w.out()};
  });
}

const std::set<std::string, std::less<>>& hostsLocalNames() {
  // Built once on first call; the transparent comparator allows lookups with keys other than
  // std::string.
  static const std::set<std::string, std::less<>> kNames{
      "localhost",     "localhost.localdomain", "local",        "broadcasthost",
      "ip6-localhost", "ip6-loopback",          "ip6-localnet", "ip6-mcastprefix",
      "ip6-allnodes",  "ip6-allrouters",        "ip6-allhosts", "0.0.0.0"};
  return kNames;
}

}  // namespace orvo::proxy::importer
