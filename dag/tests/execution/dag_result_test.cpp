/*
 * Tests the JSON form of DagResult and public_results. Objects are written with keys in
 * alphabetical order and read back to an equal value, and only four members are required. Arrays
 * are read by position, and errors come with exact message texts. public_results keeps only keys
 * without '#' and leaves its input untouched.
 */
#include "agent_dag/execution/dag_result.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/json_text.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::DagStatus;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::read_json;
using test_support::results_of;

// The written text of a zero total_cost, with keys in alphabetical order. Every case below splices
// it in wherever a valid cost is needed.
constexpr std::string_view kNoCost =
    R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0})";

// Every member is set away from its default, so the round trip at the end proves each one is both
// written and read.
TEST(DagResultTest, WritesAllEightMembers) {
  DagResult result;
  result.status = DagStatus::failed;
  // "b" is inserted before "a", but the expected text lists "a" first, so the writer sorts keys
  // rather than keeping insertion order.
  result.node_results = {{"b", Json(2)}, {"a", Json(1)}};
  result.node_errors = {{"c", FrameworkError(FrameworkErrorCode::WorkerTimeout, "late")}};
  result.skipped_nodes = {"d"};
  // An empty list is still written, as [], and not left out.
  result.cancelled_nodes = {};
  result.was_resumed = true;
  result.node_attempt_counts = {{"a", 1}, {"c", 3}};
  const std::string expected =
      std::string(R"({"cancelled_nodes":[],"node_attempt_counts":{"a":1,"c":3},"node_errors":{"c":{"code":)")
      + R"("WORKER_TIMEOUT","message":"late","retryable":false}},"node_results":{"a":1,"b":2},"skipped_nodes":)"
      + R"(["d"],"status":"failed","total_cost":)" + std::string(kNoCost) + R"(,"was_resumed":true})";
  EXPECT_EQ(agent_proto::json::dump(agent_proto::encoding::to_json(result)), expected);
  // The expected text is parsed again, so this checks the reader against exactly what the writer
  // produced.
  auto back = agent_proto::encoding::from_json<DagResult>(read_json(expected));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, result);
}

// Both inputs must equal DagResult{}, so a default result has status completed and a zero cost.
TEST(DagResultTest, ReadsWithDefaults) {
  struct Case {
    std::string_view name;
    std::string json;
  };
  // The object gives only status, node_results, node_errors and total_cost. The array gives the
  // first six positions: status, the two maps, skipped and cancelled lists, then the cost.
  // was_resumed and node_attempt_counts fall back to their defaults in both.
  const std::vector<Case> cases = {
      {"ObjectWithTheFourRequired", std::string(R"({"status":"completed","node_results":{},"node_errors":{},)")
                                        + R"("total_cost":)" + std::string(kNoCost) + "}"},
      {"ArrayOfSix", std::string(R"(["completed",{},{},[],[],)") + std::string(kNoCost) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = agent_proto::encoding::from_json<DagResult>(read_json(c.json));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, DagResult{});
  }
}

// Each case pins the whole error message, so any change to the reader's wording fails here.
TEST(DagResultTest, RefusesMalformedResultsWithExactTexts) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"NotAnObject", "7", "invalid type: integer `7`, expected struct DagResult"},
      {"WithoutTotalCost", R"({"status":"completed","node_results":{},"node_errors":{}})",
       "missing field `total_cost`"},
      {"UnknownStatus", R"({"status":"paused","node_results":{},"node_errors":{},"total_cost":{}})",
       "unknown variant `paused`, expected one of `running`, `completed`, `failed`, `cancelled`"},
      {"ResumedNotABoolean",
       std::string(R"({"status":"failed","node_results":{},"node_errors":{},"total_cost":)") + std::string(kNoCost)
           + R"(,"was_resumed":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"ArrayOfThree", R"(["completed",{},{}])", "invalid length 5, expected struct DagResult with 8 elements"},
      {"ArrayTooLong", std::string(R"(["completed",{},{},[],[],)") + std::string(kNoCost) + R"(,false,{},1])",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = agent_proto::encoding::from_json<DagResult>(read_json(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Any key containing '#' is dropped, including the bare "#" key. Of the six inputs, only "a" and
// "c" survive.
TEST(PublicResultsTest, KeepsOnlyKeysWithoutHash) {
  const auto results =
      results_of(R"({"a":1,"a#status":"completed","b#collected":[1],"#":0,"c":{"x":null},"c#attempts":2})");
  const ResultMap expected = {{"a", Json(1)}, {"c", read_json(R"({"x":null})")}};
  EXPECT_EQ(public_results(results), expected);
  // public_results returns a new map, so the input still holds all six entries afterwards.
  EXPECT_EQ(results.size(), 6U);
}

}  // namespace
}  // namespace agent_dag::execution
