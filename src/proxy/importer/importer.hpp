// The one entry through which a configuration file becomes a profile: the size limit, the
// recognition of the file's format from its name and its first MiB, the hand-over to that
// format's importer, and the naming of the result after the file. The program's own profile
// files and proxy lists are imported here; the other formats have importers of their own.
//
// Every function is a pure function of its arguments; any number of imports may run at once.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

// What an import gives: the finalised profile, the format kind ("ppx", "clash", "links",
// "surge", "ruleset", "singbox", "velmora" for the program's own profiles, or "unknown") and
// the warnings, at most 500 texts plus one closing count.
struct ImportResult {
  model::Profile profile;
  std::string kind;
  std::vector<std::string> warnings;
};

inline constexpr std::string_view kUnrecognisedFile =
    "unrecognised file: it is not a Orvo Proxy Manager profile, a Proxifier profile (.ppx), a "
    "Clash/mihomo YAML or sing-box JSON configuration, a Surge/Shadowrocket configuration, a "
    "proxy list or a rule set";

// Imports a whole file. `name` is the file's name or path (only its base name counts; it may be
// empty). Refuses more than 20 MiB before looking at the data. The profile is named after the
// file without its extension, except that an own profile keeps a saved name; every proxy
// whose origin is not filled in gets the file's base name.
base::Result<ImportResult> Import(std::string_view data, std::string_view name);

// The format kind of a file, from its name and its first MiB. Never fails.
std::string Detect(std::string_view data, std::string_view name);

// The verdict on a head that may be JSON, from the names of its top-level members: "velmora",
// "singbox", "ruleset", or empty when there is none.
std::string detectJSON(std::string_view head);

// Whether some line is a "[section]" header of a Surge or Shadowrocket configuration.
bool hasSurgeSections(const std::vector<std::string>& lines);

// The lower-cased keys of unindented "key:" lines, as a YAML file's top-level keys.
std::set<std::string, std::less<>> yamlTopKeys(const std::vector<std::string>& lines);

// The lines that begin with a share-link scheme, accepted or refused, before "://".
size_t countLinkLines(const std::vector<std::string>& lines);

// Among the first 400 lines: how many read as proxies and how many as rules (hosts-file and
// adblock lines, host entries, rule lines of another tool).
std::pair<size_t, size_t> classifyLines(const std::vector<std::string>& lines);

// The program's own profile format.
base::Result<ImportResult> importNative(std::string_view data);

// A proxy list or a set of share links, also as one base64 body.
base::Result<ImportResult> importLinks(std::string_view data);

// The section names (lower case) that mark a Surge or Shadowrocket configuration.
const std::set<std::string, std::less<>>& surgeSections();

// The rule types (upper case) of Clash and Surge rule lines; membership alone is recorded.
const std::set<std::string, std::less<>>& ruleKeywords();

}  // namespace orvo::proxy::importer
