/*
 * Converts the text of Clash and Surge rule lines into conditions. Lines are split at commas, and
 * logical lines only at commas outside parentheses. Each simple rule type is mapped, through
 * parseHost, normPort or normApp, to a hosts, ports, apps, network or Wi-Fi condition, or to an
 * error that says why it is unsupported. RULE-SET and DOMAIN-SET values go to resolvers the caller
 * sets on the converter. IP rules without no-resolve are counted on the converter for a warning
 * given later.
 */
#include "proxy/importer/ruleconv.hpp"

#include "base/text.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

using base::fail;

namespace {

// The "ports" condition of a port rule's value: fields split at "/", "," and ";", each with
// ":" read as "-".
base::Result<cond> portCond(std::string_view value) {
  // The loop runs until start passes the end, so the last field is read. Empty fields are skipped,
  // as in "80,,443" or a trailing "/". "8000:8080" becomes "8000-8080" before normPort sees it.
  // The first bad field fails the whole condition, and a value made only of separators fails with
  // "no port".
  cond c{"ports", {}, {}};
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find_first_of("/,;", start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) {
      std::string field(value.substr(start, end - start));
      for (char& ch : field) {
        if (ch == ':') ch = '-';
      }
      auto port = normPort(field);
      if (!port) return fail(port.error());
      c.values.push_back(std::move(*port));
    }
    start = end + 1;
  }
  if (c.values.empty()) return fail(std::string("no port"));
  return c;
}

}  // namespace

// The final part is always pushed, so "" yields one empty part and "a," yields "a" and "". For
// example, "(A,b),(C,d)" yields two parts.
std::vector<std::string> splitTop(std::string_view text) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      if (depth > 0) --depth;
    } else if (ch == ',' && depth == 0) {
      parts.emplace_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.emplace_back(trim(text.substr(start)));
  return parts;
}

std::vector<std::string> splitRuleLine(std::string_view line) {
  // The first field decides how the line is split: "AND,((DOMAIN,a),(DST-PORT,443)),Proxy" gives
  // "AND", "((DOMAIN,a),(DST-PORT,443))" and "Proxy", while a plain line is split at every comma.
  const std::string first = base::toUpperUnicode(trim(line.substr(0, line.find(','))));
  if (first == "AND" || first == "OR" || first == "NOT" || first == "SUB-RULE") {
    return splitTop(line);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      parts.emplace_back(trim(line.substr(start)));
      return parts;
    }
    parts.emplace_back(trim(line.substr(start, comma - start)));
    start = comma + 1;
  }
}

bool hasParam(const std::vector<std::string>& params, std::string_view name) {
  for (const std::string& p : params) {
    if (base::equalFoldUnicode(trim(p), name)) return true;
  }
  return false;
}

base::Result<cond> hostCond(std::string_view entry) {
  auto h = parseHost(entry);
  if (!h) return fail(h.error());
  return cond{"hosts", {std::move(h->text)}, {}};
}

base::Result<cond> ruleConv::leaf(std::string_view type, std::string_view rawValue,
                                  const std::vector<std::string>& params) {
  const std::string_view value = trim(rawValue);
  if (type == "DOMAIN" || type == "DOMAIN-WILDCARD") return hostCond(value);
  // A leading "+." is removed first. A value that then starts with "." is prefixed with "*"
  // (".test" becomes "*.test"); any other value is prefixed with "+." ("shop.test" becomes
  // "+.shop.test") before parseHost reads it.
  if (type == "DOMAIN-SUFFIX") {
    std::string_view rest = value;
    if (rest.substr(0, 2) == "+.") rest.remove_prefix(2);
    if (!rest.empty() && rest.front() == '.') return hostCond("*" + std::string(rest));
    return hostCond("+." + std::string(rest));
  }
  // Keyword and regex values are wrapped as "keyword:value" and "/value/", the host-entry forms
  // that parseHost is given.
  if (type == "DOMAIN-KEYWORD") return hostCond("keyword:" + std::string(value));
  if (type == "DOMAIN-REGEX") return hostCond("/" + std::string(value) + "/");
  if (type == "IP-CIDR" || type == "IP-CIDR6") {
    // The count rises for each IP rule without no-resolve, even when parseHost then rejects the
    // value.
    if (!hasParam(params, "no-resolve")) ++noResolveCount;
    return hostCond(value);
  }
  if (type == "GEOIP") {
    // Only LAN and private, in any case, map to the "%LAN%" host entry; every other GeoIP value
    // fails.
    if (base::equalFoldUnicode(value, "LAN") || base::equalFoldUnicode(value, "private")) {
      return hostCond("%LAN%");
    }
    return fail(base::errorf("GeoIP rules ({}) are not supported", value));
  }
  if (type == "DST-PORT" || type == "DEST-PORT" || type == "DEST-PORT-RANGE") {
    return portCond(value);
  }
  if (type == "PROCESS-NAME" || type == "PROCESS-PATH" || type == "PROCESS-NAME-WILDCARD" ||
      type == "PROCESS-PATH-WILDCARD") {
    auto app = normApp(value);
    if (!app) return fail(app.error());
    return cond{"apps", {std::move(*app)}, {}};
  }
  // The value is lower-cased, so "TCP" is accepted as "tcp"; anything other than tcp or udp fails.
  if (type == "NETWORK" || type == "PROTOCOL") {
    std::string net = base::toLowerUnicode(value);
    if (net != "tcp" && net != "udp") {
      return fail(base::errorf("{} {} cannot be expressed (only TCP or UDP)", type, value));
    }
    return cond{"network", {std::move(net)}, {}};
  }
  // SUBNET is accepted only as "SSID:name", with "SSID" matched in any case. A name that normApp
  // rejects falls through to the same error.
  if (type == "SUBNET") {
    const size_t colon = value.find(':');
    if (colon != std::string_view::npos &&
        base::equalFoldUnicode(trim(value.substr(0, colon)), "SSID")) {
      if (auto name = normApp(value.substr(colon + 1))) {
        return cond{"Wi-Fi", {std::move(*name)}, {}};
      }
    }
    return fail(base::errorf("SUBNET {} cannot be expressed (only SSID:name)", value));
  }
  // Without a resolver, these types fall through to the generic branches below.
  if (type == "RULE-SET" && ruleSets) return ruleSets(value);
  if (type == "DOMAIN-SET" && domainSets) return domainSets(value);
  if (type == "GEOSITE") return fail(base::errorf("GeoSite rules ({}) are not supported", value));
  if (type == "IP-ASN" || type == "SRC-IP-ASN")
    return fail(std::string("ASN rules are not supported"));
  if (type == "IP-SUFFIX") return fail(std::string("IP-SUFFIX rules are not supported"));
  if (type == "SRC-IP" || type == "SRC-PORT" || type == "SRC-GEOIP" || type == "SRC-IP-CIDR" ||
      type == "SRC-IP-SUFFIX") {
    return fail(std::string("source-address rules are not supported"));
  }
  if (type == "IN-PORT" || type == "IN-TYPE" || type == "IN-USER" || type == "IN-NAME") {
    return fail(std::string("inbound rules are not supported"));
  }
  if (type == "URL-REGEX" || type == "USER-AGENT") {
    return fail(std::string("HTTP request rules are not supported"));
  }
  if (type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX") {
    return fail(std::string("process regular expressions are not supported"));
  }
  // Known rule keywords not handled above fail as unsupported; any other type fails as unknown.
  if (ruleKeywords().count(type) != 0) {
    return fail(base::errorf("{} rules are not supported", type));
  }
  return fail(quoted("unknown rule type {}", type));
}

}  // namespace orvo::proxy::importer
