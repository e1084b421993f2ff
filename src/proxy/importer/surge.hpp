// Surge and Shadowrocket configurations (an INI-like text of bracketed sections) read into a
// profile, with a warning for everything the profile cannot carry: [General], the proxies of
// [Proxy] (with their "underlying-proxy" chains), the groups of [Proxy Group] (with their
// subscriptions) and the rules of [Rule] (with their remote rule sets).
//
// The text is read line by line; every line costs bytes of the file, and the number of proxies
// and of group members (which "include-all-proxies" adds without paying for them) is bounded.
// One import is one `surgeImp`, used by one thread and dropped at the end; the tables are built
// on first use and read-only afterwards, so any number of imports may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "proxy/importer/clash.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/ruleconv.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

// An import ends once the profile would hold more proxies than this, or its groups more members
// than kMaxSurgeMembers ("include-all-proxies" adds members that no line pays for): they bound
// the memory of one import whatever the file holds.
inline constexpr size_t kMaxSurgeProxies = 100000;
inline constexpr size_t kMaxSurgeMembers = 2000000;

// A Surge or Shadowrocket configuration file.
base::Result<ImportResult> ImportSurge(std::string_view data);

// One content line of a section: its 1-based number over all lines of the text, and the line
// trimmed (a view into the text parseINI read, which must outlive it).
struct iniLine {
  int64_t n = 0;
  std::string_view text;
  friend bool operator==(const iniLine&, const iniLine&) = default;
};

// The sections of a text: keys (the bracketed name trimmed and lower-cased) in the order each
// first occurs, a section written several times collecting the lines of all its occurrences.
// Lines before the first header sit under the empty key.
struct iniDoc {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::string> names;  // key → the name as first written
  std::unordered_map<std::string, std::vector<iniLine>> lines;
  // The second field of the last "#!MANAGED-CONFIG" line that has one, or empty.
  std::string managed;

  bool has(const std::string& key) const { return lines.count(key) != 0; }
  // The lines of a section; none when it is absent.
  const std::vector<iniLine>& section(const std::string& key) const;
};
iniDoc parseINI(std::string_view text);

// The text cut at every "," outside double quotes, each piece trimmed, the quotes kept. A
// quote toggles the state; there is no escape. At least one piece.
std::vector<std::string> splitParams(std::string_view text);

// The text trimmed and, when it is at least two bytes that begin and end with a double quote,
// without those two quotes.
std::string unquote(std::string_view text);

// The items of a proxy or group line after its type: positional values in order, and the
// "key=value" parameters (a later key replacing an earlier one).
struct surgeParams {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> kv;

  // The value of a parameter, or empty.
  const std::string& get(std::string_view key) const;
};
// `items` from index `from` on. An item is a parameter when its key (before the first "=",
// trimmed) is made of a-z, 0-9 and "-" and either holds a "-" or is a known key.
surgeParams params(const std::vector<std::string>& items, size_t from);

// The parameter keys without a "-" that proxy and group lines know.
const std::set<std::string, std::less<>>& surgeParamKeys();

// A time-out written as a decimal number of seconds ("2.5") in whole milliseconds; none when
// the text is not a plain decimal number (no "inf", "nan" or hexadecimal form), is not above
// 0, or its milliseconds do not fit 63 bits.
std::optional<int64_t> surgeTimeoutMillis(std::string_view text);

// A decimal integer with an optional sign; none for anything else or a value beyond 64 bits.
std::optional<int64_t> surgeInteger(std::string_view text);

// One [Proxy Group] line after the first pass.
struct surgeGroup {
  size_t idx = 0;  // the group's position in the profile's groups
  int64_t n = 0;   // the line number
  std::string typ;
  std::vector<std::string> members;
  surgeParams kv;
};

// The state of one import.
class surgeImp {
 public:
  surgeImp();

  // The passes, in the order ImportSurge runs them.
  void general(const std::vector<iniLine>& lines);
  void proxy(int64_t n, std::string_view text);
  std::vector<surgeGroup> groupsPass1(const std::vector<iniLine>& lines);
  void underlyingChains();
  void groupsPass2(const std::vector<surgeGroup>& groups);
  void rules(const std::vector<iniLine>& lines);

  warnings& warn() { return warn_; }
  model::Profile& profile() { return profile_; }

 private:
  // Fills p; returns the reason the proxy is skipped, or empty.
  std::string proxyFields(const std::string& type, const surgeParams& pr, const std::string& name,
                          model::Proxy& p);
  void member(model::Group& g, const std::string& name);
  // Appends an enabled member, counting it against kMaxSurgeMembers.
  void addMember(model::Group& g, const std::string& id);
  base::Result<cond> remoteSet(std::string_view address, std::string_view format);
  void target(model::Rule& r, std::string_view policy);

  warnings warn_;
  model::Profile profile_;
  idSpace ids_, setIDs_, subIDs_;
  std::map<std::string, std::string> byName_;
  std::unordered_map<std::string, std::string> builtin_;  // name → "direct" or "block"
  std::map<std::string, std::string> skipped_;
  std::unordered_map<std::string, std::string> remote_;  // format + " " + address → rule set id
  std::vector<clashDialer> chains_;
  std::unordered_map<std::string, uint64_t> renameFrom_;  // per taken name: first free number
  size_t members_ = 0;                                    // members added to groups so far
};

}  // namespace orvo::proxy::importer
