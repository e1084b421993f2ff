// How the targets that go through the import entry read a fuzz input: the first byte picks the
// file name (one of eight, every format's extension among them), the rest is the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct importInput {
  std::string_view name;
  std::string_view file;
};

// False for an empty input.
inline bool splitImportInput(const uint8_t* data, size_t size, importInput& out) {
  if (size == 0) return false;
  static const char* const kNames[] = {"",      "list.txt", "x.json",  "x.yaml",
                                       "x.ppx", "x.conf",   ".hidden", "subscription"};
  out.name = kNames[data[0] % 8];
  out.file = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  return true;
}
