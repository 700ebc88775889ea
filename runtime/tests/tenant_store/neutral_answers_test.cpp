/*
 * Tests NeutralAnswers, which turns storage results for tenant-keyed records into plain answers. A
 * success passes its value through. A failure becomes an empty or false answer, plus one error log
 * line unless it is an expected refusal. The tests check the failure message for each operation,
 * which operation and code pairs count as quiet refusals, and, with a LogCapture around each call,
 * that a failure logs exactly one error line to the target given at construction while a success
 * logs nothing.
 */
#include "agent_runtime/tenant_store/neutral_answers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace agent_runtime::tenant_store {
namespace {

using agent_storage::error::StorageErrorCode;
using Capture = agent_proto::test_support::LogCapture;

// Shared by every test: the first argument is the target every error line must carry, the second
// the record name that starts each failure message.
const NeutralAnswers kAnswers("agent_runtime::schedule::store", "dag schedule");
const TenantKey kKey{"acme", "nightly"};

// Every failure carries the cause text "failed", which comes back after the code name in the
// expected log fields as "error=QueryFailed: failed".
StorageError failure(StorageErrorCode code) { return StorageError(code, "failed"); }

TEST(NeutralAnswersTest, MessagesNameTheRecordAndTheOperation) {
  EXPECT_EQ(kAnswers.failure_message(StoreOperation::create), "dag schedule create failed");
  EXPECT_EQ(kAnswers.failure_message(StoreOperation::get), "dag schedule get failed");
  EXPECT_EQ(kAnswers.failure_message(StoreOperation::list), "dag schedule list failed");
  // The remove operation is spelled "delete" in the message, not by its enumerator's name.
  EXPECT_EQ(kAnswers.failure_message(StoreOperation::remove), "dag schedule delete failed");
  EXPECT_EQ(kAnswers.failure_message(StoreOperation::touch_last_fired), "dag schedule touch last_fired failed");
  const NeutralAnswers webhooks("agent_runtime::dynamic_webhook_store", "dynamic webhook");
  EXPECT_EQ(webhooks.failure_message(StoreOperation::touch_last_fired), "dynamic webhook touch last_fired failed");
}

TEST(NeutralAnswersTest, OnlyTheExpectedRefusalsAreQuiet) {
  struct Case {
    StoreOperation operation;
    StorageErrorCode code;
    bool quiet;
  };
  // Only two pairs are quiet: Conflict on create and NotFound on remove; the same codes on any
  // other operation, and every other code, are not.
  const std::vector<Case> cases = {
      {StoreOperation::create, StorageErrorCode::Conflict, true},
      {StoreOperation::create, StorageErrorCode::QueryFailed, false},
      {StoreOperation::create, StorageErrorCode::NotFound, false},
      {StoreOperation::remove, StorageErrorCode::NotFound, true},
      {StoreOperation::remove, StorageErrorCode::Conflict, false},
      {StoreOperation::remove, StorageErrorCode::QueryFailed, false},
      {StoreOperation::get, StorageErrorCode::NotFound, false},
      {StoreOperation::get, StorageErrorCode::Conflict, false},
      {StoreOperation::list, StorageErrorCode::InvariantViolation, false},
      {StoreOperation::touch_last_fired, StorageErrorCode::NotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(operation_text(c.operation)) + " " + std::string(agent_storage::error::code_name(c.code)));
    EXPECT_EQ(is_quiet_refusal(c.operation, failure(c.code)), c.quiet);
  }
}

TEST(NeutralAnswersTest, FailuresGiveNeutralAnswersAndOneErrorLine) {
  // The fields appended to a keyed failure line: the error as code name and cause, then the key's
  // tenant and name; list takes no key, so its expected line ends after the error.
  const std::string fields = " error=QueryFailed: failed tenant_id=acme name=nightly";
  struct Case {
    std::string name;
    std::function<bool()> neutral;
    std::string line;  // empty: none
  };
  // Each lambda returns true when the answer is neutral: no value for create and get, an empty
  // vector for list, false for remove; touched returns nothing, so its case only checks the log.
  const std::vector<Case> cases = {
      {"create", [] { return !kAnswers.created<int>(std::unexpected(failure(StorageErrorCode::QueryFailed)), kKey); },
       "dag schedule create failed" + fields},
      {"create-conflict",
       [] { return !kAnswers.created<int>(std::unexpected(failure(StorageErrorCode::Conflict)), kKey); }, ""},
      {"get",
       [] { return !kAnswers.found<int>(std::unexpected(failure(StorageErrorCode::QueryFailed)), kKey); },
       "dag schedule get failed" + fields},
      {"list",
       [] { return kAnswers.listed<int>(std::unexpected(failure(StorageErrorCode::QueryFailed))).empty(); },
       "dag schedule list failed error=QueryFailed: failed"},
      {"delete", [] { return !kAnswers.removed(std::unexpected(failure(StorageErrorCode::QueryFailed)), kKey); },
       "dag schedule delete failed" + fields},
      {"delete-not-found",
       [] { return !kAnswers.removed(std::unexpected(failure(StorageErrorCode::NotFound)), kKey); }, ""},
      {"touch",
       [] {
         kAnswers.touched(std::unexpected(failure(StorageErrorCode::QueryFailed)), kKey);
         return true;
       },
       "dag schedule touch last_fired failed" + fields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so lines logged in one case cannot count toward the next.
    Capture capture;
    EXPECT_TRUE(c.neutral());
    const auto lines = capture.lines();
    // An empty expected line marks a quiet refusal: the neutral answer must still come, with
    // nothing logged at all.
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // ASSERT ends this case before lines[0] is read when the count is not exactly one.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, agent_log::Level::error);
    EXPECT_EQ(lines[0].target, "agent_runtime::schedule::store");
    EXPECT_EQ(lines[0].text, c.line);
  }
}

TEST(NeutralAnswersTest, SuccessesPassTheirValuesThroughSilently) {
  Capture capture;
  EXPECT_EQ(kAnswers.created<int>(7, kKey), 7);
  EXPECT_EQ(kAnswers.found<int>(std::optional<int>(8), kKey), 8);
  // An empty optional from found passes through as empty; absence is not a failure and logs
  // nothing.
  EXPECT_EQ(kAnswers.found<int>(std::optional<int>(), kKey), std::nullopt);
  EXPECT_EQ(kAnswers.listed<int>(std::vector<int>{1, 2}), (std::vector<int>{1, 2}));
  // A success without a value counts as removed and gives true.
  EXPECT_TRUE(kAnswers.removed({}, kKey));
  kAnswers.touched({}, kKey);
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace agent_runtime::tenant_store
