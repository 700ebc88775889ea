#include "agent_runtime/hitl/approval_events.hpp"

#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "hitl/hitl_testing.hpp"

namespace agent_runtime::hitl {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

TEST(ApprovalEventsTest, ApprovalRequiredCarriesTheSuspensionAsGivenWithItsLinks) {
  struct Case {
    std::string_view name;
    double timeout_secs;
    std::string_view timeout_text;
  };
  // The number as the interceptor gave it, before the 60-second substitute.
  const std::vector<Case> cases = {
      {"Zero", 0.0, "0.0"},
      {"Negative", -5.0, "-5.0"},
      {"Fraction", 0.0005, "0.0005"},
      {"Infinite", std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = approval_required_event(test_support::suspension("ap 1/x", c.timeout_secs, "Skill"), "org-1");
    EXPECT_EQ(event.name, "approval_required");
    EXPECT_EQ(event.tenant_id, "org-1");
    EXPECT_EQ(event.idempotency_key, "ap 1/x");
    EXPECT_EQ(event.scope, agent_proto::EventScope{});
    EXPECT_EQ(agent_proto::json::dump(event.payload),
              std::string(R"({"approval_id":"ap 1/x","approve_url":"/hitl/approvals/ap 1/x?decision=approve",)"
                          R"("args_hash":"5e884898da28047151d0e56f8dc62927","arguments":{"arguments":{"path":"/tmp/x"},)"
                          R"("requires_approval":true,"tool_name":"delete_file"},)"
                          R"("deny_url":"/hitl/approvals/ap 1/x?decision=deny","target_kind":"Skill",)"
                          R"("target_name":"delete_file","timeout_secs":)") +
                  std::string(c.timeout_text) + "}");
  }
}

TEST(ApprovalEventsTest, ApprovalResolvedNamesTheOutcomeOfTheWait) {
  struct Case {
    std::string_view name;
    std::expected<ApprovalResolution, FrameworkError> waited;
    std::string_view outcome;
  };
  const std::vector<Case> cases = {
      {"Approved", ApprovalResolution{Json::object()}, "approve"},
      {"TimedOut", std::unexpected(FrameworkError(FrameworkErrorCode::ApprovalTimedOut, "t")), "timeout"},
      {"Denied", std::unexpected(FrameworkError(FrameworkErrorCode::ApprovalDenied, "d")), "deny"},
      {"LedgerFailure", std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "i")), "deny"},
      {"NotFound", std::unexpected(FrameworkError(FrameworkErrorCode::RegistryNotFound, "n")), "deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = approval_resolved_event(test_support::suspension("ap-1", 30, "Skill"), "default", c.waited);
    EXPECT_EQ(event.name, "approval_resolved");
    EXPECT_EQ(event.tenant_id, "default");
    EXPECT_EQ(event.idempotency_key, "ap-1.resolved");
    EXPECT_EQ(event.scope, agent_proto::EventScope{});
    EXPECT_EQ(event.payload,
              (Json{{"approval_id", "ap-1"}, {"outcome", c.outcome}, {"target_kind", "Skill"}, {"target_name", "delete_file"}}));
  }
}

}  // namespace
}  // namespace agent_runtime::hitl
