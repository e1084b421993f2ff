// YAML texts that multiply through aliases, for the tests and benchmarks of the walker's
// budget.
#pragma once

#include <fmt/format.h>

#include <string>

namespace orvo::testing {

// "a0" a mapping of `width` keys, then `levels` mappings "a1", "a2", ... that each merge
// `width` copies of the one before ("<<: [*a0, *a0, ...]"): width^(levels + 1) merged pairs
// behind one alias of the last, in a text of a few hundred bytes.
inline std::string nestedMerges(int levels, int width) {
  std::string t = "a0: &a0 {";
  for (int k = 0; k < width; ++k) t += fmt::format("{}k{}: 0", k == 0 ? "" : ", ", k);
  t += "}\n";
  for (int i = 1; i <= levels; ++i) {
    t += fmt::format("a{}: &a{} {{<<: [", i, i);
    for (int k = 0; k < width; ++k) t += fmt::format("{}*a{}", k == 0 ? "" : ",", i - 1);
    t += "]}\n";
  }
  return t;
}

}  // namespace orvo::testing
