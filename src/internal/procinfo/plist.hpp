// The two property-list readers of the bundle lookup: XML and binary ("bplist00"). Both give
// only the text values found directly in the top-level dictionary; nothing else of a list is
// read. Pure functions of the bytes; every error wraps errMalformedPlist.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace orvo::internal::procinfo {

// "procinfo: malformed property list".
const base::Error& errMalformedPlist();

// Key -> text value of the top-level dictionary.
using plistMap = std::map<std::string, std::string, std::less<>>;

// Binary when data begins with "bplist" (and has 6 bytes or more), XML otherwise.
base::Result<plistMap> plistStrings(std::string_view data);

// A "dict" inside at most one "plist" element, read by xmlDict; nothing after it is read.
// Unknown entities stay as written and a mismatched end tag closes the elements open inside
// its match; data that ends inside an element fails.
base::Result<plistMap> xmlPlistStrings(std::string_view data);

// The top object must be a dictionary; each entry whose key and value are both strings
// (ASCII, kind 5, taken as they are; UTF-16, kind 6, decoded) is kept. The texts the entries
// decode together may not exceed kStringBudgetFactor times the list's size (at least
// kMinStringBudget): "%w: strings exceed N bytes".
base::Result<plistMap> bplistStrings(std::string_view data);
inline constexpr uint64_t kStringBudgetFactor = 8;
inline constexpr uint64_t kMinStringBudget = 64 << 10;

// The reading state of one binary list, made from a checked trailer by bplistStrings. All
// positions are offsets into data; every computation from the file's numbers is checked
// against the object area before it is used.
struct bplist {
  std::string_view data;
  unsigned offsetWidth = 0;  // 1 to 8
  unsigned refWidth = 0;     // 1 to 8
  uint64_t objects = 0;
  uint64_t offsetTable = 0;
  uint64_t objectEnd = 0;  // == offsetTable

  // Where object ref starts: within [8, objectEnd).
  base::Result<uint64_t> objectOffset(uint64_t ref) const;
  // The count of the object at pos and where its content starts.
  base::Result<std::pair<uint64_t, uint64_t>> count(uint64_t pos) const;
  // The text of object ref; nullopt when it is no string.
  base::Result<std::optional<std::string>> stringAt(uint64_t ref) const;

  // The big-endian unsigned integer of width bytes at pos (the caller checked the range).
  uint64_t be(uint64_t pos, unsigned width) const;
};

}  // namespace orvo::internal::procinfo
