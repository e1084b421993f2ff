// The list grammar of profile fields as the importers read and write it, and the check and
// normalisation of single entries: host entries, ports and port ranges, application entries.
// Also the address arithmetic the exporters need (network bounds, covering a range with
// networks) and the translation of a wildcard into a regular expression.
//
// Every operation is a pure function of its arguments. Errors are plain sentences without a
// prefix; callers put the list's or the rule's name in front.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace orvo::proxy::importer {

// Entry kinds of a list: 0 application entries, 1 host entries, 2 port entries. Every kind but
// 0 tokenizes in the blank mode (blanks and tabs separate items too).
inline constexpr int kAppEntries = 0;
inline constexpr int kHostEntries = 1;
inline constexpr int kPortEntries = 2;

struct listToken {
  std::string text;         // quotes removed, trimmed, never empty
  bool missingSep = false;  // no ";" between this item and the one before
  friend bool operator==(const listToken&, const listToken&) = default;
};

std::vector<listToken> tokenizeList(std::string_view text, int kind);
// Blanks and tabs around every "-" removed ("8000 - 9000" → "8000-9000").
std::string squeezeDashes(std::string_view text);
// The items of a list text (application mode).
std::vector<std::string> modelList(std::string_view text);
// Items joined by "; "; an item holding a blank, a tab or ";" is written between quotes.
std::string joinList(const std::vector<std::string>& items);

// The kinds of a host entry. The numbering is fixed: exporters and rule converters switch on it.
enum class hostKind : int {
  exactName = 0,        // a host name
  wildcard = 1,         // a host name with "*" or "?"
  suffix = 2,           // "+.name": the name and every name below it
  keyword = 3,          // "keyword:word"
  regex = 4,            // "/expression/"
  singleAddr = 5,       // one address
  addrRange = 6,        // "first-last"
  network = 7,          // "address/length"
  computerName = 8,     // "%ComputerName%"
  simpleHostnames = 9,  // "%SimpleHostnames%"
  lan = 10,             // "%LAN%"
};

// One host entry after parseHost.
struct hostPattern {
  hostKind kind = hostKind::exactName;
  std::string text;      // the normalised entry, as stored in profiles
  std::string value;     // name or keyword without prefix; the expression between the slashes
  base::Prefix network;  // kind network: host bits cleared
  base::Addr first;      // single address (first == last) or range ends
  base::Addr last;
};

base::Result<hostPattern> parseHost(std::string_view entry);
base::Status checkHostname(std::string_view name, bool wildcards);
// Whether the text, stripped of leading and trailing brackets, is an IP address (a zone is
// accepted).
bool isIPLiteral(std::string_view text);
base::Result<std::string> normPort(std::string_view entry);
// 1 to 5 ASCII digits with a value from 1 to 65535.
base::Result<int> portNumber(std::string_view text);
base::Result<std::string> normApp(std::string_view entry);
// Kind 1: parseHost's text; kind 2: normPort; any other kind: normApp.
base::Result<std::string> normalizeEntry(int kind, std::string_view entry);

// "^...$" with "*" as ".*", "?" as "." and RE2 metacharacters escaped; no flags.
std::string globToRegex(std::string_view pattern);

// The first and the last address of a network.
std::pair<base::Addr, base::Addr> prefixBounds(const base::Prefix& network);
// The fewest networks that cover first..last exactly, in ascending order (at most 300). The
// family is the first address's; invalid ends give no networks.
std::vector<base::Prefix> rangePrefixes(const base::Addr& first, const base::Addr& last);

}  // namespace orvo::proxy::importer
