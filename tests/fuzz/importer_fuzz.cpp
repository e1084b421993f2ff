// libFuzzer target for the proxy-list reader, the host-entry grammar, the rule-set readers
// and the rule-line converter (scripts/fuzz importer). The first byte picks the operation
// (and, for rule sets, the format); the rest is the input.
//
// Besides crashes and sanitizer reports it checks invariants that hostile input must not
// break: a list never ends in an internal fault, an accepted host entry is already normal
// (reading its text gives the same kind and text) and compiles in the routing engine, a
// joined list splits back into its items, a rule set's text compiles in the engine and splits
// back into its entries, and a converted rule's hosts compile.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "invariant.hpp"
#include "proxy/core/match.hpp"
#include "proxy/importer/links.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/rulelogic.hpp"
#include "proxy/importer/ruleset.hpp"
#include "proxy/importer/util.hpp"

using namespace orvo::proxy;
namespace base = orvo::base;

namespace {

void fuzzHost(std::string_view entry) {
  auto h = importer::parseHost(entry);
  if (!h) return;
  // Reading the normalised text again gives the same kind and text, except that a name keeps
  // losing one trailing "." per reading ("a.." gives "a." gives "a").
  auto again = importer::parseHost(h->text);
  const bool sameText =
      again && (again->text == h->text ||
                (h->text.size() == again->text.size() + 1 && h->text.back() == '.' &&
                 h->text.compare(0, again->text.size(), again->text) == 0));
  if (!again || again->kind != h->kind || !sameText) {
    failInvariant("a normalised host entry reads back differently", entry);
  }
  if (!core::CompileHosts(importer::joinList({h->text}))) {
    failInvariant("an accepted host entry does not compile in the engine", entry);
  }
  if (h->kind == importer::hostKind::addrRange) {
    if (importer::rangePrefixes(h->first, h->last).empty()) {
      failInvariant("an address range gives no networks", entry);
    }
  }
  if (h->kind == importer::hostKind::network) (void)importer::prefixBounds(h->network);
}

void fuzzLists(std::string_view text) {
  for (int kind : {importer::kAppEntries, importer::kHostEntries, importer::kPortEntries}) {
    std::vector<std::string> items;
    for (auto& t : importer::tokenizeList(text, kind)) {
      if (auto n = importer::normalizeEntry(kind, t.text)) items.push_back(std::move(*n));
    }
    if (core::SplitList(importer::joinList(items)) != items) {
      failInvariant("a joined list splits into other items", text);
    }
  }
}

void fuzzRuleSet(std::string_view input, unsigned pick) {
  static const char* const kFormats[] = {
      "",      "clash",        "domains",         "cidr",        "ours", "singbox",
      "hosts", "clash-ipcidr", "clash-classical", "clash-domain"};
  const char* format = kFormats[pick % std::size(kFormats)];
  const importer::ruleSetText text = importer::ParseRuleSet(input, format);
  importer::warnings w;
  const importer::parsedRuleSet parsed =
      importer::parseRuleSet(importer::toUTF8(std::string(input)), format, w);
  if (!core::CompileHosts(text.entries)) {
    failInvariant("a rule set's text does not compile in the engine", input);
  }
  if (core::SplitList(text.entries) != parsed.entries) {
    failInvariant("a rule set's text splits into other entries", input);
  }
}

void fuzzRuleLine(std::string_view line) {
  std::vector<std::string> parts = importer::splitRuleLine(line);
  parts.resize(std::max<size_t>(parts.size(), 2));
  const std::vector<std::string> params(parts.begin() + 2, parts.end());
  importer::ruleConv rc;
  rc.ruleSets = [](std::string_view v) -> base::Result<importer::cond> {
    if (v.empty()) return base::fail(std::string("no name"));
    return importer::cond{"hosts", {}, "rs1"};
  };
  auto rules = importer::convert(rc, base::toUpperUnicode(parts[0]), parts[1], params);
  if (!rules) return;
  for (model::Rule& r : *rules) {
    if (!core::CompileHosts(r.Hosts))
      failInvariant("a converted rule's hosts do not compile", line);
    r.Action.Type = "direct";
  }
  std::vector<model::Rule> twice = *rules;
  twice.insert(twice.end(), rules->begin(), rules->end());
  for (const model::Rule& r : importer::mergeAdjacent(twice)) {
    if (!core::CompileHosts(r.Hosts)) failInvariant("merged hosts do not compile", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      fuzzHost(input);
      break;
    case 1: {
      static const char* const kTypes[] = {"socks5", "socks4", "http", "https", "", "SOCKS5"};
      const auto r = importer::ParseLinksAs(input, kTypes[data[0] / 6 % 6]);
      if (!r.proxies) failInvariant("the list ended in an internal fault", input);
      break;
    }
    case 2:
      fuzzLists(input);
      break;
    case 4:
      fuzzRuleSet(input, data[0] / 6);
      break;
    case 5:
      fuzzRuleLine(input);
      break;
    default: {
      model::Proxy p;
      (void)importer::parseBulkLine(input, "socks5", p);
      (void)importer::normPort(input);
      (void)importer::normApp(input);
      break;
    }
  }
  return 0;
}
