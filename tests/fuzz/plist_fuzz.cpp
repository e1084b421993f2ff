// libFuzzer target for the property-list readers of the bundle lookup (scripts/fuzz plist).
// The input is one file's bytes, binary ("bplist00") or XML.
//
// Besides crashes and sanitizer reports (the binary reader computes positions from 64-bit
// numbers of the file) it checks that every failure is a malformed list, and that the
// strings the XML reader gives, written back as an XML list with their markup characters
// escaped, read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/procinfo/plist.hpp"
#include "invariant.hpp"

using namespace orvo::internal::procinfo;

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto m = plistStrings(input);
  if (!m) {
    if (!orvo::base::is(m.error(), errMalformedPlist())) {
      failInvariant("a reader failure that is not a malformed list", input);
    }
    return 0;
  }
  if (input.starts_with("bplist")) return 0;
  std::string again = "<plist><dict>";
  for (const auto& [k, v] : *m) {
    again += "<key>" + escaped(k) + "</key><string>" + escaped(v) + "</string>";
  }
  again += "</dict></plist>";
  auto back = plistStrings(again);
  if (!back || *back != *m) failInvariant("the strings read do not read back the same", input);
  return 0;
}
