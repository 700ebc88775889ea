/*
 * Checks that plan_error builds an OrchestratorPlanError whose message is "Orchestrator '<name>'
 * plan failed: <reason>" and whose details start as the name and reason with the extra object's
 * members merged on top. Only an object extra contributes: arrays, null and text are ignored, and
 * a member with the same key overwrites the name or the reason in the details.
 */
#include "agent_runtime/orchestrator/plan_error.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"

namespace agent_runtime::orchestrator {
namespace {

using agent_proto::Json;

TEST(PlanErrorTest, ExtraObjectMembersAreMergedOverTheNameAndReason) {
  struct Case {
    std::string_view name;
    std::optional<Json> extra;
    std::string_view details;  // compact JSON
  };
  // The expected details are compact dumps with sorted keys, so merged members appear in byte
  // order and not in the order they were given.
  const std::vector<Case> cases = {
      {"NoExtra", std::nullopt, R"({"orchestrator":"planner","reason":"went wrong"})"},
      {"ExtraMembersAdded", Json{{"path", "/p"}, {"io_error", "gone"}},
       R"({"io_error":"gone","orchestrator":"planner","path":"/p","reason":"went wrong"})"},
      {"ExtraReasonReplacesTheReason", Json{{"reason", "x"}, {"k", 1}},
       R"({"k":1,"orchestrator":"planner","reason":"x"})"},
      {"ExtraOrchestratorReplacesTheName", Json{{"orchestrator", nullptr}},
       R"({"orchestrator":null,"reason":"went wrong"})"},
      {"ArrayIsDropped", Json::array({1, 2}), R"({"orchestrator":"planner","reason":"went wrong"})"},
      {"NullIsDropped", Json(nullptr), R"({"orchestrator":"planner","reason":"went wrong"})"},
      {"TextIsDropped", Json("extra"), R"({"orchestrator":"planner","reason":"went wrong"})"},
      {"EmptyObjectAddsNothing", Json::object(), R"({"orchestrator":"planner","reason":"went wrong"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agent_proto::FrameworkError error = plan_error("planner", "went wrong", c.extra);
    EXPECT_EQ(error.code, agent_proto::FrameworkErrorCode::OrchestratorPlanError);
    // The message keeps the reason given, whatever the details say.
    EXPECT_EQ(error.message, "Orchestrator 'planner' plan failed: went wrong");
    ASSERT_TRUE(error.details.has_value());
    EXPECT_EQ(agent_proto::json::dump(*error.details), c.details);
    // In every case the error is not retryable and carries no partial output.
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
}

}  // namespace
}  // namespace agent_runtime::orchestrator
