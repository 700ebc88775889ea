/*
 * Checks resolve_existing, which turns a ledger record that is already decided into the answer for
 * a call held while it awaited approval. An approval passes the held call's payload through. A
 * denial or a time-out becomes a non-retryable error whose details name the record's id and the
 * held call's kind and name. Any other decision word becomes an internal error and logs a warning.
 */
#include "agent_runtime/hitl/resolve_existing.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hitl/hitl_testing.hpp"
#include "hitl/ledger_fixture.hpp"
#include "support/log_capture.hpp"

namespace agent_runtime::hitl {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_storage::pending_approvals::PendingApprovalRecord;

// Sets only the fields resolve_existing reads. Its kind "tool" and its name differ from the held
// call's, so the expected details show that the kind and name come from the held call, not from
// the ledger.
PendingApprovalRecord decided(std::string decision, std::optional<std::string> reason) {
  PendingApprovalRecord record;
  record.approval_id = "ap-stored";
  record.data.target_kind = "tool";
  record.data.target_name = "name in the ledger";
  record.data.decision = std::move(decision);
  record.data.reason = std::move(reason);
  return record;
}

TEST(ResolveExistingTest, DecidedRecordAnswersTheHeldCall) {
  // The held call names a skill; the answer uses its kind and name and the record's id.
  const auto held = test_support::suspension("ap-held", 30, "Skill");
  // An absent code means the record approves. The warnings list is the exact set of warning lines
  // expected in the log for that case.
  struct Case {
    std::string_view name;
    PendingApprovalRecord record;
    std::optional<FrameworkErrorCode> code;  // none for an approval
    std::string_view message;
    std::optional<Json> details;
    std::vector<std::string> warnings;
  };
  // Every denial has these details; the reason is JSON null when the record has none, as in
  // DeniedWithoutReason.
  const auto details = [](Json reason) {
    return Json{{"approval_id", "ap-stored"}, {"reason", reason}, {"target_kind", "Skill"}, {"target_name", "delete_file"}};
  };
  // Only the exact lower-case words "approve" and "deny" count as decided. The time-out code needs
  // the reason "approval_timed_out" exactly, so "Approval_Timed_Out" falls back to a plain denial,
  // while "pending" and "Approve" are internal errors.
  const std::vector<Case> cases = {
      {"Approved", decided("approve", "fine"), std::nullopt, "", std::nullopt, {}},
      {"TimedOut", decided("deny", "approval_timed_out"), FrameworkErrorCode::ApprovalTimedOut,
       "human-in-the-loop approval timed out for delete_file", details("approval_timed_out"), {}},
      {"DeniedWithReason", decided("deny", "no"), FrameworkErrorCode::ApprovalDenied,
       "human-in-the-loop denied delete_file: no", details("no"), {}},
      {"DeniedWithoutReason", decided("deny", std::nullopt), FrameworkErrorCode::ApprovalDenied,
       "human-in-the-loop denied delete_file: no reason given", details(nullptr), {}},
      {"TimeOutReasonInOtherCase", decided("deny", "Approval_Timed_Out"), FrameworkErrorCode::ApprovalDenied,
       "human-in-the-loop denied delete_file: Approval_Timed_Out", details("Approval_Timed_Out"), {}},
      {"StillPending", decided("pending", std::nullopt), FrameworkErrorCode::InternalError,
       "pending_approvals row in unknown state 'pending'", std::nullopt,
       {"pending_approvals row in unknown decision state: pending"}},
      {"UnknownWord", decided("Approve", std::nullopt), FrameworkErrorCode::InternalError,
       "pending_approvals row in unknown state 'Approve'", std::nullopt,
       {"pending_approvals row in unknown decision state: Approve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is made inside the loop, so each case sees only its own warnings.
    agent_proto::test_support::LogCapture log;
    const auto answer = resolve_existing(c.record, held);
    EXPECT_EQ(test_support::warnings_in(log), c.warnings);
    if (!c.code) {
      ASSERT_TRUE(answer.has_value());
      // An approval answers with the held call's payload unchanged.
      EXPECT_EQ(answer->payload, held.payload);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, *c.code);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().details, c.details);
    EXPECT_FALSE(answer.error().retryable);
  }
}

}  // namespace
}  // namespace agent_runtime::hitl
