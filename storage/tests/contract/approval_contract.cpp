// Contract: parked approvals. Each is born "pending" whatever the request says, is decided once
// ("approve" or "deny", exactly), answers every later decision with what was stored, and stays
// in the recovery listing while undecided, expired or not; of concurrent decisions exactly one
// is applied.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "contract/expectations.hpp"
#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using pending_approvals::ApprovalDecisionOutcome;
using pending_approvals::CreatePendingApprovalRequest;
using pending_approvals::PendingApprovalRecord;
using pending_approvals::RecordApprovalDecisionRequest;
using Kind = ApprovalDecisionOutcome::Kind;

// Only the id and the two times vary, and the other fields are fixed. The expiry defaults to a
// time far ahead, so an approval expires only when a test passes an earlier time.
CreatePendingApprovalRequest approval(std::string id, std::string_view requested_at,
                                      std::string_view expires_at = "2099-01-01T00:00:00+00:00") {
  CreatePendingApprovalRequest request;
  request.approval_id = std::move(id);
  request.data.tenant_id = "t";
  request.data.extension_id = "ext";
  request.data.target_kind = "tool";
  request.data.target_name = "delete_file";
  request.data.args_hash = "5e884898da28047151d0e56f8dc62927";
  request.data.arguments_json = R"({"path":"/tmp/x"})";
  request.data.requested_at = instant(requested_at);
  request.data.expires_at = instant(expires_at);
  return request;
}

// Builds the decision fields in request order: approval id, decision word, optional reason and
// decision time.
RecordApprovalDecisionRequest decision(std::string id, std::string word, std::optional<std::string> reason,
                                       std::string_view at) {
  return RecordApprovalDecisionRequest{std::move(id), std::move(word), std::move(reason), instant(at)};
}

// Reduces records to their ids, so a test can check order with one vector comparison.
std::vector<std::string> ids(const std::vector<PendingApprovalRecord>& approvals) {
  std::vector<std::string> out;
  for (const auto& a : approvals) {
    out.push_back(a.approval_id);
  }
  return out;
}

}  // namespace

// The request claims a decision and a reason. Creation must ignore both and store "pending" with
// no reason and no decision time, while keeping the request's two times unchanged.
TEST_P(ApprovalContractTest, ApprovalIsBornPendingWhateverTheRequestSays) {
  auto request = approval("ap-1", "2025-03-04T05:06:07.5+00:00");
  request.data.decision = "approve";
  request.data.reason = "pre-approved";
  auto created = await(store().create_pending_approval(request));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  EXPECT_EQ(created->data.decision, "pending");
  EXPECT_FALSE(created->data.reason.has_value());
  EXPECT_FALSE(created->decided_at.has_value());
  EXPECT_EQ(created->data.requested_at, request.data.requested_at);
  EXPECT_EQ(created->data.expires_at, request.data.expires_at);
  // The read-back must equal what creation returned, including the half-second fraction in
  // requested_at.
  auto read = await(store().get_pending_approval("ap-1"));
  ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, *created);
  // An unknown id is not an error: the outer result succeeds and holds an empty optional.
  auto missing = await(store().get_pending_approval("missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// Each bad word is sent for an id that does not exist, yet the error concerns the word, so the
// word is checked before the lookup. The valid "deny" then reaches the lookup and gets NotFound.
TEST_P(ApprovalContractTest, DecisionWordIsCheckedBeforeTheApprovalIsLookedFor) {
  // The words cover wrong case, another tense, the empty text, all capitals, a trailing space, and
  // "pending", which is a stored state but not a decision.
  for (const std::string word : {"Approve", "approved", "", "DENY", "deny ", "pending"}) {
    SCOPED_TRACE(word);
    expect_error(await(store().record_approval_decision(decision("missing", word, std::nullopt,
                                                                 "2025-03-04T05:06:07+00:00"))),
                 StorageErrorCode::InvariantViolation, "record_approval_decision: decision must be approve or deny",
                 {{"decision", word}});
  }
  expect_error(await(store().record_approval_decision(decision("missing", "deny", std::nullopt,
                                                               "2025-03-04T05:06:07+00:00"))),
               StorageErrorCode::NotFound, "pending approval not found", {{"approval_id", "missing"}});
}

TEST_P(ApprovalContractTest, FirstDecisionIsRecordedAndLaterOnesAreAnsweredWithIt) {
  // The approval expired long ago; an expired but undecided approval is decided all the same.
  ASSERT_TRUE(await(store().create_pending_approval(approval("ap-1", "2025-03-04T05:00:00+00:00",
                                                             "2025-03-04T05:05:00+00:00")))
                  .has_value());
  // Each step decides later than the step before it. All three steps must answer with the first
  // stored decision, reason and time, and they differ only in kind.
  struct Step {
    std::string_view name;
    RecordApprovalDecisionRequest request;
    Kind kind;
  };
  const std::vector<Step> steps = {
      {"FirstApproveIsApplied", decision("ap-1", "approve", "looks fine", "2025-03-04T06:00:00+00:00"), Kind::Applied},
      {"SameAgainIsAnsweredWithTheStoredOne", decision("ap-1", "approve", "again", "2025-03-04T07:00:00+00:00"),
       Kind::AlreadyDecidedSame},
      {"OtherIsAnsweredWithTheStoredOne", decision("ap-1", "deny", std::nullopt, "2025-03-04T08:00:00+00:00"),
       Kind::AlreadyDecidedDifferent},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto outcome = await(store().record_approval_decision(step.request));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic();
    EXPECT_EQ(outcome->kind, step.kind);
    EXPECT_EQ(outcome->record.data.decision, "approve");
    EXPECT_EQ(outcome->record.data.reason, "looks fine");
    // decided_at stays the first step's time; the later request times are never written.
    EXPECT_EQ(outcome->record.decided_at, instant("2025-03-04T06:00:00+00:00"));
    auto stored = await(store().get_pending_approval("ap-1"));
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(**stored, outcome->record);
  }
}

// A deny without a reason must store no reason at all rather than an empty text.
TEST_P(ApprovalContractTest, DecisionWithoutReasonStoresNone) {
  ASSERT_TRUE(await(store().create_pending_approval(approval("ap-1", "2025-03-04T05:00:00+00:00"))).has_value());
  auto outcome =
      await(store().record_approval_decision(decision("ap-1", "deny", std::nullopt, "2025-03-04T05:01:00+00:00")));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic();
  EXPECT_EQ(outcome->kind, Kind::Applied);
  EXPECT_FALSE(outcome->record.data.reason.has_value());
  auto stored = await(store().get_pending_approval("ap-1"));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->data.decision, "deny");
  EXPECT_FALSE((*stored)->data.reason.has_value());
}

// An empty store lists nothing at first. Four approvals are then created out of time order and one
// of them is decided, which leaves three approvals to be listed by requested_at.
TEST_P(ApprovalContractTest, RecoveryListsUndecidedApprovalsOldestFirst) {
  auto empty = await(store().list_pending_approvals_for_recovery());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Creation order differs from requested_at order, so the listing's order has to come from the
  // stored times and not from insertion order.
  for (const auto& request : {approval("late", "2025-03-04T07:00:00+00:00"),
                              approval("expired", "2025-03-04T05:00:00+00:00", "2025-03-04T05:00:01+00:00"),
                              approval("decided", "2025-03-04T04:00:00+00:00"),
                              approval("middle", "2025-03-04T06:00:00.000000001+00:00")}) {
    ASSERT_TRUE(await(store().create_pending_approval(request)).has_value());
  }
  ASSERT_TRUE(
      await(store().record_approval_decision(decision("decided", "approve", std::nullopt, "2025-03-04T08:00:00+00:00")))
          .has_value());
  auto listed = await(store().list_pending_approvals_for_recovery());
  ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
  // "expired" has the earliest request time among the undecided approvals, so it lists first
  // although it has expired. "decided" is older still but drops out once approved.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"expired", "middle", "late"}));
}

// A row whose expires_at cannot be parsed makes the whole recovery listing fail. The scan instead
// returns every row in order, each with its own result, so one bad row does not hide the good
// ones.
TEST_P(ApprovalContractTest, RecoveryScanHandsBackACorruptRowAndReadsTheOthers) {
  for (const auto& request : {approval("first", "2025-03-04T05:00:00+00:00"),
                              approval("last", "2025-03-04T07:00:00+00:00")}) {
    ASSERT_TRUE(await(store().create_pending_approval(request)).has_value());
  }
  // Inserted directly with expires_at 'soon'. Its requested_at lies between the other two, so it
  // is second in the scan.
  direct().execute(
      "INSERT INTO pending_approvals (approval_id, tenant_id, extension_id, target_kind, target_name, args_hash, "
      "arguments_json, decision, requested_at, expires_at) VALUES ('torn', 't', 'ext', 'tool', 'n', 'h', '{}', "
      "'pending', '2025-03-04T06:00:00+00:00', 'soon')");
  expect_error(await(store().list_pending_approvals_for_recovery()), StorageErrorCode::InvariantViolation,
               "timestamp column is not RFC3339", {{"approval_id", "torn"}, {"value", "soon"}});

  // A scanned row keeps its approval_id even when its record failed to parse, so the caller can
  // tell which row is broken.
  auto scanned = await(store().scan_pending_approvals_for_recovery());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().diagnostic();
  ASSERT_EQ(scanned->size(), 3U);
  const std::vector<std::string> keys = {"first", "torn", "last"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    const auto& row = (*scanned)[i];
    EXPECT_EQ(row.approval_id, keys[i]);
    if (keys[i] == "torn") {
      expect_error(row.record, StorageErrorCode::InvariantViolation, "timestamp column is not RFC3339",
                   {{"approval_id", "torn"}, {"value", "soon"}});
    } else {
      ASSERT_TRUE(row.record.has_value()) << row.record.error().diagnostic();
      auto stored = await(store().get_pending_approval(keys[i]));
      ASSERT_TRUE(stored.has_value() && stored->has_value());
      EXPECT_EQ(*row.record, **stored);
    }
  }
}

namespace {

// Builds count decisions on ap-1, each stamped with the current time, and awaits them together so
// they race in the store. Because the store is a shared_ptr parameter, the coroutine holds it
// while the operations run.
agent_async::Task<std::vector<std::expected<pending_approvals::ApprovalDecisionOutcome, StorageError>>> decide_all(
    std::shared_ptr<Storage> store, int count) {
  std::vector<StorageResult<pending_approvals::ApprovalDecisionOutcome>> operations;
  for (int i = 0; i < count; ++i) {
    // Even indices approve and odd ones deny, so 16 requests give 8 of each. Whichever is applied
    // fixes what every other request is told.
    pending_approvals::RecordApprovalDecisionRequest request{"ap-1", i % 2 == 0 ? "approve" : "deny", std::nullopt,
                                                            agent_proto::time::now()};
    operations.push_back(store->record_approval_decision(request));
  }
  co_return co_await all_at_once(std::move(operations));
}

}  // namespace

// Creates ap-1 with only some fields set and checks that a second creation gives Conflict. It then
// races 16 decisions, of which exactly one may be applied, and every outcome must report the same
// decision.
TEST_P(ApprovalContractTest, FirstDecisionWinsUnderConcurrency) {
  pending_approvals::CreatePendingApprovalRequest request;
  request.approval_id = "ap-1";
  request.data.tenant_id = "t";
  request.data.target_kind = "tool";
  request.data.requested_at = agent_proto::time::now();
  request.data.expires_at = request.data.requested_at + std::chrono::minutes(5);
  ASSERT_TRUE(await(store().create_pending_approval(request)).has_value());
  expect_error(await(store().create_pending_approval(request)), StorageErrorCode::Conflict,
               "pending approval already exists", {{"approval_id", "ap-1"}});
  auto outcomes = run_task(decide_all(shared_store(), 16));
  ASSERT_TRUE(outcomes.has_value());
  int applied = 0;
  std::set<std::string> decisions;
  for (const auto& outcome : *outcomes) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic();
    applied += outcome->kind == pending_approvals::ApprovalDecisionOutcome::Kind::Applied ? 1 : 0;
    decisions.insert(outcome->record.data.decision);
  }
  // A second Applied outcome would mean that two decisions had been written.
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(decisions.size(), 1U) << "every answer carries the one stored decision";
  // After the race, the word check still runs first: a wrongly cased word is refused rather than
  // answered with the stored decision.
  pending_approvals::RecordApprovalDecisionRequest capital{"ap-1", "Approve", std::nullopt, agent_proto::time::now()};
  expect_error(await(store().record_approval_decision(capital)), StorageErrorCode::InvariantViolation,
               "record_approval_decision: decision must be approve or deny", {{"decision", "Approve"}});
}

}  // namespace agent_storage::contract
