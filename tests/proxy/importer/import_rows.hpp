// What the format importers' tests share: table rows of one configuration text with what its
// profile must show and its warnings exactly, in order; and the expected profile and warnings
// of a hand-written file as one JSON document beside it (".want.json").
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer::importtest {

using Warnings = std::vector<std::string>;

// The refs of a group's members, in order.
inline std::vector<std::string> refs(const model::Group& g) {
  std::vector<std::string> out;
  for (const model::Member& m : *g.Members) out.push_back(m.Ref);
  return out;
}

struct Row {
  std::string name;
  std::string text;
  std::function<void(const model::Profile&)> check;
  Warnings warnings;
};

// Imports every row's text with `import`, which must succeed with the kind.
template <class Importer>
void runRows(Importer import, std::string_view kind, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = import(row.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, kind);
    if (row.check) row.check(r->profile);
    EXPECT_EQ(r->warnings, row.warnings);
  }
}

// What a file's .want.json holds: the whole profile and the warnings.
struct Want {
  model::Profile profile;
  std::vector<std::string> warnings;
};

template <class F>
void jsonFields(F& f, Want& w) {
  f.name("importtest.Want");
  f("profile", w.profile);
  f("warnings", w.warnings);
}

// The result as a .want.json file holds it (indented).
inline std::string wantText(const ImportResult& r) {
  Want w{r.profile, r.warnings};
  return *base::json::encode(w, base::json::Style::Indented);
}

}  // namespace orvo::proxy::importer::importtest
