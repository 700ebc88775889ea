/*
 * Checks the admin handlers over each ledger backend: handle_approval_get reads one approval
 * record, and handle_approval_click records a decision on one. Both go through the fixture's
 * coordinator. Tests plant records straight into the ledger and call the handlers with JSON params
 * and an optional caller tenant. They compare the replies as dumped JSON text and compare the
 * stored record before and after. A refused request must leave the record untouched, and a caller
 * of another tenant is answered as if the record did not exist.
 */
#include "agent_runtime/hitl_admin/approval_requests.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "hitl/hitl_testing.hpp"
#include "hitl/ledger_fixture.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::hitl_admin {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::at;
using agent_storage::pending_approvals::CreatePendingApprovalRequest;
using agent_storage::pending_approvals::PendingApprovalRecord;
using agent_storage::pending_approvals::RecordApprovalDecisionRequest;
using test_support::DatabaseKind;
using test_support::run_task;
using Answer = std::expected<Json, FrameworkError>;

// Wraps the two handlers so each test passes only the params and, where it matters, the caller's
// tenant; run_task drives the coroutine to its end and value() takes the result.
class ApprovalRequestsTest : public test_support::LedgerFixture {
 protected:
  Answer get(Json params, std::optional<std::string> caller_tenant = std::nullopt) {
    return run_task(handle_approval_get(std::move(params), std::move(caller_tenant), hitl_)).value();
  }
  Answer click(Json params, std::optional<std::string> caller_tenant = std::nullopt) {
    return run_task(handle_approval_click(std::move(params), std::move(caller_tenant), hitl_)).value();
  }
};

// Requires a failure with exactly this code, message and details, and not retryable; on an
// unexpected success the dumped reply is printed.
void expect_failure(const Answer& answer, FrameworkErrorCode code, std::string_view message,
                    const std::optional<Json>& details = std::nullopt) {
  ASSERT_FALSE(answer.has_value()) << agent_proto::json::dump(*answer);
  EXPECT_EQ(answer.error().code, code);
  EXPECT_EQ(answer.error().message, message);
  EXPECT_EQ(answer.error().details, details);
  EXPECT_FALSE(answer.error().retryable);
}

TEST_P(ApprovalRequestsTest, RefusedRequestsNameWhatIsMissingAndChangeNothing) {
  // The expiry lies far ahead, so no case runs into a time-out.
  plant("ap-1", "org-1", "2025-03-04T05:06:07+00:00", "2099-01-01T00:00:00+00:00");
  // This snapshot is compared after every case to show that a refused request changes nothing.
  const PendingApprovalRecord before = stored("ap-1");
  struct Case {
    std::string_view name;
    bool is_click;
    Json params;
    FrameworkErrorCode code;
    std::string_view message;
    std::optional<Json> details;
  };
  const Json not_found{{"storage_code", "NotFound"}};
  // Malformed params are internal errors naming the first missing field, with the id checked
  // before the decision. A non-string id or decision counts as missing, and so do params that are
  // not an object. Decision words are matched exactly, so "APPROVE" is refused. A well-formed
  // click on an unknown id is RegistryNotFound with the storage code in the details.
  const std::vector<Case> cases = {
      {"GetWithoutId", false, Json::object(), FrameworkErrorCode::InternalError, "approval.get missing 'approval_id'", std::nullopt},
      {"GetWithNumberId", false, Json{{"approval_id", 7}}, FrameworkErrorCode::InternalError,
       "approval.get missing 'approval_id'", std::nullopt},
      {"GetWithParamsNotAnObject", false, Json::array({"ap-1"}), FrameworkErrorCode::InternalError,
       "approval.get missing 'approval_id'", std::nullopt},
      {"ClickMissingBoth", true, Json::object(), FrameworkErrorCode::InternalError,
       "approval.click missing 'approval_id'", std::nullopt},
      {"ClickWithNullId", true, Json{{"approval_id", nullptr}, {"decision", "approve"}},
       FrameworkErrorCode::InternalError, "approval.click missing 'approval_id'", std::nullopt},
      {"ClickWithoutDecision", true, Json{{"approval_id", "ap-1"}}, FrameworkErrorCode::InternalError,
       "approval.click missing 'decision'", std::nullopt},
      {"ClickWithBooleanDecision", true, Json{{"approval_id", "ap-1"}, {"decision", true}},
       FrameworkErrorCode::InternalError, "approval.click missing 'decision'", std::nullopt},
      {"ClickInUpperCase", true, Json{{"approval_id", "ap-1"}, {"decision", "APPROVE"}},
       FrameworkErrorCode::InternalError, "approval click decision must be approve or deny, got 'APPROVE'", std::nullopt},
      {"ClickUnknownId", true, Json{{"approval_id", "missing"}, {"decision", "approve"}},
       FrameworkErrorCode::RegistryNotFound, "pending approval not found", not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(c.is_click ? click(c.params) : get(c.params), c.code, c.message, c.details);
    EXPECT_EQ(stored("ap-1"), before);
  }
}

TEST_P(ApprovalRequestsTest, GetShowsTheRecordWithoutItsArguments) {
  // An id never recorded is no error: get answers JSON null.
  EXPECT_EQ(get(Json{{"approval_id", "never-recorded"}}), Answer(Json(nullptr)));

  // The expiry carries half a second; the reply shows it with three fraction digits, as 07.500.
  // The arguments planted by the fixture never appear in the reply.
  plant("ap-1", "org-1", "2025-03-04T05:06:07+00:00", "2025-03-04T05:07:07.5+00:00");
  const Answer pending = get(Json{{"approval_id", "ap-1"}});
  ASSERT_TRUE(pending.has_value());
  // Expired but undecided: still shown as pending.
  EXPECT_EQ(agent_proto::json::dump(*pending),
            R"({"approval_id":"ap-1","args_hash":"h1","decided_at":null,"decision":"pending",)"
            R"("expires_at":"2025-03-04T05:07:07.500+00:00","extension_id":"runtime","reason":null,)"
            R"("requested_at":"2025-03-04T05:06:07+00:00","target_kind":"skill","target_name":"deploy",)"
            R"("tenant_id":"org-1"})");

  // The decision is written straight to the ledger at a time with nanoseconds; the reply keeps all
  // nine digits of decided_at.
  RecordApprovalDecisionRequest decision{"ap-1", "deny", "too late", at("2025-03-04T05:08:00.000000001+00:00")};
  ASSERT_TRUE(run_task(ledger_->record_approval_decision(decision)).value().has_value());
  const Answer decided = get(Json{{"approval_id", "ap-1"}});
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(agent_proto::json::dump(*decided),
            R"({"approval_id":"ap-1","args_hash":"h1","decided_at":"2025-03-04T05:08:00.000000001+00:00",)"
            R"("decision":"deny","expires_at":"2025-03-04T05:07:07.500+00:00","extension_id":"runtime",)"
            R"("reason":"too late","requested_at":"2025-03-04T05:06:07+00:00","target_kind":"skill",)"
            R"("target_name":"deploy","tenant_id":"org-1"})");
}

TEST_P(ApprovalRequestsTest, ClickRepliesDescribeTheRecordAfterTheCall) {
  // This record has already expired, but no call waits on it, so it stays pending until it is
  // clicked.
  plant("ap-1", "org-1", "2025-03-04T05:00:00+00:00", "2025-03-04T05:01:00+00:00");
  // A record its waiting call denied by time-out.
  const auto timed_out =
      run_task(hitl_->await_decision(test_support::suspension("ap-2", 0.0005), "org-1", "runtime")).value();
  // The wait ends in an error and leaves ap-2 denied with the reason approval_timed_out, as the
  // last two steps read back.
  ASSERT_FALSE(timed_out.has_value());
  struct Step {
    std::string_view name;
    Json params;
    std::string_view reply;
  };
  // Steps run in order on the same records. A click that matches the stored decision is idempotent
  // and reports the stored reason, not the one sent. A different decision is not applied:
  // contradicts is true, decision shows what is stored, and rejected_decision shows what was sent.
  const std::vector<Step> steps = {
      {"ExpiredButPendingIsApplied", Json{{"approval_id", "ap-1"}, {"decision", "approve"}, {"reason", "ok"}},
       R"({"approval_id":"ap-1","contradicts":false,"decision":"approve","idempotent":false,"reason":"ok"})"},
      {"SameAgainReportsTheStoredReason",
       Json{{"approval_id", "ap-1"}, {"decision", "approve"}, {"reason", "other words"}},
       R"({"approval_id":"ap-1","contradicts":false,"decision":"approve","idempotent":true,"reason":"ok"})"},
      {"OtherDecisionContradicts", Json{{"approval_id", "ap-1"}, {"decision", "deny"}},
       R"({"approval_id":"ap-1","contradicts":true,"decision":"approve","idempotent":false,"reason":"ok",)"
       R"("rejected_decision":"deny"})"},
      {"DenyAfterTimeOutIsIdempotent", Json{{"approval_id", "ap-2"}, {"decision", "deny"}, {"reason", "no"}},
       R"({"approval_id":"ap-2","contradicts":false,"decision":"deny","idempotent":true,)"
       R"("reason":"approval_timed_out"})"},
      {"ApproveAfterTimeOutContradicts", Json{{"approval_id", "ap-2"}, {"decision", "approve"}},
       R"({"approval_id":"ap-2","contradicts":true,"decision":"deny","idempotent":false,)"
       R"("reason":"approval_timed_out","rejected_decision":"approve"})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Answer reply = click(step.params);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(agent_proto::json::dump(*reply), step.reply);
  }
}

TEST_P(ApprovalRequestsTest, ReasonThatIsNotATextCountsAsAbsent) {
  plant("ap-1", "org-1", "2025-03-04T05:00:00+00:00", "2099-01-01T00:00:00+00:00");
  // A reason that is a number is dropped rather than refused: both the reply and the stored record
  // have a null reason.
  const Answer reply = click(Json{{"approval_id", "ap-1"}, {"decision", "deny"}, {"reason", 42}});
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(agent_proto::json::dump(*reply),
            R"({"approval_id":"ap-1","contradicts":false,"decision":"deny","idempotent":false,"reason":null})");
  EXPECT_EQ(stored("ap-1").data.reason, std::nullopt);
}

TEST_P(ApprovalRequestsTest, CallerOfAnotherOrganisationSeesNoSuchApproval) {
  plant("ap-1", "org-1", "2025-03-04T05:00:00+00:00", "2099-01-01T00:00:00+00:00");
  const PendingApprovalRecord before = stored("ap-1");
  const Json not_found{{"storage_code", "NotFound"}};
  const Json id{{"approval_id", "ap-1"}};
  const Json approve{{"approval_id", "ap-1"}, {"decision", "approve"}};

  {
    SCOPED_TRACE("OtherOrganisation");
    // For another tenant, get answers null, as for an id never recorded, and click gets the same
    // not-found as an unknown id, so the reply does not reveal that the record exists.
    EXPECT_EQ(get(id, "org-2"), Answer(Json(nullptr)));
    expect_failure(click(approve, "org-2"), FrameworkErrorCode::RegistryNotFound, "pending approval not found",
                   not_found);
    // A bad decision word is refused with the decision message, not with not-found, even for
    // another tenant.
    expect_failure(click(Json{{"approval_id", "ap-1"}, {"decision", "yes"}}, "org-2"),
                   FrameworkErrorCode::InternalError, "approval click decision must be approve or deny, got 'yes'");
    expect_failure(click(Json{{"approval_id", "missing"}, {"decision", "deny"}}, "org-2"),
                   FrameworkErrorCode::RegistryNotFound, "pending approval not found", not_found);
    EXPECT_EQ(stored("ap-1"), before);
  }
  {
    SCOPED_TRACE("OwnOrganisation");
    const Answer shown = get(id, "org-1");
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->at("tenant_id"), "org-1");
    // The owner's first click applies the decision.
    const Answer reply = click(approve, "org-1");
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->at("idempotent"), false);
  }
  {
    // One organisation, or a caller allowed to cross them.
    SCOPED_TRACE("NoCallerOrganisation");
    // Without a caller tenant the record is reachable; after the owner's approval, the same click
    // is idempotent.
    const Answer shown = get(id);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->at("decision"), "approve");
    const Answer reply = click(approve);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->at("idempotent"), true);
  }
}

// Runs every test once per backend from ledger_backends, named by backend_name; the fixture's
// SetUp skips a backend that is unavailable.
INSTANTIATE_TEST_SUITE_P(Backends, ApprovalRequestsTest, test_support::ledger_backends(), test_support::backend_name);

}  // namespace
}  // namespace agent_runtime::hitl_admin
