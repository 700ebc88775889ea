// The run layout cache: a layout found under its key, the first of two equal keys kept, and the
// least recently used layout dropped beyond the capacity while its runs keep it.

#include "agent_runtime/workflow/run_layout_cache.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace agent_runtime::workflow {
namespace {

using agent_dag::execution::RunLayout;

std::shared_ptr<const RunLayout> layout() { return std::make_shared<const RunLayout>(agent_dag::graph::DagGraph{}); }

TEST(RunLayoutCacheTest, KeepsTheFirstLayoutOfAKeyAndDropsTheLeastRecentlyUsed) {
  RunLayoutCache cache(2);
  EXPECT_EQ(cache.find("a"), nullptr);
  const auto a = layout();
  EXPECT_EQ(cache.insert("a", a), a);
  EXPECT_EQ(cache.insert("a", layout()), a);
  EXPECT_EQ(cache.find("a"), a);

  const auto b = layout();
  cache.insert("b", b);
  // "a" is used again, so "b" is the least recently used when "c" comes.
  EXPECT_EQ(cache.find("a"), a);
  const auto c = layout();
  cache.insert("c", c);
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_EQ(cache.find("a"), a);
  EXPECT_EQ(cache.find("c"), c);
  // A dropped layout stays with whoever holds it.
  EXPECT_EQ(b.use_count(), 1);

  RunLayoutCache smallest(0);
  smallest.insert("x", layout());
  smallest.insert("y", layout());
  EXPECT_EQ(smallest.size(), 1U);
  EXPECT_NE(smallest.find("y"), nullptr);
}

}  // namespace
}  // namespace agent_runtime::workflow
