// A walk over everything a YAML document holds, through the walker and its budget: every
// mapping's view, every sequence's items and every scalar's text, down to a bounded depth (an
// alias may point at its own ancestor). What the walk saw is counted.
#pragma once

#include <cstddef>

#include "proxy/importer/yaml.hpp"

namespace orvo::testing {

struct yamlWalkCount {
  size_t mappings = 0;
  size_t sequences = 0;
  size_t scalars = 0;
};

inline void walkYAML(proxy::importer::yw& w, proxy::importer::ynode n, yamlWalkCount& count,
                     int depth = 0) {
  using proxy::importer::ykind;
  if (depth > 64) return;
  const proxy::importer::ynode r = w.resolve(n);
  if (r == proxy::importer::kNoNode) return;
  switch (w.doc().kind(r)) {
    case ykind::mapping: {
      ++count.mappings;
      const proxy::importer::ymap view = w.mapping(r);
      for (const auto key : view.keys()) walkYAML(w, view.at(key), count, depth + 1);
      break;
    }
    case ykind::sequence:
      ++count.sequences;
      for (const auto item : w.seq(r)) walkYAML(w, item, count, depth + 1);
      break;
    default:
      if (w.scalar(r)) ++count.scalars;
      break;
  }
}

}  // namespace orvo::testing
