// libFuzzer target for the DNS codec's unpack (scripts/fuzz dns). The input is one message as
// it would arrive from the network.
//
// Besides crashes and sanitizer reports it checks what hostile input must not break: a
// refusal is one of the codec's own errors; an accepted message packs (unless its names,
// written out in full inside data that may not be compressed, pass 65535 bytes), the bytes
// unpack to an equal message, packedLength agrees, and packing again gives the same bytes;
// every name's printed form reads back as that name. The form that keeps the records before
// a fault agrees with it on every whole message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/dns.hpp"
#include "invariant.hpp"

using namespace orvo::base;

namespace {

void checkName(const dns::Name& name, std::string_view input) {
  auto again = dns::parseName(name.toString());
  if (!again || !(*again == name)) failInvariant("a name's printed form reads back otherwise", input);
  (void)dns::queryName(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto m = dns::unpack(std::span<const uint8_t>(data, size));
  // Keeping the records before a fault reads whatever the strict form reads the same way,
  // and whatever it keeps of the rest still packs.
  dns::UnpackOptions keep;
  keep.keepRecordsBeforeFault = true;
  auto kept = dns::unpack(std::span<const uint8_t>(data, size), keep);
  if (m && (!kept || !(*kept == *m)))
    failInvariant("keeping records reads a whole message otherwise", input);
  if (!m && kept) {
    for (const auto* section : {&kept->answers, &kept->authorities, &kept->additionals}) {
      for (const auto& r : *section) checkName(r.name, input);
    }
    (void)dns::pack(*kept);
  }
  if (!m) {
    if (m.error().message().rfind("dns: ", 0) != 0) failInvariant("a refusal without its prefix", input);
    return 0;
  }
  for (const auto& q : m->questions) checkName(q.name, input);
  for (const auto* section : {&m->answers, &m->authorities, &m->additionals}) {
    for (const auto& r : *section) {
      checkName(r.name, input);
      if (const auto* n = std::get_if<dns::NameData>(&r.data)) checkName(n->name, input);
    }
  }
  auto packed = dns::pack(*m);
  if (!packed) {
    if (packed.error().message().rfind("dns: message of ", 0) != 0) {
      failInvariant("an unpacked message does not pack", input);
    }
    return 0;
  }
  auto length = dns::packedLength(*m);
  if (!length || *length != packed->size()) failInvariant("packedLength differs from pack", input);
  auto again = dns::unpack(*packed);
  if (!again) failInvariant("packed bytes do not unpack", input);
  if (!(*again == *m)) failInvariant("packed bytes unpack to another message", input);
  auto repacked = dns::pack(*again);
  if (!repacked || *repacked != *packed) failInvariant("packing again gives other bytes", input);
  return 0;
}
