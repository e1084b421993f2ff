// libFuzzer target for the YAML reader and walker (scripts/fuzz yaml): parseYAML of the whole
// input, then a walk over everything the document holds with every typed read on every key.
//
// Besides crashes and sanitizer reports it checks that no reader exception leaves parseYAML
// (libFuzzer reports an escaping exception as a crash) and that the walk ends either normally
// or with the walker's own limitError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "invariant.hpp"
#include "proxy/importer/util.hpp"
#include "proxy/importer/yaml.hpp"
#include "support/yaml_walk.hpp"

using namespace orvo::proxy::importer;

namespace {

// Every typed read of every key of every mapping, down to a bounded depth.
void readAll(yw& w, ynode n, int depth) {
  if (depth > 32) return;
  const ymap view = w.mapping(n);
  for (const auto key : view.keys()) {
    (void)w.str(view, key);
    (void)w.raw(view, key);
    (void)w.intv(view, key);
    (void)w.boolv(view, key);
    (void)w.strList(view.at(key));
    readAll(w, view.at(key), depth + 1);
  }
  for (const ynode item : w.seq(n)) readAll(w, item, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = parseYAML(input, "clash");
  if (!doc) return 0;
  try {
    // A budget below the importers' own keeps each input fast; the limits are the same code.
    yw w(*doc, 100'000);
    orvo::testing::yamlWalkCount count;
    orvo::testing::walkYAML(w, doc->root(), count);
    yw reads(*doc, 100'000);
    readAll(reads, doc->root(), 0);
  } catch (const limitError&) {
    // The walker's budget ran out: the promised way to end.
  }
  return 0;
}
