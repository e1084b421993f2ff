// What the exporters (Proxifier in ppx_export.hpp, Clash/mihomo in clash_export.hpp) give back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orvo::proxy::importer {

// The bytes of the written file, or the error "<format>: ..." when it could not be written (Data
// is then empty). The warnings (at most 500 texts plus one closing count) say what the format
// could not carry; they come back with an error too, as far as the export had got.
struct ExportResult {
  std::optional<base::Error> Err;
  std::string Data;
  std::vector<std::string> Warnings;
};

}  // namespace orvo::proxy::importer
