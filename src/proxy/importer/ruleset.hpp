// Rule-set files: Clash/mihomo rule providers (YAML "payload" or plain text; behaviors domain,
// ipcidr and classical), plain domain lists (with the prefixes of v2ray-style lists and the
// "||" form of ad-block lists), plain address lists, hosts files, sing-box source rule sets
// and lists in the profile's own list grammar, all read into host entries.
//
// Reading a large file can take seconds: callers on an event loop run it in base::blocking.
// Every function is a pure function of its arguments.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

// What the rule-set refresh receives: the entries, one a line (an entry holding a blank, a
// tab or ";" between double quotes, as joinList writes an item), and the warnings. Never
// fails: a file over 20 MiB, an exhausted budget or a fault gives the empty text and a
// closing warning; an empty text alone means nothing could be read.
struct ruleSetText {
  std::string entries;
  std::vector<std::string> warnings;
};
ruleSetText ParseRuleSet(std::string_view data, std::string_view format);

// The entries (each once, in file order) of UTF-8 text read with the format name, and the
// reader used: "clash", "domains", "cidr", "ours", "singbox", "hosts", or the normalised Clash
// name when one was given.
struct parsedRuleSet {
  std::vector<std::string> entries;
  std::string reader;
};
parsedRuleSet parseRuleSet(std::string_view utf8, std::string_view format, warnings& w);

// A Clash rule-set name ("clash", "clash-domain", "clash-ipcidr-text", ...), compared exactly:
// its behavior (empty when none is named) and whether it names the text form.
struct clashSetFormat {
  std::string behavior;
  bool text = false;
  bool ok = false;  // the name is a Clash rule-set name
};
clashSetFormat parseClashSetFormat(std::string_view name);

// The raw lines of a Clash rule provider: the items of a YAML "payload", or the content lines.
std::vector<std::string> clashLines(std::string_view bytes, warnings& w);

// The entries of payload lines for a behavior ("", "domain", "ipcidr", "classical"); repeats
// kept. Warnings begin with the label.
std::vector<std::string> clashPayload(const std::vector<std::string>& lines,
                                      std::string_view behavior, warnings& w,
                                      std::string_view label);

// One Clash domain entry: "*" is %SimpleHostnames%, ".name" a wildcard below the name.
base::Result<std::string> clashDomainEntry(std::string_view text);

// The reader a file's content calls for.
std::string detectRuleSetFormat(std::string_view bytes);

// Calls fn(line number from 1, trimmed text) for every line with content (not empty, not
// beginning with "#", "!" or "//").
void eachLine(std::string_view bytes, const std::function<void(size_t, std::string_view)>& fn);

// One line of a domain list: prefixes full/domain/regexp/keyword, "||name^", " @" attributes;
// a plain domain stands for itself and every name below it.
base::Result<std::string> domainsEntry(std::string_view line);

// The "+." suffix entry of a domain (a leading "+" and "." first removed).
base::Result<std::string> suffixEntry(std::string_view domain);

// The host names of a hosts file (local names left out); other lines in the own grammar.
std::vector<std::string> parseHostsFile(std::string_view bytes, warnings& w);

// A rule list given as a whole file: a profile holding one rule set named after the file.
base::Result<ImportResult> importRuleSet(std::string_view data, std::string_view name);

// The names a hosts file maps that never become entries (lower case).
const std::set<std::string, std::less<>>& hostsLocalNames();

}  // namespace orvo::proxy::importer
