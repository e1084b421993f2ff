// Rule compiler and matcher: the list grammar of list-valued profile fields, the host-entry,
// port and application-pattern languages, and the compiled rule list that picks the rule for
// one connection.
//
// Every compiled value here is immutable once built and may be read by any number of threads
// at once without locking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "proxy/model/profile.hpp"

namespace re2 {
class RE2;
}

namespace orvo::proxy::core {

struct hostIndex;  // hostindex.hpp

// Splits a list text: items are separated by ";", line feed or carriage return outside double
// quotes; the quotes are dropped, items are trimmed and empty items skipped.
std::vector<std::string> SplitList(std::string_view text);

// Whether the address (an IPv4-mapped address taken as IPv4) lies in one of the local networks:
// private, loopback, link-local, shared address space, unique local, multicast, broadcast.
bool IsLAN(const base::Addr& addr);

// This computer's host name in lower case without a trailing "."; read once and fixed for the
// life of the process; empty when it cannot be read.
const std::string& ownHostName();
// Whether the name is this computer's host name or its first label ("%ComputerName%").
bool isComputerName(std::string_view name);
// Whether "%LAN%" matches: a local-network address (IsLAN), "localhost", or a name under
// ".local", ".lan" or ".home.arpa".
bool matchLAN(std::string_view name, const base::Addr& addr);

enum class hostKind : int {
  exact = 0,            // a plain host name
  wildcard = 1,         // a name holding "*" or "?"
  suffix = 2,           // "+.domain": the domain and every name below it
  keyword = 3,          // "keyword:text"
  regex = 4,            // "/pattern/", case-insensitive
  network = 5,          // address/length
  range = 6,            // address-address, inclusive
  addr = 7,             // one address, optionally in square brackets
  computerName = 8,     // "%ComputerName%"
  simpleHostnames = 9,  // "%SimpleHostnames%"
  lan = 10,             // "%LAN%"
};

// One compiled host entry.
struct hostPat {
  hostKind kind = hostKind::exact;
  std::string s;                       // lower-case name, domain or keyword (kinds 0 to 3)
  std::shared_ptr<const re2::RE2> re;  // kind 4
  base::Prefix prefix;                 // kind 5, masked
  base::Addr lo;                       // kind 7, or the range start of kind 6
  base::Addr hi;                       // range end of kind 6
};

// The memory bound of one host expression ("/pattern/"): enough for any sensible pattern while
// bounding what one hostile entry may take. Code that checks expressions ahead of the matcher
// compiles them with the same bound.
inline constexpr int64_t kRegexMaxMem = int64_t{1} << 20;

// Compiles one host entry.
base::Result<hostPat> compileHost(std::string_view item);

// Whether one entry matches. `name` is lower case without a trailing "." and may be empty;
// `addr` may be invalid (absent) and must already be unmapped.
bool matchPat(const hostPat& p, std::string_view name, const base::Addr& addr);

// A compiled host list. Entries are kept in the order written. Beside those of a long list an
// index (hostindex.hpp) answers Match in time that grows with the name's length but not with the list's: hash
// tables of exact names, "+." domains, wildcards with one "*" and addresses, sorted intervals of
// networks and ranges, one automaton for all keywords and compiled sets of the regular
// expressions and the remaining wildcards. The answer is always the same as trying every entry
// with matchPat. A list that was never compiled is represented by its holder as absent (a null
// pointer) and matches nothing.
class HostList {
 public:
  HostList() = default;

  // Whether any entry matches. `name` is expected in lower case without a trailing "." and may
  // be empty; `addr` may be invalid (absent); an IPv4-mapped address is taken as IPv4.
  bool Match(std::string_view name, const base::Addr& addr) const;

  const std::vector<hostPat>& pats() const { return pats_; }
  // Whether an entry examines the destination address (kinds 5, 6, 7 and 10), so that a name
  // must be resolved before matching.
  bool hasIPs() const { return hasIPs_; }

  friend base::Result<HostList> CompileHosts(std::string_view text);

 private:
  // Lists shorter than this are not indexed: trying their entries is cheaper.
  static constexpr size_t kIndexMin = 16;

  std::vector<hostPat> pats_;
  bool hasIPs_ = false;
  std::shared_ptr<const hostIndex> index_;  // lists of at least kIndexMin entries
};

// Compiles every item of SplitList(text); the first failing item ends it with its error. An
// empty text gives an empty list.
base::Result<HostList> CompileHosts(std::string_view text);

// An inclusive port range, 1 <= lo <= hi <= 65535.
struct portRange {
  int64_t lo = 0;
  int64_t hi = 0;
  friend bool operator==(const portRange&, const portRange&) = default;
};

// Ports and port ranges; items may also be separated by ",".
base::Result<std::vector<portRange>> CompilePorts(std::string_view text);

// One compiled application pattern: a glob (name or path), a process id or a user.
struct appPat {
  std::string glob;     // lower case, backslashes turned into "/"
  bool isPath = false;  // glob holds "/"
  int64_t pid = 0;      // > 0 for a process-id pattern
  bool isUser = false;  // a user pattern ("user=", the name possibly empty)
  std::string user;     // lower-case account name of a user pattern
};

base::Result<std::vector<appPat>> compileApps(std::string_view text);

// The owning process of a connection as the rules see it. All fields empty: no process found.
struct AppInfo {
  int64_t PID = 0;                 // "pid"
  std::string Name;                // "name"
  std::string Path;                // "path", omitted when empty
  std::string AppPath;             // "appPath", omitted when empty
  std::string Bundle;              // "bundle", omitted when empty
  std::string User;                // "user", omitted when empty
  std::vector<AppInfo> Ancestors;  // never written; parent first; entries carry none
};

// JSON form; the ancestors are never written.
template <class F>
void jsonFields(F& f, AppInfo& a) {
  using base::json::kOmitEmpty;
  f.name("core.AppInfo");
  f("pid", a.PID);
  f("name", a.Name);
  f("path", a.Path, kOmitEmpty);
  f("appPath", a.AppPath, kOmitEmpty);
  f("bundle", a.Bundle, kOmitEmpty);
  f("user", a.User, kOmitEmpty);
}

// Lower case with every backslash turned into "/".
std::string norm(std::string_view text);
// Byte-wise glob: "*" any run, "?" one byte; the whole text must match; case-sensitive.
bool globMatch(std::string_view pattern, std::string_view text);
bool matchOne(const appPat& p, const AppInfo& app);
// A process that starts others on behalf of the system: the ancestor walk stops there.
bool isLauncher(const AppInfo& app);
// Whether any pattern matches the process, or, for name and path globs, one of its ancestors
// below the nearest launcher.
bool appsMatch(const std::vector<appPat>& patterns, const AppInfo& app);

// What one match is made against: the owning process and the destination.
struct matchInput : AppInfo {
  std::string Host;     // destination host name, possibly empty
  base::Addr IP;        // destination address, possibly invalid (absent)
  int64_t Port = 0;     // destination port
  std::string Network;  // "tcp" or "udp"; empty means any
  std::string SSID;     // current Wi-Fi network, empty when none
};

struct compiledRule {
  int64_t idx = 0;  // position in the profile's rule list, from 0, default rules counted
  model::Rule rule;
  std::vector<appPat> apps;
  std::shared_ptr<const HostList> hosts;  // null: no host condition from this field
  std::vector<portRange> ports;
  std::vector<std::string> ssids;           // lower case
  std::shared_ptr<const HostList> ruleSet;  // null: no rule set
};

// One line of a rule test's explanation.
struct Step {
  std::string Rule;    // "rule": the rule's name
  int64_t Index = 0;   // "index": the rule's idx, -1 for the default rule
  std::string Result;  // "result": "match" or the mismatch reason
  friend bool operator==(const Step&, const Step&) = default;
};

template <class F>
void jsonFields(F& f, Step& s) {
  f.name("core.Step");
  f("rule", s.Rule);
  f("index", s.Index);
  f("result", s.Result);
}

// The compiled rules of a profile. Immutable once compiled.
class Matcher {
 public:
  // No rules; the built-in default rule "Default" with the action "direct".
  Matcher();

  // The rule that applies (the default rule when none does).
  model::Rule Match(const matchInput& in) const;
  // The same rule, in place: it lives as long as the matcher.
  const model::Rule& Find(const matchInput& in) const;
  // The same, with one step per rule tried.
  std::pair<std::vector<Step>, model::Rule> Explain(const matchInput& in) const;

  const std::vector<compiledRule>& rules() const { return rules_; }
  const model::Rule& def() const { return def_; }

  friend base::Result<Matcher> CompileRules(const std::vector<model::Rule>& rules,
                                            const std::map<std::string, std::string>& ruleSets);

 private:
  std::pair<std::vector<Step>, const model::Rule*> match(bool explain, const matchInput& in) const;

  std::vector<compiledRule> rules_;  // profile order, disabled included, default rules excluded
  model::Rule def_;
};

// The reason the rule does not apply, empty when it does. `name` is the lower-case host name
// without a trailing ".".
std::string mismatch(const compiledRule& rule, std::string_view name, const matchInput& in);

// Compiles a profile's rules; `ruleSets` maps a rule set's id to its entries text. The first
// failure ends the compilation.
base::Result<Matcher> CompileRules(const std::vector<model::Rule>& rules,
                                   const std::map<std::string, std::string>& ruleSets);

}  // namespace orvo::proxy::core
