/*
 * Checks FanOutState, which records the outcome of each fan-out instance by index. A table of
 * cases feeds successes and failures in a set order. Each case then compares three things: whether
 * every index up to the total has an outcome, the lowest-index failure, and the array of successes
 * collected in index order. A second test shows that taking the collection empties it and that
 * later records leave no trace. It also shows that mark_ended returns true only on its first call.
 */
#include "execution/fan_out_state.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::read_json;

// Builds a WorkerExecutionError whose message is the given text, so a case can name a failure by
// message alone, e.g. "e1" for index 1.
FrameworkError error_named(std::string text) { return FrameworkError(FrameworkErrorCode::WorkerExecutionError, std::move(text)); }

TEST(FanOutStateTest, CollectsSuccessesInIndexOrderAndNamesTheLowestFailure) {
  // One recorded outcome; steps are applied in list order, not index order.
  struct Step {
    std::uint64_t index;
    bool success;
  };
  // complete is the expected is_complete(), collected the expected JSON text, and lowest_failure
  // the expected message, with "" meaning none.
  struct Case {
    std::string_view name;
    std::uint64_t total;
    std::vector<Step> steps;
    bool complete;
    std::string_view collected;
    std::string_view lowest_failure;
  };
  // A success records {"i": index}; a failure the error "e{index}".
  const std::vector<Case> cases = {
      {"ArrivingOutOfOrder", 3, {{2, true}, {0, true}, {1, true}}, true, R"([{"i":0},{"i":1},{"i":2}])", ""},
      {"FailuresLeaveGaps", 5, {{4, true}, {3, false}, {0, true}, {1, false}, {2, true}}, true,
       R"([{"i":0},{"i":2},{"i":4}])", "e1"},
      {"NotYetComplete", 3, {{0, true}, {2, false}}, false, R"([{"i":0}])", "e2"},
      {"ARepeatedIndexCountsOnce", 2, {{0, true}, {0, true}}, false, R"([{"i":0}])", ""},
      {"AFailureReplacesASuccess", 2, {{0, true}, {0, false}, {1, true}}, true, R"([{"i":1}])", "e0"},
      {"AnIndexPastTheTotalIsDropped", 1, {{1, true}}, false, "[]", ""},
  };
  // Trace FailuresLeaveGaps: total 5 and indices 4,3,0,1,2 all arrive, so the state is complete.
  // Successes 0,2,4 are collected in index order, and of the failures 3 and 1 the lowest is "e1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FanOutState state(c.total);
    for (const Step& step : c.steps) {
      if (step.success) {
        Json output = Json::object();
        output["i"] = step.index;
        state.record_success(step.index, std::move(output));
      } else {
        state.record_failure(step.index, error_named("e" + std::to_string(step.index)));
      }
    }
    EXPECT_EQ(state.is_complete(), c.complete);
    const FrameworkError* lowest = state.lowest_failure();
    // A null pointer maps to "", so cases without any failure compare against an empty
    // expectation.
    EXPECT_EQ(lowest == nullptr ? std::string() : lowest->message, c.lowest_failure);
    // take_collected is checked last because taking empties the collection, as the next test
    // shows.
    EXPECT_EQ(state.take_collected(), read_json(c.collected));
  }
}

TEST(FanOutStateTest, TheCollectionIsTakenOnceAndNothingIsRecordedAfterwards) {
  FanOutState state(2);
  state.record_success(0, Json(1));
  state.record_success(1, Json(2));
  EXPECT_EQ(state.take_collected(), read_json("[1,2]"));
  // Both of these records come after the take; the empty second take and the null lowest_failure
  // show they were ignored.
  state.record_success(0, Json(3));
  state.record_failure(1, error_named("late"));
  EXPECT_EQ(state.take_collected(), Json::array());
  EXPECT_EQ(state.lowest_failure(), nullptr);
  // Only the first mark_ended reports true, so the caller that ends the fan-out can be told apart
  // from later ones.
  EXPECT_TRUE(state.mark_ended());
  EXPECT_FALSE(state.mark_ended());
}

}  // namespace
}  // namespace agent_dag::execution
