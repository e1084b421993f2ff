// libFuzzer target for the Surge/Shadowrocket import (scripts/fuzz surge): the whole input is
// a configuration text.
//
// Besides crashes and sanitizer reports it checks what the import promises: it fails only
// with an error of its own ("surge: ...", or the size error before reading), and a profile it
// returns keeps the promises of every import (profile_invariants.hpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "invariant.hpp"
#include "profile_invariants.hpp"
#include "proxy/importer/surge.hpp"
#include "proxy/importer/util.hpp"

using namespace orvo::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = importer::ImportSurge(input);
  if (!r) {
    const std::string msg = r.error().message();
    if (!msg.starts_with("surge: ") && msg != importer::kFileTooLarge) {
      failInvariant("an import error of another kind", input);
    }
    return 0;
  }
  if (r->kind != "surge") failInvariant("the kind is not surge", input);
  checkProfile(r->profile, input);
  return 0;
}
