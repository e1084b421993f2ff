// libFuzzer target for the Proxifier import and export (scripts/fuzz ppx): the whole input is
// a ".ppx" file.
//
// Besides crashes and sanitizer reports it checks what the import and the export promise: an
// import fails only with an error of its own ("ppx: ...", or the size error before reading),
// and a profile that imports is written for both platforms and the written file imports again
// and is written again byte for byte the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "invariant.hpp"
#include "proxy/importer/ppx.hpp"
#include "proxy/importer/ppx_export.hpp"
#include "proxy/importer/util.hpp"

using namespace orvo::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = importer::ImportPPX(input);
  if (!r) {
    const std::string msg = r.error().message();
    if (!msg.starts_with("ppx: ") && msg != importer::kFileTooLarge) {
      failInvariant("an import error of another kind", input);
    }
    return 0;
  }
  for (const char* platform : {"Windows", "MacOSX"}) {
    importer::ExportResult first = importer::ExportPPX(platform, r->profile);
    if (first.Err) failInvariant("an imported profile cannot be exported", input);
    auto back = importer::ImportPPX(first.Data);
    if (!back) failInvariant("an exported profile does not import", input);
    importer::ExportResult second = importer::ExportPPX(platform, back->profile);
    if (second.Err || second.Data != first.Data) {
      failInvariant("export, import and export give other bytes", input);
    }
  }
  return 0;
}
