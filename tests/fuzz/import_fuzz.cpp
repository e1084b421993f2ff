// libFuzzer target for the import entry: format detection, the own profile format and proxy
// lists, down to finalize (scripts/fuzz import). The first byte picks the file name; the
// rest is the file.
//
// Besides crashes and sanitizer reports it checks what every successful import promises: the
// kind is the detected one, ids are unique, every reference resolves, the Default rule is
// last, finalize has nothing left to repair, and the profile written out in the program's own
// format imports back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "import_input.hpp"
#include "invariant.hpp"
#include "profile_invariants.hpp"
#include "proxy/importer/importer.hpp"

using namespace orvo::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  importInput in;
  if (!splitImportInput(data, size, in)) return 0;
  const std::string_view name = in.name;
  const std::string_view input = in.file;

  auto r = importer::Import(input, name);
  if (!r) return 0;
  if (r->kind != importer::Detect(input, name))
    failInvariant("the kind is not the detected one", input);
  checkProfile(r->profile, input);

  // Written out and imported again: the same profile, texts as the writer spells them (bytes
  // that are not UTF-8 become U+FFFD) and an empty name taken from the file name.
  auto own = orvo::base::json::encode(r->profile, orvo::base::json::Style::Indented);
  model::Profile written;
  if (!own || !orvo::base::json::decode(*own, written)) {
    failInvariant("the profile cannot be written and read", input);
  }
  if (written.Name.empty()) written.Name = "profile";
  auto back = importer::Import(*own, "profile.json");
  if (!back || back->kind != "velmora" ||
      *orvo::base::json::encode(back->profile) != *orvo::base::json::encode(written)) {
    failInvariant("the profile written out does not import back unchanged", input);
  }
  return 0;
}
