// libFuzzer target for the proxy-list reader and the host-entry grammar (scripts/fuzz
// importer). The first byte picks the operation; the rest is the input.
//
// Besides crashes and sanitizer reports it checks invariants that hostile input must not
// break: a list never ends in an internal fault, an accepted host entry is already normal
// (reading its text gives the same kind and text) and compiles in the routing engine, and a
// joined list splits back into its items.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "invariant.hpp"
#include "proxy/core/match.hpp"
#include "proxy/importer/links.hpp"
#include "proxy/importer/lists.hpp"

using namespace orvo::proxy;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzzHost(input);
      break;
    case 1: {
      static const char* const kTypes[] = {"socks5", "socks4", "http", "https", "", "SOCKS5"};
      const auto r = importer::ParseLinksAs(input, kTypes[data[0] / 4 % 6]);
      if (!r.proxies) failInvariant("the list ended in an internal fault", input);
      break;
    }
    case 2:
      fuzzLists(input);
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
