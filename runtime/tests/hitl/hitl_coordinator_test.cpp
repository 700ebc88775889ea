#include "agent_runtime/hitl/hitl_coordinator.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "contract/forwarding_storage.hpp"
#include "hitl/hitl_testing.hpp"
#include "hitl/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::hitl {
namespace {

using agent_async::Task;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::at;
using agent_proto::time::Timestamp;
using agent_storage::pending_approvals::ApprovalDecisionOutcome;
using agent_storage::pending_approvals::CreatePendingApprovalRequest;
using agent_storage::pending_approvals::PendingApprovalRecord;
using interceptors::SuspendForApproval;
using test_support::DatabaseKind;
using test_support::result_of;
using test_support::run_concurrently;
using test_support::run_task;
using test_support::start;
using test_support::suspension;
using test_support::tool_payload;
using test_support::until_recorded;
using Kind = ApprovalDecisionOutcome::Kind;
using Waited = std::expected<ApprovalResolution, FrameworkError>;
using Clicked = std::expected<ApprovalDecisionOutcome, FrameworkError>;

constexpr std::string_view kTenant = "org-1";

Json denial_details(std::string_view id, const std::optional<std::string>& reason) {
  return Json{{"approval_id", id},
              {"target_kind", "tool"},
              {"target_name", "delete_file"},
              {"reason", reason ? Json(*reason) : Json(nullptr)}};
}

void expect_error(const Waited& waited, FrameworkErrorCode code, std::string_view message,
                  const std::optional<Json>& details) {
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, code);
  EXPECT_EQ(waited.error().message, message);
  EXPECT_EQ(waited.error().details, details);
  EXPECT_FALSE(waited.error().retryable);
}

void expect_approved(const Waited& waited) {
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  EXPECT_EQ(waited->payload, tool_payload());
}

// What one parked call and one click give.
struct Clash {
  Clicked clicked;
  Waited waited;
};

// Parks `held`, clicks `decision` with `reason` once its approval is recorded, and collects both
// answers.
Task<Clash> park_and_click(std::shared_ptr<HitlCoordinator> hitl, SuspendForApproval held, std::string decision,
                           std::optional<std::string> reason) {
  auto waiter = co_await start(hitl->await_decision(held, std::string(kTenant), "runtime"));
  co_await until_recorded(hitl, held.approval_id);
  auto clicked = co_await hitl->record_click(held.approval_id, std::move(decision), std::move(reason));
  auto waited = co_await result_of(waiter);
  co_return Clash{std::move(clicked), std::move(waited)};
}

// The ledger tests run over every backend: the coordinator with the database installed.
class HitlCoordinatorTest : public test_support::LedgerFixture {
 protected:
  Waited wait_for(SuspendForApproval held) {
    return run_task(hitl_->await_decision(std::move(held), std::string(kTenant), "runtime")).value();
  }
  Clicked click(std::string id, std::string decision, std::optional<std::string> reason = std::nullopt) {
    return run_task(hitl_->record_click(std::move(id), std::move(decision), std::move(reason))).value();
  }
  Clash park_and_click(SuspendForApproval held, std::string decision, std::optional<std::string> reason) {
    return run_task(hitl::park_and_click(hitl_, std::move(held), std::move(decision), std::move(reason))).value();
  }
  // Writes a pending record of the call `suspension` holds straight into the ledger.
  void plant_call(std::string id, std::string_view requested_at, std::string_view expires_at) {
    const SuspendForApproval call = suspension(id, 0);
    plant(std::move(id), std::string(kTenant), requested_at, expires_at, call.target_kind, call.target_name,
          call.args_hash);
  }
};

TEST_P(HitlCoordinatorTest, ParkedCallIsRecordedPendingWithTheWaitItAskedFor) {
  struct Case {
    std::string_view name;
    double timeout_secs;
    std::string target_kind;
    std::chrono::milliseconds wait;
    std::string_view record_kind;
  };
  const std::vector<Case> cases = {
      {"ZeroWaitsTheDefault", 0.0, "tool", std::chrono::seconds(60), "tool"},
      {"NegativeWaitsTheDefault", -5.0, "tool", std::chrono::seconds(60), "tool"},
      {"NotANumberWaitsTheDefault", std::nan(""), "tool", std::chrono::seconds(60), "tool"},
      {"FractionOfAMillisecondIsDropped", 2.5007, "tool", std::chrono::milliseconds(2500), "tool"},
      {"SkillKeepsItsKind", 30.0, "skill", std::chrono::seconds(30), "skill"},
      {"AnyOtherKindIsATool", 30.0, "Skill", std::chrono::seconds(30), "tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ap-" + std::string(c.name);
    const auto clash = park_and_click(suspension(id, c.timeout_secs, c.target_kind), "approve", std::nullopt);
    expect_approved(clash.waited);
    const PendingApprovalRecord record = stored(id);
    EXPECT_EQ(record.data.expires_at - record.data.requested_at, c.wait);
    EXPECT_EQ(record.data.tenant_id, kTenant);
    EXPECT_EQ(record.data.extension_id, "runtime");
    EXPECT_EQ(record.data.target_kind, c.record_kind);
    EXPECT_EQ(record.data.target_name, "delete_file");
    EXPECT_EQ(record.data.args_hash, "5e884898da28047151d0e56f8dc62927");
    EXPECT_EQ(record.data.arguments_json,
              R"({"arguments":{"path":"/tmp/x"},"requires_approval":true,"tool_name":"delete_file"})");
    EXPECT_EQ(record.data.decision, "approve");
  }
}

TEST_P(HitlCoordinatorTest, ExpiryOfAnEndlessWaitIsTheLastInstantATimestampHolds) {
  for (const double timeout : {1e300, 9.3e15, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    const std::string id = "ap-endless-" + std::to_string(timeout);
    const auto clash = park_and_click(suspension(id, timeout), "approve", std::nullopt);
    expect_approved(clash.waited);
    EXPECT_EQ(stored(id).data.expires_at, Timestamp::max());
  }
}

TEST_P(HitlCoordinatorTest, WaitShorterThanAMillisecondTimesOutAtOnce) {
  const Waited waited = wait_for(suspension("ap-1", 0.0005));
  expect_error(waited, FrameworkErrorCode::ApprovalTimedOut, "human-in-the-loop approval timed out for delete_file",
               denial_details("ap-1", "approval_timed_out"));
  const PendingApprovalRecord record = stored("ap-1");
  EXPECT_EQ(record.data.decision, "deny");
  EXPECT_EQ(record.data.reason, "approval_timed_out");
  EXPECT_EQ(record.data.expires_at, record.data.requested_at);
  ASSERT_TRUE(record.decided_at.has_value());
  EXPECT_GE(*record.decided_at, record.data.expires_at);
}

TEST_P(HitlCoordinatorTest, LiveDecisionAnswersTheParkedCall) {
  struct Case {
    std::string_view name;
    std::string decision;
    std::optional<std::string> reason;
    std::optional<std::string_view> denial;  // the message, none for an approval
    // What a later re-submission of the same id gives.
    FrameworkErrorCode later_code;
  };
  const std::vector<Case> cases = {
      {"Approve", "approve", "looks fine", std::nullopt, FrameworkErrorCode::InternalError},
      {"DenyWithReason", "deny", "too risky", "human-in-the-loop denied delete_file: too risky",
       FrameworkErrorCode::ApprovalDenied},
      {"DenyWithoutReason", "deny", std::nullopt, "human-in-the-loop denied delete_file: no reason given",
       FrameworkErrorCode::ApprovalDenied},
      {"DenyWithEmptyReason", "deny", "", "human-in-the-loop denied delete_file: ", FrameworkErrorCode::ApprovalDenied},
      // A person may write the time-out's reason; the call sees a denial, the ledger a time-out.
      {"DenyWithTheTimeOutsReason", "deny", "approval_timed_out", "human-in-the-loop denied delete_file: approval_timed_out",
       FrameworkErrorCode::ApprovalTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ap-" + std::string(c.name);
    const auto clash = park_and_click(suspension(id, 3600), c.decision, c.reason);
    ASSERT_TRUE(clash.clicked.has_value()) << clash.clicked.error().text();
    EXPECT_EQ(clash.clicked->kind, Kind::Applied);
    EXPECT_EQ(clash.clicked->record.data.decision, c.decision);
    EXPECT_EQ(clash.clicked->record.data.reason, c.reason);
    EXPECT_EQ(clash.clicked->record, stored(id));
    if (!c.denial) {
      expect_approved(clash.waited);
      expect_approved(wait_for(suspension(id, 3600)));
      continue;
    }
    expect_error(clash.waited, FrameworkErrorCode::ApprovalDenied, *c.denial, denial_details(id, c.reason));
    const Waited later = wait_for(suspension(id, 3600));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().code, c.later_code);
  }
}

TEST_P(HitlCoordinatorTest, ResubmissionOfADecidedApprovalAnswersAtOnceFromTheLedger) {
  struct Case {
    std::string_view name;
    std::string decision;
    std::optional<std::string> reason;
    std::optional<FrameworkErrorCode> code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"Approved", "approve", std::nullopt, std::nullopt, ""},
      {"Denied", "deny", "no", FrameworkErrorCode::ApprovalDenied, "human-in-the-loop denied delete_file: no"},
      {"TimedOut", "deny", "approval_timed_out", FrameworkErrorCode::ApprovalTimedOut,
       "human-in-the-loop approval timed out for delete_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ap-" + std::string(c.name);
    plant_call(id, "2025-03-04T05:00:00+00:00", "2025-03-04T05:01:00+00:00");
    ASSERT_TRUE(click(id, c.decision, c.reason).has_value());
    const PendingApprovalRecord before = stored(id);
    // An hour's wait: only an answer from the ledger lets the call return within the test.
    const Waited waited = wait_for(suspension(id, 3600));
    if (c.code) {
      expect_error(waited, *c.code, c.message, denial_details(id, c.reason));
    } else {
      expect_approved(waited);
    }
    EXPECT_EQ(stored(id), before);
  }
}

TEST_P(HitlCoordinatorTest, ApprovalIdOfAnotherCallDoesNotLetThisCallThrough) {
  // "approved" was approved and "waiting" is pending, both for delete_file in org-1.
  const auto approved = park_and_click(suspension("approved", 3600), "approve", std::nullopt);
  expect_approved(approved.waited);
  {
    // "waiting" stays parked for its hour: its context stops once the record is there, and the
    // parked call goes with the context (run_void_task would run the context to its deadline).
    // The ledger work of the parked call may still be under way when the record is readable;
    // its completion is let into the context before the context goes.
    boost::asio::io_context io;
    bool recorded = false;
    auto scenario = [](std::shared_ptr<HitlCoordinator> hitl, boost::asio::io_context& context,
                       bool& done) -> Task<void> {
      auto waiting = co_await start(hitl->await_decision(suspension("waiting", 3600), std::string(kTenant), "runtime"));
      (void)waiting;
      co_await until_recorded(hitl, "waiting");
      done = true;
      context.stop();
    };
    boost::asio::co_spawn(io, scenario(hitl_, io, recorded), agent_async::LogCompletion{"parking \"waiting\""});
    io.run_for(test_support::kTaskDeadline);
    test_support::drain(*blocking_);
    ASSERT_TRUE(recorded);
  }
  const PendingApprovalRecord approved_before = stored("approved");
  const PendingApprovalRecord waiting_before = stored("waiting");

  struct Case {
    std::string_view name;
    std::string target_kind;
    std::string target_name;
    std::string args_hash;
    std::string tenant;
  };
  const std::string hash = "5e884898da28047151d0e56f8dc62927";
  const std::vector<Case> cases = {
      {"OtherKind", "skill", "delete_file", hash, "org-1"},
      {"OtherName", "tool", "drop_table", hash, "org-1"},
      {"OtherArguments", "tool", "delete_file", "0000", "org-1"},
      {"OtherTenant", "tool", "delete_file", hash, "org-2"},
  };
  for (const std::string id : {"approved", "waiting"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(id + " " + std::string(c.name));
      SuspendForApproval other = suspension(id, 3600, c.target_kind);
      other.target_name = c.target_name;
      other.args_hash = c.args_hash;
      const auto waited = run_task(hitl_->await_decision(other, c.tenant, "runtime")).value();
      ASSERT_FALSE(waited.has_value());
      EXPECT_EQ(waited.error().code, FrameworkErrorCode::ApprovalDenied);
      EXPECT_EQ(waited.error().message,
                "human-in-the-loop denied " + c.target_name + ": approval id was issued for a different call");
      EXPECT_EQ(waited.error().details, (Json{{"approval_id", id},
                                              {"reason", "approval id was issued for a different call"},
                                              {"target_kind", c.target_kind},
                                              {"target_name", c.target_name}}));
    }
  }
  EXPECT_EQ(stored("approved"), approved_before);
  EXPECT_EQ(stored("waiting"), waiting_before);
  // Any kind other than "skill" is recorded as a tool: "Tool" is the same call.
  expect_approved(wait_for(suspension("approved", 3600, "Tool")));
}

TEST_P(HitlCoordinatorTest, ResubmissionOfAPendingApprovalWaitsForTheStoredExpiry) {
  // The first call waits a tenth of a second; the second asks for an hour and still ends with it.
  auto scenario = [](std::shared_ptr<HitlCoordinator> hitl) -> Task<std::pair<Waited, Waited>> {
    auto first = co_await start(hitl->await_decision(suspension("ap-1", 0.1), std::string(kTenant), "runtime"));
    co_await until_recorded(hitl, "ap-1");
    auto second = co_await hitl->await_decision(suspension("ap-1", 3600), std::string(kTenant), "runtime");
    auto first_waited = co_await result_of(first);
    co_return std::pair<Waited, Waited>(std::move(first_waited), std::move(second));
  };
  const auto [first, second] = run_task(scenario(hitl_)).value();
  for (const Waited& waited : {first, second}) {
    expect_error(waited, FrameworkErrorCode::ApprovalTimedOut, "human-in-the-loop approval timed out for delete_file",
                 denial_details("ap-1", "approval_timed_out"));
  }
  const PendingApprovalRecord record = stored("ap-1");
  EXPECT_EQ(record.data.expires_at - record.data.requested_at, std::chrono::milliseconds(100));
}

// Counts the creations the ledger has answered: a call that has been answered is parked.
class CountingLedger final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  agent_storage::StorageResult<PendingApprovalRecord> create_pending_approval(
      CreatePendingApprovalRequest request) override {
    auto created = co_await ForwardingStorage::create_pending_approval(std::move(request));
    ++creations;
    co_return created;
  }
  std::atomic<int> creations{0};
};

TEST_P(HitlCoordinatorTest, EveryCallParkedOnOneApprovalIsWokenByItsDecision) {
  auto counting = std::make_shared<CountingLedger>(ledger_);
  ASSERT_TRUE(test_support::run_void_task(hitl_->install_storage(counting)));
  auto scenario = [](std::shared_ptr<HitlCoordinator> hitl,
                     std::shared_ptr<CountingLedger> counting) -> Task<std::vector<Waited>> {
    std::vector<std::shared_ptr<agent_async::OneShot<Waited>>> calls;
    for (int i = 0; i < 3; ++i) {
      auto call = co_await start(hitl->await_decision(suspension("ap-1", 3600), std::string(kTenant), "runtime"));
      calls.push_back(std::move(call));
    }
    co_await test_support::until([&counting] { return counting->creations.load() == 3; });
    auto clicked = co_await hitl->record_click("ap-1", "deny", std::string("not now"));
    EXPECT_TRUE(clicked.has_value() && clicked->kind == Kind::Applied);
    std::vector<Waited> answers;
    for (const auto& call : calls) {
      auto waited = co_await result_of(call);
      answers.push_back(std::move(waited));
    }
    co_return answers;
  };
  const auto answers = run_task(scenario(hitl_, counting)).value();
  ASSERT_EQ(answers.size(), 3U);
  for (const Waited& waited : answers) {
    expect_error(waited, FrameworkErrorCode::ApprovalDenied, "human-in-the-loop denied delete_file: not now",
                 denial_details("ap-1", "not now"));
  }
}

TEST_P(HitlCoordinatorTest, RefusedClickChangesNothingStored) {
  plant_call("ap-1", "2025-03-04T05:00:00+00:00", "2099-01-01T00:00:00+00:00");
  const PendingApprovalRecord before = stored("ap-1");
  struct Case {
    std::string_view name;
    std::string id;
    std::string decision;
    FrameworkErrorCode code;
    std::string_view message;
    std::optional<Json> details;
  };
  const std::vector<Case> cases = {
      {"UpperCaseDecision", "ap-1", "APPROVE", FrameworkErrorCode::InternalError,
       "approval click decision must be approve or deny, got 'APPROVE'", std::nullopt},
      {"UnknownDecision", "ap-1", "maybe", FrameworkErrorCode::InternalError,
       "approval click decision must be approve or deny, got 'maybe'", std::nullopt},
      {"DecisionWordIsCheckedFirst", "missing", "", FrameworkErrorCode::InternalError,
       "approval click decision must be approve or deny, got ''", std::nullopt},
      {"UnknownApproval", "missing", "approve", FrameworkErrorCode::RegistryNotFound, "pending approval not found",
       Json{{"storage_code", "NotFound"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clicked clicked = click(c.id, c.decision);
    ASSERT_FALSE(clicked.has_value());
    EXPECT_EQ(clicked.error().code, c.code);
    EXPECT_EQ(clicked.error().message, c.message);
    EXPECT_EQ(clicked.error().details, c.details);
    EXPECT_FALSE(clicked.error().retryable);
    EXPECT_EQ(stored("ap-1"), before);
  }
}

TEST_P(HitlCoordinatorTest, LaterClicksAreToldWhatIsStored) {
  // A pending record whose expiry has passed and on which nobody waits is decided like any other.
  plant_call("ap-1", "2025-03-04T05:00:00+00:00", "2025-03-04T05:01:00+00:00");
  // A record denied by its call's time-out.
  ASSERT_FALSE(wait_for(suspension("ap-2", 0.0005)).has_value());
  struct Step {
    std::string_view name;
    std::string id;
    std::string decision;
    std::optional<std::string> reason;
    Kind kind;
    std::string_view stored_decision;
    std::optional<std::string> stored_reason;
  };
  const std::vector<Step> steps = {
      {"ExpiredButPendingIsApplied", "ap-1", "approve", "late but fine", Kind::Applied, "approve", "late but fine"},
      {"SameDecisionAgain", "ap-1", "approve", "other words", Kind::AlreadyDecidedSame, "approve", "late but fine"},
      {"OtherDecision", "ap-1", "deny", std::nullopt, Kind::AlreadyDecidedDifferent, "approve", "late but fine"},
      {"DenyAfterTimeOut", "ap-2", "deny", std::nullopt, Kind::AlreadyDecidedSame, "deny", "approval_timed_out"},
      {"ApproveAfterTimeOut", "ap-2", "approve", std::nullopt, Kind::AlreadyDecidedDifferent, "deny",
       "approval_timed_out"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Clicked clicked = click(step.id, step.decision, step.reason);
    ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
    EXPECT_EQ(clicked->kind, step.kind);
    EXPECT_EQ(clicked->record.data.decision, step.stored_decision);
    EXPECT_EQ(clicked->record.data.reason, step.stored_reason);
    EXPECT_EQ(clicked->record, stored(step.id));
  }
}

// One round of a click against a waiter's time-out: the call waits `wait_ms`, the click lands as
// soon as the record exists.
Task<Clash> race_once(std::shared_ptr<HitlCoordinator> hitl, std::string id, double wait_secs, std::string decision) {
  auto waiter = co_await start(hitl->await_decision(suspension(id, wait_secs), std::string(kTenant), "runtime"));
  co_await until_recorded(hitl, id);
  auto clicked = co_await hitl->record_click(id, std::move(decision), std::nullopt);
  auto waited = co_await result_of(waiter);
  co_return Clash{std::move(clicked), std::move(waited)};
}

TEST_P(HitlCoordinatorTest, ClickRacingATimeOutHasOneWinnerAndTheCallAgreesWithTheLedger) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int clicks_won = 0;
  int timeouts_won = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string id = "race-" + std::to_string(round);
    SCOPED_TRACE(id);
    const std::string decision = random() % 2 == 0 ? "approve" : "deny";
    const double wait_secs = static_cast<double>(random() % 6) / 1000.0 + 0.0005;
    std::vector<Task<Clash>> tasks;
    tasks.push_back(race_once(hitl_, id, wait_secs, decision));
    auto ran = run_concurrently(std::move(tasks), 2);
    ASSERT_TRUE(ran[0].has_value());
    const Clash& clash = *ran[0];
    ASSERT_TRUE(clash.clicked.has_value()) << clash.clicked.error().text();
    const PendingApprovalRecord record = stored(id);
    EXPECT_EQ(clash.clicked->record, record);
    const bool timed_out = record.data.reason == std::optional<std::string>("approval_timed_out");
    // Exactly one writer moved the record out of "pending": the click or the time-out.
    EXPECT_NE(clash.clicked->kind == Kind::Applied, timed_out);
    if (timed_out) {
      ++timeouts_won;
      EXPECT_EQ(record.data.decision, "deny");
      expect_error(clash.waited, FrameworkErrorCode::ApprovalTimedOut,
                   "human-in-the-loop approval timed out for delete_file", denial_details(id, "approval_timed_out"));
    } else {
      ++clicks_won;
      EXPECT_EQ(record.data.decision, decision);
      if (decision == "approve") {
        expect_approved(clash.waited);
      } else {
        expect_error(clash.waited, FrameworkErrorCode::ApprovalDenied,
                     "human-in-the-loop denied delete_file: no reason given", denial_details(id, std::nullopt));
      }
    }
  }
  RecordProperty("clicks_won", clicks_won);
  RecordProperty("timeouts_won", timeouts_won);
}

TEST_P(HitlCoordinatorTest, RecoverySweepDeniesExpiredRecordsAndSkipsAnUnreadableOne) {
  plant_call("expired-1", "2025-03-04T05:00:00+00:00", "2025-03-04T05:01:00+00:00");
  plant_call("expired-2", "2025-03-04T06:00:00+00:00", "2025-03-04T06:00:00.5+00:00");
  plant_call("future", "2025-03-04T07:00:00+00:00", "2099-01-01T00:00:00+00:00");
  plant_call("decided", "2025-03-04T04:00:00+00:00", "2025-03-04T04:01:00+00:00");
  ASSERT_TRUE(click("decided", "approve").has_value());
  database_->execute_directly(test_support::kUnreadableApprovalSql);
  const PendingApprovalRecord decided_before = stored("decided");

  agent_proto::test_support::LogCapture log;
  const auto swept = run_task(hitl_->run_recovery_sweep()).value();
  ASSERT_TRUE(swept.has_value()) << swept.error().text();
  EXPECT_EQ(*swept, 2U);

  EXPECT_EQ(test_support::warnings_in(log), std::vector<std::string>{std::string(test_support::kUnreadableApprovalWarning)});
  for (const std::string id : {"expired-1", "expired-2"}) {
    SCOPED_TRACE(id);
    const PendingApprovalRecord record = stored(id);
    EXPECT_EQ(record.data.decision, "deny");
    EXPECT_EQ(record.data.reason, "approval_timed_out");
    ASSERT_TRUE(record.decided_at.has_value());
    EXPECT_GT(*record.decided_at, at("2026-01-01T00:00:00+00:00"));
  }
  EXPECT_EQ(stored("expired-1").decided_at, stored("expired-2").decided_at) << "one reading of the clock";
  EXPECT_EQ(stored("future").data.decision, "pending");
  EXPECT_EQ(stored("decided"), decided_before);
  auto torn = run_task(ledger_->scan_pending_approvals_for_recovery()).value();
  ASSERT_TRUE(torn.has_value());
  ASSERT_EQ(torn->size(), 2U) << "the unreadable record and the future one stay pending";
  EXPECT_EQ((*torn)[0].approval_id, "torn");

  const auto again = run_task(hitl_->run_recovery_sweep()).value();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0U);
}

TEST_P(HitlCoordinatorTest, LedgerFailuresAreConvertedStorageErrors) {
  plant_call("ap-1", "2025-03-04T05:00:00+00:00", "2025-03-04T05:01:00+00:00");
  database_->execute_directly("DROP TABLE pending_approvals");
  const std::string message = database_->query_failed_text().substr(std::string_view("QueryFailed: ").size());
  const Json details{{"storage_code", "QueryFailed"}};
  const auto expect_query_failed = [&](const FrameworkError& error) {
    EXPECT_EQ(error.code, FrameworkErrorCode::InternalError);
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.details, details);
    EXPECT_FALSE(error.retryable);
  };
  {
    SCOPED_TRACE("await_decision");
    const Waited waited = wait_for(suspension("ap-2", 3600));
    ASSERT_FALSE(waited.has_value());
    expect_query_failed(waited.error());
  }
  {
    SCOPED_TRACE("record_click");
    const Clicked clicked = click("ap-1", "approve");
    ASSERT_FALSE(clicked.has_value());
    expect_query_failed(clicked.error());
  }
  {
    SCOPED_TRACE("get");
    const auto got = run_task(hitl_->get("ap-1")).value();
    ASSERT_FALSE(got.has_value());
    expect_query_failed(got.error());
  }
  {
    SCOPED_TRACE("run_recovery_sweep");
    const auto swept = run_task(hitl_->run_recovery_sweep()).value();
    ASSERT_FALSE(swept.has_value());
    expect_query_failed(swept.error());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, HitlCoordinatorTest, test_support::ledger_backends(), test_support::backend_name);

// A ledger that answers every creation with Conflict and finds nothing on the read-back.
class VanishingLedger final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  agent_storage::StorageResult<PendingApprovalRecord> create_pending_approval(CreatePendingApprovalRequest) override {
    co_return std::unexpected(agent_storage::StorageError(agent_storage::StorageErrorCode::Conflict,
                                                          "pending approval already exists"));
  }
  agent_storage::StorageResult<std::optional<PendingApprovalRecord>> get_pending_approval(std::string) override {
    co_return std::optional<PendingApprovalRecord>();
  }
};

TEST(HitlCoordinatorConflictTest, RecordThatVanishesAfterAConflictFailsTheCall) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  test_support::SqliteTestDatabase database(blocking);
  auto hitl = std::make_shared<HitlCoordinator>(blocking);
  ASSERT_TRUE(test_support::run_void_task(
      hitl->install_storage(std::make_shared<VanishingLedger>(database.open_storage()))));
  const auto waited = run_task(hitl->await_decision(suspension("ap-1", 3600), "org-1", "runtime")).value();
  expect_error(waited, FrameworkErrorCode::InternalError, "pending approval row vanished after Conflict",
               std::nullopt);
}

}  // namespace
}  // namespace agent_runtime::hitl
