/*
 * Checks the storage startup gate on throw-away SQLite and Postgres stores. FaultyStorage wraps a
 * real ephemeral store and can fail migrate, the default org lookup, key inserts, key listing,
 * room creation, turn inserts and turn listing. run_gate gives the gate an opener that builds this
 * wrapper and a cleanup that counts its calls. Each case can then check the gate's error code,
 * message and JSON details, that the cleanup ran exactly once, and that no schema was left.
 * Separate tests cover a named SQLite file, an unsupported scheme, backend naming from the URL and
 * the parent room defaults.
 */
#include "agent_storage/storage_contract/startup_gate.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_storage/ephemeral.hpp"
#include "contract/contract_fixture.hpp"
#include "contract/forwarding_storage.hpp"
#include "postgres/connection.hpp"
#include "postgres/pg_test_server.hpp"

namespace agent_storage::storage_contract {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using contract::run_task;

// A real throw-away store with faults injected into the operations the gate uses; its driver
// failures are named after `backend`.
class FaultyStorage final : public contract::ForwardingStorage {
 public:
  // `backend` is used only inside the query_failed errors built below, so their messages read like
  // "postgres query failed". The test's `{backend}` template expects this text.
  FaultyStorage(std::shared_ptr<Storage> inner, std::string backend)
      : ForwardingStorage(std::move(inner)), backend_(std::move(backend)) {}

  // Fault switches are set by the test's `configure` callback before the gate receives the store.
  // Each switch is read by one override below, and with all of them left at their defaults every
  // call passes straight through to `inner_`.
  bool fail_second_migrate = false;
  bool fail_default_org = false;
  bool drop_one_key = false;
  bool fail_list_keys = false;
  bool fail_room = false;
  std::set<std::string> rejected_turns;
  bool throw_in_key_insert = false;
  bool fail_list_turns = false;
  // When set, every API-key request the gate sends is kept here.
  std::shared_ptr<std::vector<api_keys::CreateApiKeyRequest>> key_requests;

  // While the switch is set, every call fails with MigrationFailed, not only one call. The gate
  // copies the error's message into the `source` detail.
  StorageResult<void> migrate() override {
    if (fail_second_migrate) {
      co_return std::unexpected(StorageError(StorageErrorCode::MigrationFailed, "quelmo-sql migrator failed"));
    }
    co_return co_await inner_->migrate();
  }
  StorageResult<std::string> default_org_id() override {
    if (fail_default_org) {
      co_return std::unexpected(
          StorageError(StorageErrorCode::InvariantViolation, "default org row missing after migrate()"));
    }
    co_return co_await inner_->default_org_id();
  }
  // The request is recorded before any fault is checked, so the key that throws or is silently
  // dropped still appears in `key_requests`.
  StorageResult<api_keys::ApiKeyRecord> create_api_key(api_keys::CreateApiKeyRequest request) override {
    if (key_requests) {
      // The gate inserts keys in parallel, so concurrent calls can append to the shared vector at
      // the same time; the lock keeps those appends apart.
      const std::lock_guard lock(key_requests_mutex_);
      key_requests->push_back(request);
    }
    // This throws instead of returning an error, so the gate's insert task ends with no result.
    // TaskEndedWithoutResult expects 31 successes, 31 rows and the join error text "driver
    // exploded".
    if (throw_in_key_insert && request.name == "startup-gate-key-3") {
      throw std::runtime_error("driver exploded");
    }
    // The caller sees 32 successes but only 31 rows can be read back. SilentlyDroppedKey expects
    // exactly that mismatch.
    if (drop_one_key && request.name == "startup-gate-key-17") {
      // Reports success without storing the row.
      co_return api_keys::ApiKeyRecord{"fake", request.org_id, request.name, request.scope, request.key_prefix,
                                       request.hash, agent_proto::time::now(), std::nullopt, std::nullopt};
    }
    co_return co_await inner_->create_api_key(std::move(request));
  }
  // Fails the follow-up read after the parallel key inserts. The gate reports this as stage
  // list_after_insert on table api_keys.
  StorageResult<std::vector<api_keys::ApiKeyRecord>> list_api_keys(std::string org_id) override {
    if (fail_list_keys) {
      co_return std::unexpected(StorageError::query_failed(backend_, error::ErrorSource{backend_, "disk I/O error", nullptr}));
    }
    co_return co_await inner_->list_api_keys(std::move(org_id));
  }
  StorageResult<conversations::ConversationRecord> create_conversation(
      conversations::CreateConversationRequest request) override {
    // Fails the parent room. The gate must stop before inserting any turns and report stage
    // parent_room_create.
    if (fail_room) {
      co_return std::unexpected(StorageError(StorageErrorCode::Conflict, "conversation already exists"));
    }
    co_return co_await inner_->create_conversation(std::move(request));
  }
  StorageResult<conversations::ConversationTurnRecord> create_conversation_turn(
      conversations::CreateConversationTurnRequest request) override {
    // Turns are matched by `turn_id`. Each rejected id lowers both the success count and the row
    // count by one, so three rejections give 29 and 29.
    if (rejected_turns.contains(request.turn_id)) {
      co_return std::unexpected(StorageError(StorageErrorCode::Conflict, "rejected " + request.turn_id));
    }
    co_return co_await inner_->create_conversation_turn(std::move(request));
  }
  StorageResult<std::vector<conversations::ConversationTurnRecord>> list_conversation_turns(
      std::string tenant_id, std::string conversation_name, std::optional<std::int64_t> after) override {
    // Fails the read after the turn inserts. This is tested both alone and together with a
    // rejected turn.
    if (fail_list_turns) {
      co_return std::unexpected(StorageError::query_failed(backend_, error::ErrorSource{backend_, "gone", nullptr}));
    }
    co_return co_await inner_->list_conversation_turns(std::move(tenant_id), std::move(conversation_name), after);
  }

 private:
  std::string backend_;
  // Guards only the appends to `key_requests`.
  std::mutex key_requests_mutex_;
};

// Returns "none" when the error has no details, so a missing details object shows up as a readable
// mismatch in the comparison.
std::string details_text(const FrameworkError& error) {
  return error.details ? agent_proto::json::dump(*error.details) : "none";
}

// A backend the gate runs on: its name in test names, its name in the gate's details, and the
// URL of its database (none when the backend is not available here, and the case skips).
struct GateBackend {
  // Suffix of the parameterised test names.
  std::string name;
  // Expected value of the "backend" field in the gate's details. It also fills every `{backend}`
  // mark.
  std::string detail;
  // Called in SetUp. An empty result skips the case.
  std::function<std::optional<std::string>()> url;
};

// Lets gtest print the parameter by its name in failure output.
std::ostream& operator<<(std::ostream& out, const GateBackend& backend) { return out << backend.name; }

// Produces names such as "Postgres/StartupGateTest.PassesAndCleansUp".
std::string gate_backend_name(const testing::TestParamInfo<GateBackend>& info) { return info.param.name; }

// `text` with every "{backend}" replaced by `backend`.
std::string with_backend(std::string text, std::string_view backend) {
  static constexpr std::string_view kMark = "{backend}";
  // The search resumes just after the inserted text. For example, "{backend} query failed" with
  // "postgres" becomes "postgres query failed", and the next search starts at index 8, so a
  // backend name that itself contains the mark cannot loop forever.
  for (auto at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + backend.size())) {
    text.replace(at, kMark.size(), backend);
  }
  return text;
}

// Counts the gate's call of the cleanup, removes the throw-away store for real, and reports the
// injected failure when `fail` is set (after removing it, so that nothing stays behind).
agent_async::Task<std::expected<void, StorageError>> counted_cleanup(int* cleanups, bool fail,
                                                                     std::shared_ptr<EphemeralCleanup> real) {
  // The call is counted before anything is awaited, so a failing cleanup still counts as one run.
  ++*cleanups;
  // The real schema is removed even when `fail` is set, so a reported cleanup failure never leaves
  // a schema behind for schema_left to find.
  auto removed = co_await std::move(*real).cleanup();
  if (fail) {
    co_return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "ephemeral cleanup: drop schema failed"));
  }
  // Without an injected failure, the real cleanup's own result reaches the gate.
  co_return removed;
}

class StartupGateTest : public testing::TestWithParam<GateBackend> {
 protected:
  void SetUp() override {
    auto url = GetParam().url();
    // Only the Postgres parameter can skip, when there is no test server; the SQLite URL is always
    // present.
    if (!url) {
      GTEST_SKIP() << postgres::kNoTestServer;
    }
    url_ = std::move(*url);
  }

  // Runs the gate on a throw-away store of the backend with the faults `configure` sets.
  std::expected<void, FrameworkError> run_gate(const std::function<void(FaultyStorage&)>& configure,
                                               bool fail_cleanup = false) {
    // Captures `configure` and `fail_cleanup` by copy. Every open the gate performs builds a fresh
    // FaultyStorage configured the same way.
    GateOpener opener = [this, configure, fail_cleanup](std::string url) { return open_faulty(url, configure, fail_cleanup); };
    // An empty result from run_task becomes an InternalError "deadline". No case expects that
    // message or code, so such a run fails its assertions.
    auto out = run_task(run_startup_gate_with(url_, std::move(opener)));
    if (!out) {
      return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "deadline"));
    }
    return std::move(*out);
  }

  agent_async::Task<std::expected<GateStore, StorageError>> open_faulty(std::string url,
                                                                        std::function<void(FaultyStorage&)> configure,
                                                                        bool fail_cleanup) {
    auto opened = co_await ephemeral_open(std::move(url), blocking_);
    if (!opened) {
      co_return std::unexpected(std::move(opened).error());
    }
    // Only schemas reported by the cleanup are recorded; schema_left checks these names.
    if (auto schema = opened->cleanup.schema()) {
      schemas_.emplace_back(*schema);
    }
    // The owned store is moved into a shared_ptr so the wrapper can forward to it while the gate
    // holds the wrapper.
    auto faulty = std::make_shared<FaultyStorage>(std::shared_ptr<Storage>(std::move(opened->store)), GetParam().detail);
    configure(*faulty);
    // EphemeralCleanup is moved into a shared_ptr so the copyable std::function can hold it.
    // cleanup() then consumes it once through the shared pointer.
    auto real = std::make_shared<EphemeralCleanup>(std::move(opened->cleanup));
    std::function<agent_async::Task<std::expected<void, StorageError>>()> cleanup =
        [cleanups = &cleanups_, fail_cleanup, real] { return counted_cleanup(cleanups, fail_cleanup, real); };
    co_return GateStore{faulty, std::move(cleanup)};
  }

  // Whether a throw-away schema of this test is still in the test server's database.
  bool schema_left() const {
    // With no recorded schemas the answer is false. A connection or query failure counts as "left"
    // and also fails the test, and a missing count is treated as 1, so the check never passes on
    // an error.
    for (const auto& schema : schemas_) {
      auto connection = postgres::Connection::open(url_);
      EXPECT_TRUE(connection.has_value());
      if (!connection) {
        return true;
      }
      auto found = connection->query(
          "SELECT COUNT(*) AS n FROM information_schema.schemata WHERE schema_name = $1", {schema});
      EXPECT_TRUE(found.has_value());
      if (!found || found->row(0).int64("n").value_or(1) != 0) {
        return true;
      }
    }
    return false;
  }

  std::string url_;
  // One pool of four workers is shared by every gate run in the test.
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  int cleanups_ = 0;
  std::vector<std::string> schemas_;
};

TEST_P(StartupGateTest, PassesAndCleansUp) {
  // run_startup_gate uses its own opener, so it does not add to `cleanups_`. After the second run
  // through run_gate, the count is therefore 1.
  auto passed = run_task(run_startup_gate(url_, blocking_));
  ASSERT_TRUE(passed.has_value());
  EXPECT_TRUE(passed->has_value()) << (passed->has_value() ? "" : passed->error().message);
  auto injected_nothing = run_gate([](FaultyStorage&) {});
  EXPECT_TRUE(injected_nothing.has_value()) << (injected_nothing ? "" : injected_nothing.error().message);
  EXPECT_EQ(cleanups_, 1);
  EXPECT_FALSE(schema_left());
}

TEST_P(StartupGateTest, KeyInsertsCarryTheFixedNamesPrefixesAndPlaceholderHashes) {
  // Shared with every FaultyStorage the opener builds, so all key requests from the run are
  // collected here.
  auto requests = std::make_shared<std::vector<api_keys::CreateApiKeyRequest>>();
  auto passed = run_gate([requests](FaultyStorage& store) { store.key_requests = requests; });
  ASSERT_TRUE(passed.has_value()) << passed.error().message;
  ASSERT_EQ(requests->size(), 32U);
  // Parallel inserts arrive in any order. Prefixes are zero-padded to eight digits, so sorting
  // them as text matches the numbers: gate-00000002 sorts before gate-00000010, and index i
  // matches key i.
  std::sort(requests->begin(), requests->end(),
            [](const auto& a, const auto& b) { return a.key_prefix < b.key_prefix; });
  const std::string_view kHead = "$argon2id$v=19$m=19456,t=2,p=1$";
  // The salt is the 11 characters right after the fixed Argon2id head of the first hash. The loop
  // then requires every hash to use that same salt.
  const std::string salt = (*requests)[0].hash.substr(kHead.size(), 11);
  for (std::size_t i = 0; i < requests->size(); ++i) {
    const auto& request = (*requests)[i];
    SCOPED_TRACE(request.name);
    EXPECT_EQ(request.name, "startup-gate-key-" + std::to_string(i));
    EXPECT_EQ(request.key_prefix, fmt::format("gate-{:08}", i));
    EXPECT_EQ(request.scope, agent_auth::scope::Scope::run);
    // Each hash is the head, the shared salt, then "$gate-" and the key's number. For key 7 that
    // is head + salt + "$gate-7".
    EXPECT_EQ(request.hash, std::string(kHead) + salt + "$gate-" + std::to_string(i))
        << "an 11-character salt, the same in every row";
  }
  // Every salt character must be a letter, a digit, '+' or '/'.
  for (const char c : salt) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << "base64: " << salt;
  }
}

TEST(StartupGateSqliteTest, TheThrowAwayStoreNeverTouchesTheNamedFile) {
  // The gate is given a SQLite URL naming a file. It must pass while working somewhere else, and
  // the file must not exist afterwards.
  const std::string path = "/tmp/quelmo-gate-never-created.db";
  auto passed = run_task(run_startup_gate("sqlite:" + path, std::make_shared<agent_async::BlockingPool>(2)));
  ASSERT_TRUE(passed.has_value());
  EXPECT_TRUE(passed->has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Each case injects one fault, or a failing final cleanup, and expects the gate's exact message
// and details. In every case the cleanup must run once and no schema may remain.
TEST_P(StartupGateTest, FailsWithTheStepsStageMessageAndDetails) {
  struct Case {
    std::string name;
    std::function<void(FaultyStorage&)> configure;
    bool fail_cleanup;
    std::string message;  // "{backend}" stands for the backend's name
    std::string details;
  };
  const std::vector<Case> cases = {
      {"SecondMigrate", [](FaultyStorage& s) { s.fail_second_migrate = true; }, false,
       "storage startup gate: second migrate() call failed (rule D1.3 idempotency): quelmo-sql migrator failed",
       R"j({"backend":"{backend}","source":"quelmo-sql migrator failed","stage":"migrate_idempotency"})j"},
      {"DefaultOrg", [](FaultyStorage& s) { s.fail_default_org = true; }, false,
       "storage startup gate: could not load default org id: default org row missing after migrate()",
       R"j({"backend":"{backend}","source":"default org row missing after migrate()","stage":"default_org_id"})j"},
      {"SilentlyDroppedKey", [](FaultyStorage& s) { s.drop_one_key = true; }, false,
       "storage startup gate: api_keys silent-drop check failed (rule D1.2): expected 32 successful unique-key "
       "inserts visible to a follow-up read, observed 32 successes and 31 rows",
       R"j({"backend":"{backend}","expected":32,"first_insert_error":null,"observed":31,"successful_inserts":32,"table":"api_keys"})j"},
      {"ListKeysAfterInsert", [](FaultyStorage& s) { s.fail_list_keys = true; }, false,
       "storage startup gate: list_api_keys failed after parallel insert: {backend} query failed",
       R"j({"backend":"{backend}","source":"{backend} query failed","stage":"list_after_insert","table":"api_keys"})j"},
      {"ParentRoom", [](FaultyStorage& s) { s.fail_room = true; }, false,
       "storage startup gate: parent room create failed before turn grid: conversation already exists",
       R"j({"backend":"{backend}","source":"conversation already exists","stage":"parent_room_create","table":"conversations"})j"},
      {"RejectedTurns", [](FaultyStorage& s) { s.rejected_turns = {"gate-turn-20", "gate-turn-5", "gate-turn-9"}; },
       false,
       "storage startup gate: conversation_turns silent-drop check failed (rule D1.2): expected 32 successful "
       "unique-key inserts visible to a follow-up read, observed 29 successes and 29 rows",
       R"j({"backend":"{backend}","expected":32,"first_insert_error":"rejected gate-turn-5","observed":29,"successful_inserts":29,"table":"conversation_turns"})j"},
      {"FailedInsertsAndFailedList",
       [](FaultyStorage& s) {
         // A rejected insert together with a failing read: the expected message reports only the
         // failed list_conversation_turns.
         s.rejected_turns = {"gate-turn-1"};
         s.fail_list_turns = true;
       },
       false, "storage startup gate: list_conversation_turns failed after parallel insert: {backend} query failed",
       R"j({"backend":"{backend}","source":"{backend} query failed","stage":"list_after_insert","table":"conversation_turns"})j"},
      {"TaskEndedWithoutResult", [](FaultyStorage& s) { s.throw_in_key_insert = true; }, false,
       "storage startup gate: api_keys silent-drop check failed (rule D1.2): expected 32 successful unique-key "
       "inserts visible to a follow-up read, observed 31 successes and 31 rows",
       R"j({"backend":"{backend}","expected":32,"first_insert_error":"startup gate insert task ended without a result; join error: driver exploded","observed":31,"successful_inserts":31,"table":"api_keys"})j"},
      {"FinalCleanup", [](FaultyStorage&) {}, true,
       "storage startup gate: ephemeral cleanup failed: ephemeral cleanup: drop schema failed",
       R"j({"backend":"{backend}","source":"ephemeral cleanup: drop schema failed","stage":"cleanup"})j"},
  };
  // Uses the lowercase detail, not the test-name form, because that is what the gate writes into
  // messages and details.
  const std::string& backend = GetParam().detail;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are per fixture, so they are reset before each case; otherwise one case's
    // cleanup and schemas would leak into the next case's checks.
    cleanups_ = 0;
    schemas_.clear();
    auto failed = run_gate(c.configure, c.fail_cleanup);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, FrameworkErrorCode::StorageDriverFailsContract);
    EXPECT_EQ(failed.error().message, with_backend(c.message, backend));
    EXPECT_EQ(details_text(failed.error()), with_backend(c.details, backend));
    // No contract failure is marked retryable.
    EXPECT_FALSE(failed.error().retryable);
    EXPECT_EQ(cleanups_, 1) << "every failure after the open runs the cleanup once";
    EXPECT_FALSE(schema_left()) << "a failed gate leaves no throw-away schema behind";
  }
}

// SQLite runs on an in-memory URL and needs no server.
INSTANTIATE_TEST_SUITE_P(Sqlite, StartupGateTest,
                         testing::Values(GateBackend{"Sqlite", "sqlite",
                                                     [] { return std::optional<std::string>("sqlite::memory:"); }}),
                         gate_backend_name);
// Postgres cases skip when test_server_url gives no URL.
INSTANTIATE_TEST_SUITE_P(Postgres, StartupGateTest,
                         testing::Values(GateBackend{"Postgres", "postgres", postgres::test_server_url}),
                         gate_backend_name);

TEST(StartupGateOpenTest, UnsupportedSchemeFailsAtOpenWithoutCleanup) {
  // The open itself fails, so the details carry only stage ephemeral_open and the backend
  // "unknown".
  auto failed = run_task(run_startup_gate("mysql://host/db", std::make_shared<agent_async::BlockingPool>(2)));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().message,
            "storage startup gate could not open ephemeral schema: database backend not supported");
  EXPECT_EQ(details_text(failed->error()),
            R"j({"backend":"unknown","source":"database backend not supported","stage":"ephemeral_open"})j");
}

TEST(StartupGateBackendNameTest, JudgesTheTextBeforeTheFirstColon) {
  struct Case {
    std::string_view url;
    std::string_view name;
  };
  // Only the text before the first colon is judged, and case matters: "postgresql" maps to
  // postgres, "Postgres" is unknown, a URL with no colon is judged whole, and an empty URL is
  // unknown.
  const std::vector<Case> cases = {
      {"sqlite:/tmp/x.db", "sqlite"},  {"sqlite", "sqlite"},       {"postgres://h/d", "postgres"},
      {"postgresql://h/d", "postgres"}, {"Postgres://h/d", "unknown"}, {"", "unknown"},
      {"mysql://h/d", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(backend_name_from_url(c.url), c.name);
  }
}

TEST(StartupGateRoomTest, ParentRoomUsesTheColumnDefaults) {
  // Pins the row the gate builds for its parent room, field by field.
  const auto data = gate_conversation_data();
  EXPECT_EQ(data.shape, "broadcast");
  EXPECT_EQ(data.policy_kind, "round_robin");
  EXPECT_EQ(data.allowed_turn_types_json, R"(["speak"])");
  EXPECT_EQ(data.terminate_on_json, "{}");
  EXPECT_EQ(data.participants_json, "[]");
  EXPECT_EQ(data.observers_json, "[]");
  EXPECT_EQ(data.turn_timeout_ms, 90000);
  EXPECT_FALSE(data.moderator || data.policy_callable || data.cost_cap_usd || data.token_cap);
  EXPECT_TRUE(data.allow_late_join);
  EXPECT_FALSE(data.idempotency_required || data.publish_to_bus);
  EXPECT_EQ(data.participant_crash_policy, "auto_pass");
  EXPECT_EQ(data.id_scheme, "ulid");
  EXPECT_EQ(data.transcript_persist, "memory");
}

}  // namespace
}  // namespace agent_storage::storage_contract
