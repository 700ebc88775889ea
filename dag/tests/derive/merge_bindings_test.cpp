/*
 * Checks merge_bindings, which combines a node's base bindings with an optional override map. An
 * override field replaces the base field of the same name and new fields are added. A null or
 * empty override leaves the base as it is.
 */
#include "agent_dag/derive/merge_bindings.hpp"

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"

namespace agent_dag::derive {
namespace {

using test_support::text_bindings;

TEST(MergeBindingsTest, OverrideWinsPerField) {
  struct Case {
    std::string_view name;
    graph::BindingMap base;
    std::optional<graph::BindingMap> overrides;
    graph::BindingMap merged;
  };
  const std::vector<Case> cases = {
      {"NoOverrides", text_bindings({{"x", "a.x"}}), std::nullopt, text_bindings({{"x", "a.x"}})},
      {"EmptyOverrides", text_bindings({{"x", "a.x"}}), graph::BindingMap{}, text_bindings({{"x", "a.x"}})},
      {"ReplacesField", text_bindings({{"x", "a.x"}, {"y", "a.y"}}), text_bindings({{"x", "b.x"}}),
       text_bindings({{"x", "b.x"}, {"y", "a.y"}})},
      {"AddsField", text_bindings({{"x", "a.x"}}), text_bindings({{"z", "c.z"}}),
       text_bindings({{"x", "a.x"}, {"z", "c.z"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing optional becomes a null pointer, the form the function takes for no overrides.
    const graph::BindingMap merged = merge_bindings(c.base, c.overrides ? &*c.overrides : nullptr);
    ASSERT_EQ(merged.size(), c.merged.size());
    // Bindings are compared by their text only, after the sizes are checked to match, so no extra
    // field goes unnoticed.
    for (const auto& [field, binding] : c.merged) {
      ASSERT_TRUE(merged.contains(field)) << field;
      EXPECT_EQ(*merged.at(field).text(), *binding.text()) << field;
    }
  }
}

}  // namespace
}  // namespace agent_dag::derive
