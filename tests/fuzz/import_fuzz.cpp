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
#include <unordered_set>

#include "base/json.hpp"
#include "import_input.hpp"
#include "invariant.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/importer.hpp"

using namespace orvo::proxy;

namespace {

void checkProfile(const model::Profile& p, std::string_view input) {
  if (!p.Proxies || !p.Groups || !p.Rules) failInvariant("a list is absent", input);
  std::unordered_set<std::string> objects;
  for (const model::Proxy& x : *p.Proxies) {
    if (!objects.insert(x.ID).second) failInvariant("a proxy id is not unique", input);
  }
  for (const model::Group& g : *p.Groups) {
    if (!objects.insert(g.ID).second) failInvariant("a group id is not unique", input);
  }
  for (const model::Group& g : *p.Groups) {
    for (const model::Member& m : g.Members.value_or(std::vector<model::Member>{})) {
      if (m.Ref == g.ID || objects.count(m.Ref) == 0) failInvariant("a member dangles", input);
    }
  }
  std::unordered_set<std::string> rules;
  for (size_t i = 0; i < p.Rules->size(); ++i) {
    const model::Rule& r = (*p.Rules)[i];
    if (!rules.insert(r.ID).second) failInvariant("a rule id is not unique", input);
    if (r.Default != (i + 1 == p.Rules->size()))
      failInvariant("the Default rule is not last", input);
    const bool proxy = r.Action.Type == "proxy" && objects.count(r.Action.Ref) != 0;
    const bool plain =
        (r.Action.Type == "direct" || r.Action.Type == "block") && r.Action.Ref.empty();
    if (!proxy && !plain) failInvariant("a rule action does not resolve", input);
  }
}

}  // namespace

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

  model::Profile again = r->profile;
  importer::warnings w;
  importer::finalize(again, w);
  const std::string once = *orvo::base::json::encode(r->profile);
  if (!w.out().empty() || *orvo::base::json::encode(again) != once) {
    failInvariant("finalize repairs a finalised profile", input);
  }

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
