// The record of active skills on its own: token estimates and eviction, least recently activated
// first, within the budget, never the skill being recorded.

#include "agent_runtime/skills_state/skill_activations.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent_runtime::skills_state {
namespace {

using Names = std::vector<std::string>;

TEST(SkillActivationsTest, EstimatesAQuarterOfTheBytesAndNeverZero) {
  struct Case {
    std::size_t bytes;
    std::uint64_t estimate;
  };
  // Each pair is a byte count and its expected estimate: a quarter rounded down, raised to one, so
  // 0 and 3 bytes give 1, 7 gives 1 and 9 gives 2.
  const std::vector<Case> cases = {{0, 1}, {3, 1}, {7, 1}, {8, 2}, {9, 2}, {400, 100}, {1048576, 262144}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(estimate_body_tokens(std::string(c.bytes, 'x')), c.estimate);
  }
}

// Each step records one activation; the evicted names and the order afterwards are checked.
TEST(SkillActivationsTest, EvictsTheLeastRecentlyActivatedWithinTheBudget) {
  // One call to record: the skill, its estimate, the names that call must evict and the activation
  // order expected afterwards, oldest first.
  struct Step {
    std::string name;
    std::uint64_t estimate;
    Names evicted;
    Names order;
  };
  struct Case {
    std::string_view name;
    std::uint64_t budget;
    std::vector<Step> steps;
  };
  // In StopsOnceWithinTheBudget, adding d (45) to 60 gives 105; evicting a (10) leaves 95, so b
  // stays. In ANewEstimateReplacesTheOld, a's 60 replaces its 10, giving 110, and b goes.
  const std::vector<Case> cases = {
      {"SecondOverTheBudgetEvictsTheFirst", 100, {{"a", 60, {}, {"a"}}, {"b", 60, {"a"}, {"b"}}}},
      {"ReactivationMovesASkillToTheEnd",
       100,
       {{"a", 50, {}, {"a"}}, {"b", 50, {}, {"a", "b"}}, {"a", 50, {}, {"b", "a"}}, {"c", 50, {"b"}, {"a", "c"}}}},
      {"AnOversizedSkillEvictsAllOthersAndStays",
       100,
       {{"a", 50, {}, {"a"}}, {"b", 50, {}, {"a", "b"}}, {"c", 150, {"a", "b"}, {"c"}}, {"d", 1, {"c"}, {"d"}}}},
      {"StopsOnceWithinTheBudget",
       100,
       {{"a", 10, {}, {"a"}},
        {"b", 20, {}, {"a", "b"}},
        {"c", 30, {}, {"a", "b", "c"}},
        {"d", 45, {"a"}, {"b", "c", "d"}}}},
      {"ANewEstimateReplacesTheOld", 100, {{"a", 10, {}, {"a"}}, {"b", 50, {}, {"a", "b"}}, {"a", 60, {"b"}, {"a"}}}},
      {"BudgetZeroEvictsNothing", 0, {{"a", 1000, {}, {"a"}}, {"b", 1000, {}, {"a", "b"}}}},
      {"NamesCompareByteForByte", 100, {{"pdf", 60, {}, {"pdf"}}, {"PDF", 30, {}, {"pdf", "PDF"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case keeps one case's activations out of the next.
    SkillActivations record;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.name);
      // Evicted names come back oldest first, as the oversized c shows with a before b.
      EXPECT_EQ(record.record(step.name, step.estimate, c.budget), step.evicted);
      EXPECT_EQ(record.list(), step.order);
    }
  }
}

}  // namespace
}  // namespace agent_runtime::skills_state
