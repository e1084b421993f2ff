// The two halves of the Proxifier export (ppx_export.hpp): the plan, which decides what is
// written (the proxies Proxifier can use, groups as chains, numeric ids, exclusions and rules as
// Proxifier rules) and warns about every loss, and the XML writer, which lays the plan out byte
// for byte for Windows or macOS.
//
// A plan reads the profile in place; it belongs to one export and lives no longer than it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxy/importer/lists.hpp"
#include "proxy/importer/ppx_export.hpp"
#include "proxy/importer/util.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

// The text of the limitError that ends an export past kMaxPPXExport.
inline constexpr std::string_view kPPXTooLarge =
    "the exported profile would be larger than 32 MB (rule sets are copied into every rule that "
    "uses them)";

// The items of a list text, handed to fn one by one. A list item never spans a line, so the
// text is tokenized a block of lines at a time and a long list is never held as items at once.
template <class F>
void ppxEachItem(std::string_view text, F&& fn) {
  constexpr size_t kBlock = 64 * 1024;
  while (!text.empty()) {
    size_t cut = text.size();
    if (cut > kBlock) {
      const size_t nl = text.find('\n', kBlock);
      cut = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    for (listToken& t : tokenizeList(text.substr(0, cut), kAppEntries)) fn(std::move(t.text));
    text.remove_prefix(cut);
  }
}

// A proxy as warnings name it: its label, else "host:port".
std::string ppxProxyName(const model::Proxy& x);

struct ppxHop {
  std::string ref;
  bool enabled = true;
};

struct ppxOutChain {
  std::string id, name, typ;
  std::vector<ppxHop> hops;
};

struct ppxOutRule {
  bool enabled = true;
  std::string name, apps, targets, port, action, ref;
};

// What the export writes.
struct ppxPlan {
  const model::Profile* profile = nullptr;  // for the options and the name resolution
  std::string platform;                     // "Windows" or "MacOSX"
  bool mac = false;
  std::vector<const model::Proxy*> proxies;      // the proxies written, in the profile's order
  std::vector<ppxOutChain> chains;               // the groups written, in the profile's order
  std::unordered_map<std::string, int64_t> ids;  // proxy or group id → Proxifier id
  std::vector<ppxOutRule> rules;                 // the Default rule last
};

// The plan of a profile for a platform ("Windows" or "MacOSX"). Throws limitError with
// kPPXTooLarge once the rules' lists would pass kMaxPPXExport; the warnings until then are in w.
ppxPlan planPPX(const std::string& platform, const model::Profile& profile, warnings& w);

// The XML text of a plan, with the warnings of what the writing leaves out added to w. Throws
// limitError with kPPXTooLarge once the text would pass kMaxPPXExport.
std::string writePPX(const ppxPlan& plan, warnings& w);

}  // namespace orvo::proxy::importer
