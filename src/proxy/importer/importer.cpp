/*
 * Recognises a configuration file's format and passes it to the matching importer, and implements
 * the importers for the program's own profiles and for proxy lists. Import checks the size and
 * catches exceptions, then importDetected asks Detect for a kind and dispatches on it. Afterwards
 * it names the profile after the file. Detect branches on the first character of the trimmed,
 * UTF-8-converted head. XML and JSON-looking heads are checked first; everything else goes down
 * the text road in detectText, which tries section headers, YAML keys, share links, line
 * classification and finally the extension. Both native importers end with finalize.
 */
#include "proxy/importer/importer.hpp"

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"
#include "proxy/importer/clash.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/links.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/ppx.hpp"
#include "proxy/importer/ruleset.hpp"
#include "proxy/importer/singbox.hpp"
#include "proxy/importer/surge.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

using base::fail;

namespace {

// Detection looks at no more than this much of a file.
constexpr size_t kHeadSize = 1 << 20;
// The Proxifier root element must start within this much of the head.
constexpr size_t kPPXRootWindow = 8192;
// Non-blank lines of the head (or of its base64 body) on the text road.
constexpr size_t kHeadLines = 4000;
// Lines that classifyLines weighs.
constexpr size_t kClassifiedLines = 400;

// ASCII only, so a key starting with a non-ASCII letter is not a YAML top key here.
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The position of the "." that starts the extension of a base name, or npos. A leading "."
// belongs to the name (".hidden").
size_t extensionDot(std::string_view base) {
  const size_t dot = base.rfind('.');
  // Example: "rules.list.txt" gives the last dot, so the extension is ".txt"; ".hidden" has none.
  return dot == 0 ? std::string_view::npos : dot;
}

// The format kind of a head on the text road: configuration sections, YAML keys, share links
// (also inside a base64 body), then proxy lines against rule lines, then the extension.
std::string detectText(std::string_view head, std::string_view ext) {
  // Checks run strongest first: Surge section headers beat YAML keys, which beat links, so a Surge
  // file with share links in it stays "surge".
  const std::vector<std::string> lines = firstLines(head, kHeadLines);
  if (hasSurgeSections(lines)) return "surge";

  const auto keys = yamlTopKeys(lines);
  for (const char* k : {"proxies", "proxy-groups", "rules", "rule-providers", "proxy-providers",
                        "mixed-port", "socks-port", "redir-port", "tproxy-port",
                        "external-controller", "allow-lan", "tun", "sniffer"}) {
    if (keys.count(k) != 0) return "clash";
  }
  // "port" alone is too common; it counts only beside a Clash-style mode, dns or log-level key.
  if (keys.count("port") != 0 &&
      (keys.count("mode") != 0 || keys.count("dns") != 0 || keys.count("log-level") != 0)) {
    return "clash";
  }
  if (keys.count("payload") != 0) return "ruleset";

  if (countLinkLines(lines) >= 1) return "links";
  // A proxy list may come as one base64 body; its decoded lines are searched for links too.
  if (const auto decoded = decodeBase64Body(head)) {
    if (countLinkLines(firstLines(*decoded, kHeadLines)) >= 1) return "links";
  }
  const auto [proxyLines, ruleLines] = classifyLines(lines);
  // A tie between proxy and rule lines goes to "links".
  if (proxyLines >= 1 && proxyLines >= ruleLines) return "links";
  if (ruleLines >= 1) return "ruleset";

  // The extension decides only when the content gave no verdict.
  if (ext == ".ini" || ext == ".conf" || ext == ".sgmodule") return "surge";
  if (ext == ".ppx") return "ppx";
  if (ext == ".yml" || ext == ".yaml") return "clash";
  if (ext == ".json") return "singbox";
  return "unknown";
}

// A decoder's message with the line and column of a syntax error.
std::string decodeProblem(const base::Error& err, std::string_view text) {
  const auto* syntax = base::as<base::json::SyntaxError>(err);
  if (syntax == nullptr) return err.message();
  const size_t at = std::min(syntax->offset, text.size());
  const std::string_view before = text.substr(0, at);
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t lineStart = before.rfind('\n');
  const size_t column = lineStart == std::string_view::npos ? at : at - lineStart - 1;
  // Columns are counted in bytes; an offset just after a newline gives 0, which is shown as 1.
  return fmt::format("{} (line {}, column {})", err.message(), line, std::max<size_t>(column, 1));
}

// Detection, the importer of the kind, and the profile named after the file.
base::Result<ImportResult> importDetected(std::string_view data, std::string_view name) {
  const std::string kind = Detect(data, name);
  base::Result<ImportResult> res;
  if (kind == "links") {
    // Every branch leaves a Result; an unknown kind fails at once with the unrecognised-file
    // message.
    res = importLinks(data);
  } else if (kind == "velmora") {
    res = importNative(data);
  } else if (kind == "ppx") {
    res = ImportPPX(data);
  } else if (kind == "surge") {
    res = ImportSurge(data);
  } else if (kind == "clash") {
    res = ImportClash(data);
  } else if (kind == "ruleset") {
    res = importRuleSet(data, name);
  } else if (kind == "singbox") {
    res = ImportSingBox(data);
  } else {
    return fail(std::string(kUnrecognisedFile));
  }
  if (!res) return res;

  const std::string base = baseName(name);
  // With no usable base name the importer's own profile name stands.
  if (base.empty()) return res;
  const size_t dot = extensionDot(base);
  // Example: "My Servers.yaml" becomes the profile name "My Servers"; each proxy's origin gets the
  // full "My Servers.yaml".
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  model::Profile& p = res->profile;
  if (kind == "velmora") {
    // An own profile keeps a saved name; the file name is used only when the name is empty.
    if (p.Name.empty()) p.Name = std::move(stem);
    return res;
  }
  p.Name = std::move(stem);
  for (model::Proxy& x : *p.Proxies) {
    if (x.Imported.empty()) x.Imported = base;
  }
  return res;
}

}  // namespace

base::Result<ImportResult> Import(std::string_view data, std::string_view name) {
  // The limit is checked on the raw size, before detection touches the data.
  if (data.size() > kMaxFileSize) return fail(std::string(kFileTooLarge));
  try {
    return importDetected(data, name);
  } catch (...) {
    // Nothing but an exhausted memory can get here; it ends this import only.
    return fail(guardError("import", std::current_exception()));
  }
}

std::string Detect(std::string_view data, std::string_view name) {
  const std::string base = baseName(name);
  std::string ext;
  if (const size_t dot = extensionDot(base); dot != std::string::npos) {
    // Only ASCII letters are lowered, so ".YAML" matches ".yaml".
    ext = asciiLower(std::string_view(base).substr(dot));
  }

  // Only the first MiB is converted and trimmed; detection never reads past it.
  const std::string utf8 = toUTF8(std::string(data.substr(0, kHeadSize)));
  const std::string_view head = trim(utf8);
  if (head.empty()) return "unknown";
  switch (head.front()) {
    case '<':
      // An XML head never goes down the text road: without the Proxifier root early in the head or
      // a .ppx name it is "unknown".
      if (head.substr(0, kPPXRootWindow).find("<ProxifierProfile") != std::string_view::npos ||
          ext == ".ppx") {
        return "ppx";
      }
      return "unknown";
    case '{': {
      std::string verdict = detectJSON(head);
      if (!verdict.empty()) return verdict;
      // An object whose top-level keys name no known format is "sing-box" only when the file ends
      // in .json.
      return ext == ".json" ? "singbox" : "unknown";
    }
    case '/': {
      // A leading "/" may open a JSON comment or a text line such as a commented rule list, so
      // JSON is tried first, then the text road.
      std::string verdict = detectJSON(head);
      if (!verdict.empty()) return verdict;
      return detectText(head, ext);
    }
    default:
      return detectText(head, ext);
  }
}

std::string detectJSON(std::string_view head) {
  // Comments are stripped first so commented JSON scans; a head that does not scan as an object
  // gives no verdict.
  const auto scan = base::json::scanObjectKeys(stripJSONComments(std::string(head)));
  if (!scan) return {};
  const std::set<std::string, std::less<>> names(scan->keys.begin(), scan->keys.end());
  const auto has = [&](std::string_view k) { return names.count(k) != 0; };
  // The own format is tested first because it also has "proxies" and "rules"; it needs "options"
  // plus "version" or "groups".
  if (has("proxies") && has("rules") && has("options") && (has("version") || has("groups"))) {
    return "velmora";
  }
  for (std::string_view k : {"outbounds", "inbounds", "route", "endpoints", "experimental", "log",
                             "ntp", "certificate"}) {
    if (has(k)) return "singbox";
  }
  // "rules" with "version" and none of the keys above is taken as a rule set; "dns" alone is the
  // weakest sing-box sign, tested last.
  if (has("rules") && has("version")) return "ruleset";
  if (has("dns")) return "singbox";
  return {};
}

bool hasSurgeSections(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string_view t = trim(line);
    // At least three characters, so "[]" is skipped; the inner text is trimmed and lower-cased, so
    // "[ Proxy Group ]" matches "proxy group".
    if (t.size() < 3 || t.front() != '[' || t.back() != ']') continue;
    if (surgeSections().count(base::toLowerUnicode(trim(t.substr(1, t.size() - 2)))) != 0) {
      return true;
    }
  }
  return false;
}

std::set<std::string, std::less<>> yamlTopKeys(const std::vector<std::string>& lines) {
  std::set<std::string, std::less<>> keys;
  for (const std::string& line : lines) {
    // An indented line or a comment does not start with a letter, so only top-level keys pass.
    if (line.empty() || !isASCIILetter(line.front())) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (colon + 1 < line.size() && line[colon + 1] != ' ' && line[colon + 1] != '\t') continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
      return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    // Example: "Mixed-Port: 7890" records "mixed-port".
    if (plain) keys.insert(asciiLower(key));
  }
  return keys;
}

size_t countLinkLines(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) {
    const std::string_view t = trim(line);
    const size_t sep = t.find("://");
    // A line beginning with "://" has no scheme and is skipped.
    if (sep == std::string_view::npos || sep == 0) continue;
    if (lookupScheme(base::toLowerUnicode(t.substr(0, sep))) != nullptr) ++n;
  }
  return n;
}

std::pair<size_t, size_t> classifyLines(const std::vector<std::string>& lines) {
  size_t proxyLines = 0;
  size_t ruleLines = 0;
  const size_t n = std::min(lines.size(), kClassifiedLines);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view t = trim(lines[i]);
    // Lines starting with "#", "!" or "//" are comments and count for neither side.
    if (t.empty() || t.front() == '#' || t.front() == '!' || t.substr(0, 2) == "//") continue;
    model::Proxy p;
    // A line counts as a proxy when it parses as a bulk proxy line with socks5 as the default
    // type; a fresh Proxy is used each time.
    if (parseBulkLine(t, "socks5", p)) {
      ++proxyLines;
      continue;
    }
    const std::vector<std::string_view> parts = base::fieldsUnicode(t);
    // An IP literal followed by at least one more field reads as a hosts-file entry.
    if (parts.size() >= 2 && isIPLiteral(parts[0])) {  // a hosts-file entry
      ++ruleLines;
      continue;
    }
    const size_t comma = t.find(',');
    if (comma == std::string_view::npos) {
      std::string_view host = t;  // also an adblock line: ||host^
      // Example: "||ads.example.com^" is reduced to "ads.example.com" before the host check; a
      // bare host line passes unchanged.
      if (host.substr(0, 2) == "||") host.remove_prefix(2);
      if (!host.empty() && host.front() == '.') host.remove_prefix(1);
      if (!host.empty() && host.back() == '^') host.remove_suffix(1);
      if (parseHost(host)) ++ruleLines;
      continue;
    }
    // A comma line is a rule when its first field, trimmed and upper-cased, is a known rule type:
    // "domain-suffix,example.com,Proxy" counts.
    if (ruleKeywords().count(base::toUpperUnicode(trim(t.substr(0, comma)))) != 0) ++ruleLines;
  }
  return {proxyLines, ruleLines};
}

base::Result<ImportResult> importNative(std::string_view data) {
  // Decoding starts from the default profile so missing settings keep default values; the three
  // lists are reset so an absent list can be told from an empty one.
  model::Profile p = model::Defaults("");
  p.Proxies.reset();
  p.Groups.reset();
  p.Rules.reset();
  const std::string text = stripJSONComments(toUTF8(std::string(data)));
  if (base::Status st = base::json::decode(text, p); !st) {
    return fail(base::errorf("this Orvo Proxy Manager profile cannot be read: {}",
                             decodeProblem(st.error(), text)));
  }

  if (!p.Proxies) p.Proxies.emplace();
  if (!p.Groups) p.Groups.emplace();
  // A file without rules gets the default rules; missing proxies and groups become empty lists.
  if (!p.Rules) p.Rules = model::Defaults("").Rules;

  warnings w;
  // Fields unknown to this version are not kept; any version above 1 is warned about and then
  // saved as 1.
  if (p.Version > 1) {
    w.add(
        "This profile was saved by a newer version of Orvo Proxy Manager (format {}); settings "
        "this version does not know were left out.",
        p.Version);
  }
  p.Version = 1;
  model::Options& o = p.Options;
  if (o.AllowLAN && (o.InboundUser.empty() || o.InboundPass.empty())) {
    o.AllowLAN = false;
    w.addText(std::string(kAllowLanOff));
  }
  finalize(p, w);
  return ImportResult{std::move(p), "velmora", w.out()};
}

base::Result<ImportResult> importLinks(std::string_view data) {
  linksResult parsed = ParseLinksAs(data, "socks5");
  // An absent list means the input failed as a whole; its last warning becomes the error.
  if (!parsed.proxies) {
    // The list could not be read as a whole; the closing warning says why.
    return fail(parsed.warnings.empty() ? std::string("the list could not be read")
                                        : parsed.warnings.back());
  }
  if (parsed.proxies->empty()) {
    std::string msg = "no proxies could be read from the list";
    // With no proxies read, the first warning is added to explain why.
    if (!parsed.warnings.empty()) msg += " (" + parsed.warnings.front() + ")";
    return fail(std::move(msg));
  }
  warnings w;
  // The list parser's warnings are added before finalize runs, so they come first in the output.
  for (std::string& text : parsed.warnings) w.addText(std::move(text));
  model::Profile p = newProfile();
  p.Proxies = std::move(parsed.proxies);
  finalize(p, w);
  return ImportResult{std::move(p), "links", w.out()};
}

// Built once, on first use, as a function-local static.
const std::set<std::string, std::less<>>& surgeSections() {
  static const std::set<std::string, std::less<>> kSections{
      "general", "proxy",          "proxy group", "rule",   "host",      "url rewrite",
      "mitm",    "header rewrite", "replica",     "script", "map local", "body rewrite"};
  return kSections;
}

const std::set<std::string, std::less<>>& ruleKeywords() {
  static const std::set<std::string, std::less<>> kKeywords{"DOMAIN",
                                                            "DOMAIN-SUFFIX",
                                                            "DOMAIN-KEYWORD",
                                                            "DOMAIN-REGEX",
                                                            "DOMAIN-WILDCARD",
                                                            "DOMAIN-SET",
                                                            "GEOSITE",
                                                            "GEOIP",
                                                            "IP-CIDR",
                                                            "IP-CIDR6",
                                                            "IP-SUFFIX",
                                                            "IP-ASN",
                                                            "SRC-GEOIP",
                                                            "SRC-IP-ASN",
                                                            "SRC-IP-CIDR",
                                                            "SRC-IP-SUFFIX",
                                                            "SRC-IP",
                                                            "DST-PORT",
                                                            "DEST-PORT",
                                                            "SRC-PORT",
                                                            "IN-PORT",
                                                            "IN-TYPE",
                                                            "IN-USER",
                                                            "IN-NAME",
                                                            "PROCESS-NAME",
                                                            "PROCESS-PATH",
                                                            "PROCESS-NAME-REGEX",
                                                            "PROCESS-PATH-REGEX",
                                                            "PROCESS-NAME-WILDCARD",
                                                            "PROCESS-PATH-WILDCARD",
                                                            "UID",
                                                            "NETWORK",
                                                            "DSCP",
                                                            "RULE-SET",
                                                            "AND",
                                                            "OR",
                                                            "NOT",
                                                            "SUB-RULE",
                                                            "MATCH",
                                                            "FINAL",
                                                            "USER-AGENT",
                                                            "URL-REGEX",
                                                            "PROTOCOL",
                                                            "SUBNET",
                                                            "SCRIPT",
                                                            "CELLULAR-RADIO",
                                                            "DEVICE-NAME",
                                                            "HOSTNAME-TYPE",
                                                            "DEST-PORT-RANGE"};
  return kKeywords;
}

}  // namespace orvo::proxy::importer
