/*
 * Checks parse_plan_tool_call and dag_summary. parse_plan_tool_call scans the response blocks for
 * the first tool_use named exactly "submit_dag", checks its input against the submit_dag schema
 * and returns that input as the plan. Otherwise it returns an OrchestratorPlanError, whose details
 * add an "errors" list when the schema check fails. dag_summary keeps only a plan's workers and
 * target members.
 */
#include "agent_runtime/orchestrator/plan.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/records.hpp"

namespace agent_runtime::orchestrator {
namespace {

using agent_proto::ContentBlock;
using agent_proto::Json;
using agent_providers::test_support::json_from;

// Content blocks read from their JSON text; an unreadable text fails the test.
std::vector<ContentBlock> blocks(std::string_view text) {
  // On unreadable text the helper returns an empty vector after the EXPECT has already failed;
  // parse_plan_tool_call treats an empty vector as having no call.
  auto read = agent_proto::encoding::from_text<std::vector<ContentBlock>>(text);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text());
  return read ? std::move(*read) : std::vector<ContentBlock>{};
}

// One submit_dag call with `input` (JSON text).
std::string call(std::string_view input, std::string_view name = "submit_dag", std::string_view id = "call-1") {
  // The input is spliced in unquoted, so it must already be JSON text; name and id are inserted
  // without escaping.
  return R"({"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","input":)" +
         std::string(input) + "}";
}

TEST(PlanTest, TheFirstSubmitDagCallIsThePlan) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string_view plan;
  };
  // The expected plans are compact dumps with sorted keys, so member order in the call input does
  // not matter. Only the tool name selects a call, so the earlier "search" call is skipped. A
  // timeout of 0 and max_parallel of 1 sit exactly on the schema bounds.
  const std::vector<Case> cases = {
      {"TextThenTwoCalls",
       "["
       R"({"type":"text","text":"Here is the plan."},)" +
           call(R"({"workers":["a"]})") + "," + call(R"({"target":"t"})", "submit_dag", "call-2") + "]",
       R"({"workers":["a"]})"},
      {"OtherToolsAndThinkingAreSkipped",
       "["
       R"({"type":"thinking","text":"hmm"},)" +
           call(R"({"target":"wrong"})", "search") + "," + call(R"({"target":"digest","input":{"url":"https://x"}})") +
           "]",
       R"({"input":{"url":"https://x"},"target":"digest"})"},
      {"ZeroTimeoutPasses", "[" + call(R"({"workers":["a"],"options":{"dag_timeout_ms":0,"max_parallel":1}})") + "]",
       R"({"options":{"dag_timeout_ms":0,"max_parallel":1},"workers":["a"]})"},
      // Exclusivity and unknown members are for the run submission to judge.
      {"WorkersTargetAndUnknownMembersPass",
       "[" + call(R"({"workers":["a"],"target":"t","priority":"high","input":null})") + "]",
       R"({"input":null,"priority":"high","target":"t","workers":["a"]})"},
      {"EmptyObjectPasses", "[" + call("{}") + "]", "{}"},
      {"InputKeepsItsNumbers", "[" + call(R"({"target":"t","input":{"ratio":1.0,"count":3,"big":1e300}})") + "]",
       R"({"input":{"big":1e300,"count":3,"ratio":1.0},"target":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = parse_plan_tool_call(blocks(c.content), "planner");
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    // 1.0 and 1e300 come back as written, so parsing and dumping keep how each number was spelled.
    EXPECT_EQ(agent_proto::json::dump(*plan), c.plan);
  }
}

TEST(PlanTest, AnswersWithoutAUsablePlanAreRefused) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string_view reason;
    std::string_view errors;  // the "errors" detail as compact JSON; empty when there is none
  };
  // Either no matching call exists, or the first matching call's input breaks the schema; only the
  // second reason adds "errors".
  constexpr std::string_view kNoCall = "no submit_dag tool call in response";
  constexpr std::string_view kInvalid = "submit_dag input failed schema validation";
  // Names must match exactly, so a different case or a trailing space means no call. Each
  // violation gives the actual value, constraint, expected, message and path; in ViolationsInOrder
  // the /options entry comes before the /workers one, though the input lists workers first. An
  // input that is not an object fails at the root path "".
  const std::vector<Case> cases = {
      {"NoBlocks", "[]", kNoCall, ""},
      {"TextOnly", R"([{"type":"text","text":"I would run the digest team."}])", kNoCall, ""},
      {"NameDiffersInCase", "[" + call(R"({"target":"t"})", "Submit_Dag") + "]", kNoCall, ""},
      {"NameWithSpace", "[" + call(R"({"target":"t"})", "submit_dag ") + "]", kNoCall, ""},
      {"EmptyWorkers", "[" + call(R"({"workers":[]})") + "]", kInvalid,
       R"([{"actual":[],"constraint":"minItems: 1","expected":"minItems: 1","message":"[] has fewer than 1 item",)"
       R"("path":"/workers"}])"},
      {"EmptyTarget", "[" + call(R"({"target":""})") + "]", kInvalid,
       R"([{"actual":"","constraint":"minLength: 1","expected":"minLength: 1",)"
       R"("message":"\"\" is shorter than 1 character","path":"/target"}])"},
      {"MaxParallelZero", "[" + call(R"({"target":"t","options":{"max_parallel":0}})") + "]", kInvalid,
       R"([{"actual":0,"constraint":"minimum: 1","expected":"minimum: 1","message":"0 is less than the minimum of 1",)"
       R"("path":"/options/max_parallel"}])"},
      {"NegativeTimeout", "[" + call(R"({"target":"t","options":{"dag_timeout_ms":-1}})") + "]", kInvalid,
       R"([{"actual":-1,"constraint":"minimum: 0","expected":"minimum: 0",)"
       R"("message":"-1 is less than the minimum of 0","path":"/options/dag_timeout_ms"}])"},
      {"ViolationsInOrder", "[" + call(R"({"workers":[1],"options":{"loop_configs":[3]}})") + "]", kInvalid,
       R"([{"actual":3,"constraint":"type: \"object\"","expected":"type: \"object\"",)"
       R"("message":"3 is not of type \"object\"","path":"/options/loop_configs/0"},)"
       R"({"actual":1,"constraint":"type: \"string\"","expected":"type: \"string\"",)"
       R"("message":"1 is not of type \"string\"","path":"/workers/0"}])"},
      {"InputThatIsNoObject", "[" + call(R"("digest")") + "]", kInvalid,
       R"([{"actual":"digest","constraint":"type: \"object\"","expected":"type: \"object\"",)"
       R"("message":"\"digest\" is not of type \"object\"","path":""}])"},
      // The first call is the plan even when a later one would pass.
      {"LaterValidCallIsIgnored",
       "[" + call(R"({"workers":[]})") + "," + call(R"({"workers":["a"]})", "submit_dag", "call-2") + "]", kInvalid,
       R"([{"actual":[],"constraint":"minItems: 1","expected":"minItems: 1","message":"[] has fewer than 1 item",)"
       R"("path":"/workers"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = parse_plan_tool_call(blocks(c.content), "planner");
    ASSERT_FALSE(plan.has_value());
    const agent_proto::FrameworkError& error = plan.error();
    EXPECT_EQ(error.code, agent_proto::FrameworkErrorCode::OrchestratorPlanError);
    EXPECT_EQ(error.message, "Orchestrator 'planner' plan failed: " + std::string(c.reason));
    ASSERT_TRUE(error.details.has_value());
    // The expected details are built as Json and dumped the same way, so key order here does not
    // matter; "errors" is added only when the case names violations.
    Json expected{{"orchestrator", "planner"}, {"reason", std::string(c.reason)}};
    if (!c.errors.empty()) expected["errors"] = json_from(c.errors);
    EXPECT_EQ(agent_proto::json::dump(*error.details), agent_proto::json::dump(expected));
    EXPECT_FALSE(error.retryable);
  }
}

TEST(PlanTest, SummaryCopiesWorkersAndTarget) {
  struct Case {
    std::string_view plan;
    std::string_view summary;
  };
  // workers and target are copied as they are, even a null target; keys must match exactly, so
  // "Workers" is not copied. An array or null plan gives an empty object.
  const std::vector<Case> cases = {
      {R"({"workers":["a"],"input":5})", R"({"workers":["a"]})"},
      {"{}", "{}"},
      {R"({"target":"digest","options":{"max_parallel":2}})", R"({"target":"digest"})"},
      {R"({"workers":["a","b"],"target":"t"})", R"({"target":"t","workers":["a","b"]})"},
      {R"({"target":null})", R"({"target":null})"},
      {R"({"Workers":["a"]})", "{}"},
      {R"(["a"])", "{}"},
      {"null", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    // dag_summary takes parsed JSON directly, so these plans are never checked against the schema.
    EXPECT_EQ(agent_proto::json::dump(dag_summary(json_from(c.plan))), c.summary);
  }
}

}  // namespace
}  // namespace agent_runtime::orchestrator
