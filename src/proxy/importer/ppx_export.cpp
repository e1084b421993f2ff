#include "proxy/importer/ppx_export.hpp"

#include "base/text.hpp"
#include "proxy/importer/ppx_plan.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

base::Result<std::string> ppxExportPlatform(std::string_view text) {
  const std::string t = base::toLowerUnicode(trim(text));
  if (t == "mac" || t == "osx" || t == "macos" || t == "darwin" || t == "macosx") return "MacOSX";
  if (t == "win" || t == "windows") return "Windows";
  return base::fail(
      base::errorf("ppx: unknown platform {} (use Windows or MacOSX)", quoteInput(text)));
}

ExportResult ExportPPX(std::string_view platform, const model::Profile& profile) {
  ExportResult out;
  auto name = ppxExportPlatform(platform);
  if (!name) {
    out.Err = name.error();
    return out;
  }
  warnings w;
  try {
    const ppxPlan plan = planPPX(*name, profile, w);
    out.Data = writePPX(plan, w);
  } catch (const limitError& e) {
    out.Err = base::errorf("ppx: {}", e.what());
  }
  out.Warnings = w.out();
  return out;
}

}  // namespace orvo::proxy::importer
