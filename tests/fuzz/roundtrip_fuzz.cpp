// libFuzzer target for the way back out: whatever imports is merged into itself and into the
// default profile, and each of the three profiles is exported as a Proxifier profile for both
// platforms and as a Clash/mihomo file (scripts/fuzz roundtrip). The first byte picks the file
// name, as in the import target; the rest is the file.
//
// Besides crashes and sanitizer reports it checks: every Proxifier export imports again; a
// Clash export either fails with a "clash: " error or is one YAML mapping that the package's
// reader reads, with as many proxies as the profile has writable ones and a "rules" list that
// ends with the "MATCH" line, and that imports again as a Clash file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "import_input.hpp"
#include "invariant.hpp"
#include "proxy/importer/clash.hpp"
#include "proxy/importer/clash_export.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/merge.hpp"
#include "proxy/importer/ppx_export.hpp"
#include "proxy/importer/yaml.hpp"

using namespace orvo::proxy;

namespace {

void checkClash(const model::Profile& p, std::string_view input) {
  importer::ExportResult out = importer::ExportClash(p);
  if (out.Err) {
    if (!out.Err->message().starts_with("clash: ") || !out.Data.empty()) {
      failInvariant("a Clash export failed other than with its writer's error", input);
    }
    return;
  }
  auto doc = importer::parseYAML(out.Data, "clash");
  if (!doc) failInvariant("a Clash export is not YAML", input);
  importer::yw w(*doc, INT64_MAX);
  const importer::ymap top = w.mapping(w.doc().root());
  if (!top.exists()) failInvariant("a Clash export is not a mapping", input);
  size_t writable = 0;
  for (const model::Proxy& x : p.Proxies.value_or(std::vector<model::Proxy>{})) {
    const std::string& t = x.Type;
    if (t == "http" || t == "https" || t == "socks5" || t == "trojan" || t == "shadowsocks" ||
        t == "ssh") {
      ++writable;
    }
  }
  if (w.seq(top.at("proxies")).size() != writable) {
    failInvariant("a Clash export lost or added proxies", input);
  }
  const auto rules = w.seq(top.at("rules"));
  if (rules.empty()) failInvariant("a Clash export has no rules", input);
  const auto last = w.scalar(rules.back());
  if (!last || !last->starts_with("MATCH,")) {
    failInvariant("a Clash export does not end with its MATCH line", input);
  }
  if (!importer::ImportClash(out.Data))
    failInvariant("a Clash export does not import again", input);
}

void checkExports(const model::Profile& p, std::string_view input) {
  for (const char* platform : {"Windows", "MacOSX"}) {
    importer::ExportResult ppx = importer::ExportPPX(platform, p);
    if (ppx.Err) continue;  // past the size bound
    if (!importer::Import(ppx.Data, "export.ppx")) {
      failInvariant("a Proxifier export does not import again", input);
    }
  }
  checkClash(p, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  importInput in;
  if (!splitImportInput(data, size, in)) return 0;
  const std::string_view name = in.name;
  const std::string_view input = in.file;

  auto r = importer::Import(input, name);
  if (!r) return 0;
  checkExports(r->profile, input);
  checkExports(importer::Merge(r->profile, r->profile, false, false).first, input);
  checkExports(importer::Merge(model::Defaults("Default"), r->profile, false, false).first, input);
  return 0;
}
