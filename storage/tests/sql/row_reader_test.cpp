// Decoding stored rows in SQLite: rows planted with raw SQL, as an older build or a hand edit
// might leave them, and what each family's reads make of them.

#include "sql/row_reader.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contract/contract_fixture.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {
namespace {

using contract::run_task;
using Details = std::map<std::string, std::string>;

// The literal carries its own SQL quotes, so each format string splices it in as {0} with no
// quotes around it. It is a valid RFC 3339 time, so a case that uses it fails only on the column
// it deliberately corrupts.
constexpr std::string_view kTime = "'2025-03-04T05:06:07+00:00'";

// A migrated store on a file of its own, and a second connection that plants rows in it.
class RowReaderTest : public testing::Test {
 public:
  // Blocks on a storage operation through the contract fixture's await_result and returns its
  // expected. It is public so the Read lambdas, which receive the fixture by reference, can call
  // it.
  template <typename T>
  std::expected<T, StorageError> await(StorageResult<T> operation) {
    return contract::await_result(std::move(operation));
  }

 protected:
  // Each test gets a directory named from the process id and the test name, so concurrent runs
  // never share a database file. The directory is wiped before it is created again, in case an
  // earlier run left it behind.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("quelmo-rows-{}-{}", ::getpid(), testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The store opens the file by URL and shares the two-thread blocking pool. Both the task's own
    // result and the connect result inside it must hold values before the store is taken out.
    auto store = run_task(SqliteStorage::connect("sqlite:" + (dir_ / "store.db").string(), blocking_));
    ASSERT_TRUE(store.has_value() && store->has_value());
    store_ = std::move(**store);
    // The migration has to finish before any test plants rows, since the planted inserts name
    // tables and columns that the migration creates.
    auto migrated = run_task(store_->migrate());
    ASSERT_TRUE(migrated.has_value() && migrated->has_value());
    // The second connection opens the same file directly rather than through the store, so planted
    // rows skip every check the store's own writes would make.
    OpenOptions options;
    options.filename = (dir_ / "store.db").string();
    auto connection = Connection::open(options);
    ASSERT_TRUE(connection.has_value());
    raw_.emplace(std::move(*connection));
  }

  // Both connections are closed before the directory is removed, so no open handle is left on the
  // file.
  void TearDown() override {
    raw_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The whole script runs at once, so one case can plant several semicolon-separated statements. A
  // failing plant stops the test and reports the driver's message.
  void plant(const std::string& sql) {
    auto ran = raw_->execute_script(sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
  }

  std::filesystem::path dir_;
  // This is a field initialiser, so the pool already exists when SetUp passes it to connect.
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::unique_ptr<SqliteStorage> store_;
  std::optional<Connection> raw_;
};

// The error of a read, or none when it succeeded.
using Read = std::function<std::optional<StorageError>(RowReaderTest&, SqliteStorage&)>;

// Reduces a read result of any value type to its error, or nullopt on success, so reads returning
// different types fit the single Read signature.
template <typename T>
std::optional<StorageError> error_of(const std::expected<T, StorageError>& result) {
  return result ? std::nullopt : std::optional<StorageError>(result.error());
}

// All cases share one store and run in order, and earlier rows stay in place. Each case therefore
// uses its own ids or tenant, so a later listing meets only the row its own case planted. The
// schedule, conversation and approval listings that span every tenant each have only one row of
// their family to find.
TEST_F(RowReaderTest, CorruptRowFailsItsReadWithAnInvariantViolationNamingTheRow) {
  struct Case {
    std::string_view name;
    std::string planted;
    Read read;
    std::string_view message;
    Details details;
  };
  // In the fmt strings, "{{}}" is the escape for a literal "{}", the empty JSON object; strings
  // that are not formatted write "{}" directly.
  const std::vector<Case> cases = {
      {"RunStatusWithACapital",
       fmt::format("INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, created_at, updated_at) "
                   "VALUES ('r1', 't', 'Completed', '{{}}', {0}, {0})",
                   kTime),
       [](RowReaderTest& t, SqliteStorage& s) { return error_of(t.await(s.get_dag_run("r1"))); },
       "dag run status not recognised", {{"run_id", "r1"}, {"status", "Completed"}}},
      {"RunStatusIsCheckedBeforeTheTimes",
       "INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, created_at, updated_at) "
       "VALUES ('r2', 't2', 'done', '{}', 'x', 'y')",
       [](RowReaderTest& t, SqliteStorage& s) {
         // r2 has an unknown status and unreadable created and updated times. The expected status
         // error shows that the status is decoded before the timestamp columns.
         return error_of(t.await(s.list_dag_runs(std::string("t2"), {}, 10)));
       },
       "dag run status not recognised", {{"run_id", "r2"}, {"status", "done"}}},
      {"RunCompletionTime",
       fmt::format("INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, created_at, updated_at, "
                   "completed_at) VALUES ('r3', 'u', 'completed', '{{}}', {0}, {0}, '2025-03-04')",
                   kTime),
       [](RowReaderTest& t, SqliteStorage& s) {
         // The stored created and updated times are valid, but completed_at holds a date with no
         // time of day. The details name the run and the raw value, not the column.
         return error_of(t.await(s.list_dag_runs(std::string("u"), {}, 10)));
       },
       "timestamp column is not RFC3339", {{"run_id", "r3"}, {"value", "2025-03-04"}}},
      {"NodeEventKind",
       fmt::format("INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, created_at, updated_at) "
                   "VALUES ('r4', 'v', 'running', '{{}}', {0}, {0}); "
                   "INSERT INTO dag_node_events (event_id, run_id, node_name, kind, created_at) "
                   "VALUES ('e1', 'r4', 'n', 'started', {0})",
                   kTime),
       [](RowReaderTest& t, SqliteStorage& s) { return error_of(t.await(s.list_dag_node_events("r4"))); },
       "dag node event kind not recognised", {{"event_id", "e1"}, {"kind", "started"}}},
      {"WebhookWorkerListNotAnArrayOfTexts",
       fmt::format("INSERT INTO dynamic_webhooks (name, tenant_id, worker_list, response_mode, created_at) "
                   "VALUES ('h', 't', '[1,2]', 'sync', {0})",
                   kTime),
       [](RowReaderTest& t, SqliteStorage& s) { return error_of(t.await(s.get_dynamic_webhook("t", "h"))); },
       "JSON encode/decode failed", {{"name", "h"}, {"tenant_id", "t"}}},
      {"WebhookLastFiring",
       fmt::format("INSERT INTO dynamic_webhooks (name, tenant_id, response_mode, created_at, last_fired_at) "
                   "VALUES ('h2', 'w', 'sync', {0}, 'soon')",
                   kTime),
       [](RowReaderTest& t, SqliteStorage& s) {
         // Only last_fired_at is unreadable. The listing for tenant w fails as a whole rather than
         // leaving the row out.
         return error_of(t.await(s.list_dynamic_webhooks(std::string("w"))));
       },
       "timestamp column is not RFC3339", {{"name", "h2"}, {"tenant_id", "w"}, {"value", "soon"}}},
      {"ScheduleWorkerListNotJson",
       fmt::format("INSERT INTO dag_schedules (name, tenant_id, source, cron_expr, worker_list, created_at) "
                   "VALUES ('s', 't', 'dynamic', '* * * * * *', 'a,b', {0})",
                   kTime),
       [](RowReaderTest& t, SqliteStorage& s) {
         // 'a,b' is not JSON at all, and the listing across every tenant (nullopt) reaches the
         // row.
         return error_of(t.await(s.list_dag_schedules(std::nullopt)));
       },
       "JSON encode/decode failed", {{"name", "s"}, {"tenant_id", "t"}}},
      {"EventEmissionTime",
       "INSERT INTO event_bus_events (id, name, tenant_id, payload, emitted_at) VALUES ('ev', 'n', 't', '{}', 'now')",
       [](RowReaderTest& t, SqliteStorage& s) { return error_of(t.await(s.get_event_bus_event("ev"))); },
       "timestamp column is not RFC3339", {{"id", "ev"}, {"value", "now"}}},
      {"ApprovalRequestTimeInTheRecoveryListing",
       "INSERT INTO pending_approvals (approval_id, tenant_id, extension_id, target_kind, target_name, args_hash, "
       "arguments_json, requested_at, expires_at) VALUES ('ap', 't', 'x', 'tool', 'n', 'h', '{}', 'monday', "
       "'2025-03-04T05:06:07+00:00')",
       [](RowReaderTest& t, SqliteStorage& s) {
         // expires_at is well formed and only requested_at is not, so the recovery listing fails
         // on the request time.
         return error_of(t.await(s.list_pending_approvals_for_recovery()));
       },
       "timestamp column is not RFC3339", {{"approval_id", "ap"}, {"value", "monday"}}},
      {"RoomTerminationTime",
       fmt::format("INSERT INTO conversations (name, tenant_id, shape, policy_kind, participants_json, "
                   "allowed_turn_types_json, terminate_on_json, created_at, terminated_at) "
                   "VALUES ('r', 't', 's', 'p', '[]', '[]', '{{}}', {0}, '12:00')",
                   kTime),
       [](RowReaderTest& t, SqliteStorage& s) {
         // terminated_at holds a time of day with no date, which is not RFC 3339.
         return error_of(t.await(s.list_conversations(std::nullopt)));
       },
       "timestamp column is not RFC3339", {{"name", "r"}, {"tenant_id", "t"}, {"value", "12:00"}}},
  };
  // SCOPED_TRACE labels any failure with the case name, because the loop stops at the first failed
  // ASSERT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.planted);
    const auto error = c.read(*this, *store_);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->details, c.details);
    // Corrupt stored data is reported as not retryable, unlike the driver failure in the next
    // test.
    EXPECT_FALSE(error->retryable);
  }
}

// was_resumed holds TEXT where the reader asks for an INTEGER. The driver reports this as a
// retryable query failure with no details and the driver's text as source, and it wins over the
// unknown status 'weird'.
TEST_F(RowReaderTest, UnreadableColumnIsAQueryFailureEvenBeforeAConversionFailure) {
  // The status is unknown too, but the integer column holding text is met as a read failure.
  plant(fmt::format("INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, was_resumed, created_at, "
                    "updated_at) VALUES ('r1', 't', 'weird', '{{}}', 'yes', {0}, {0})",
                    kTime));
  auto read = await(store_->get_dag_run("r1"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(read.error().message, "sqlite query failed");
  EXPECT_TRUE(read.error().details.empty());
  EXPECT_TRUE(read.error().retryable);
  ASSERT_TRUE(read.error().source.has_value());
  EXPECT_EQ(read.error().source->text(),
            "sqlite: mismatched types; column was_resumed holds TEXT, INTEGER was asked for");
}

// 4294967296 is 2^32, so its low 32 bits are 0 (see max_inflight). 4294967297 is 2^32 + 1, so the
// attempt reads as 1. allow_late_join is stored as 2. The run's two times name the same instant,
// one with a +02:00 offset and one with a lowercase t separator and Z.
TEST_F(RowReaderTest, UnusualStoredValuesReadByTheColumnRules) {
  plant(fmt::format(
      "INSERT INTO dag_schedules (name, tenant_id, source, cron_expr, worker_list, input_json, max_inflight, "
      "created_at) VALUES ('s', 't', 'declared', '@daily', '', NULL, 4294967296, {0}); "
      "INSERT INTO dynamic_webhooks (name, tenant_id, worker_list, response_mode, created_at) "
      "VALUES ('h', 't', '', 'async', {0}); "
      "INSERT INTO conversations (name, tenant_id, shape, policy_kind, participants_json, allowed_turn_types_json, "
      "terminate_on_json, allow_late_join, created_at) VALUES ('r', 't', 's', 'p', '[]', '[]', '{{}}', 2, {0}); "
      "INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, created_at, updated_at) "
      "VALUES ('r1', 't', 'running', '{{}}', '2025-03-04T07:06:07+02:00', '2025-03-04t05:06:07Z'); "
      "INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, created_at) "
      "VALUES ('e1', 'r1', 'n', 'completed', 4294967297, {0})",
      kTime));
  auto schedule = await(store_->get_dag_schedule("t", "s"));
  ASSERT_TRUE(schedule.has_value() && schedule->has_value()) << schedule.error().diagnostic();
  EXPECT_TRUE((*schedule)->data.worker_list.empty()) << "the empty text is the empty list";
  EXPECT_EQ((*schedule)->data.input_json, "{}") << "NULL input reads as the empty object";
  EXPECT_EQ((*schedule)->data.max_inflight, 0U) << "the low 32 bits of the stored integer";
  auto webhook = await(store_->get_dynamic_webhook("t", "h"));
  ASSERT_TRUE(webhook.has_value() && webhook->has_value());
  EXPECT_TRUE((*webhook)->data.worker_list.empty());
  auto room = await(store_->get_conversation("t", "r"));
  ASSERT_TRUE(room.has_value() && room->has_value());
  EXPECT_TRUE((*room)->data.allow_late_join) << "any integer but 0 is true";
  auto run = await(store_->get_dag_run("r1"));
  ASSERT_TRUE(run.has_value() && run->has_value()) << run.error().diagnostic();
  EXPECT_EQ((*run)->created_at, (*run)->updated_at) << "any RFC 3339 offset reads as the same instant";
  auto events = await(store_->list_dag_node_events("r1"));
  ASSERT_TRUE(events.has_value() && events->size() == 1U);
  EXPECT_EQ((*events)[0].attempt, 1U);
}

// Writes go through the store, and the raw connection reads back the stored text.
TEST_F(RowReaderTest, StoredWorkerListIsACompactJsonArray) {
  dag_schedules::CreateDagScheduleRequest schedule{"s", "t", {}, std::nullopt};
  schedule.data.source = "dynamic";
  schedule.data.cron_expr = "@daily";
  // A space and a double quote show that the names are JSON-escaped and that no space is added
  // after the comma.
  schedule.data.worker_list = {"a b", "c\"d"};
  ASSERT_TRUE(await(store_->create_dag_schedule(schedule)).has_value());
  // Copies the first schedule's data and then clears the worker list. The expectation below shows
  // that an empty list is stored as NULL rather than as "[]".
  dag_schedules::CreateDagScheduleRequest empty{"e", "t", schedule.data, std::nullopt};
  empty.data.worker_list.clear();
  ASSERT_TRUE(await(store_->create_dag_schedule(empty)).has_value());
  auto statement = raw_->prepare("SELECT name, worker_list FROM dag_schedules ORDER BY name");
  ASSERT_TRUE(statement.has_value());
  std::map<std::string, std::optional<std::string>> stored;
  for (;;) {
    auto row = statement->step();
    ASSERT_TRUE(row.has_value());
    if (!*row) {
      break;
    }
    // optional_text is used because worker_list can be NULL, as it is for the empty list.
    stored[*statement->text("name")] = *statement->optional_text("worker_list");
  }
  EXPECT_EQ(stored["s"], R"(["a b","c\"d"])");
  EXPECT_EQ(stored["e"], std::nullopt);
}

// 0xff is never valid in UTF-8, so JSON encoding of the worker list fails. The empty listing
// across every tenant shows that the webhook row was never inserted.
TEST_F(RowReaderTest, WorkerNameThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  dynamic_webhooks::CreateDynamicWebhookRequest request{"h", "t", {}, std::nullopt};
  request.data.response_mode = "sync";
  request.data.worker_list = {"ok", std::string("bad\xff")};
  auto created = await(store_->create_dynamic_webhook(request));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(created.error().message, "JSON encode/decode failed");
  auto listed = await(store_->list_dynamic_webhooks(std::nullopt));
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace agent_storage::sqlite
