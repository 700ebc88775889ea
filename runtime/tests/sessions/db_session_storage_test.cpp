// The database session store on a real SQLite file and on PostgreSQL: listings per
// organisation, the first `created_at` kept across saves, summaries from the stored columns, the
// session errors made from storage errors, a blob that does not read as a session, and the
// walls between organisations.

#include "agent_runtime/sessions/db_session_storage.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "contract/forwarding_storage.hpp"
#include "support/run_task.hpp"
#include "support/sessions.hpp"
#include "support/sources.hpp"
#include "support/store_form.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::sessions {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_sessions::model::Session;
using agent_sessions::model::SessionMeta;
using agent_sessions::model::summary_of;
using agent_sessions::test_support::at;
using agent_sessions::test_support::chain_session;
using agent_storage::StorageError;
using agent_storage::StorageErrorCode;
using agent_storage::StorageResult;
using test_support::run_task;
using test_support::StoreForm;

FrameworkError error(FrameworkErrorCode code, std::string message, std::optional<std::string_view> details = {}) {
  FrameworkError made(code, std::move(message));
  if (details) made.details = agent_proto::test_support::parsed(*details);
  return made;
}

void expect_error(const FrameworkError& actual, const FrameworkError& expected) {
  EXPECT_EQ(actual, expected) << actual.debug_string() << "\n != " << expected.debug_string();
}

// The outcome of one store call; a call that does not finish in time fails the test and reads
// as an error no store makes.
template <class T>
std::expected<T, FrameworkError> run(agent_async::Task<std::expected<T, FrameworkError>> task) {
  auto done = run_task(std::move(task));
  if (!done) return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "the store call timed out"));
  return std::move(*done);
}

// Passes every operation to the real store, except that reading one session fails.
class UnreadableRowsStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  StorageResult<agent_storage::sessions::SessionBlobRecord> load_session(std::string, std::string) override {
    co_return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "refused by the test"));
  }
};

// A fresh database per case with two organisations, the default one ("a") and a second ("b"),
// and one store bound to each.
class DbSessionStorageTest : public testing::TestWithParam<StoreForm> {
 protected:
  void SetUp() override {
    const StoreForm& form = GetParam();
    if (auto reason = form.database->unavailable()) GTEST_SKIP() << *reason;
    database_ = form.database->make(blocking_);
    storage_ = database_->open_storage();
    ASSERT_NE(storage_, nullptr);
    auto org_a = run_task(storage_->default_org_id());
    ASSERT_TRUE(org_a && org_a->has_value());
    auto org_b = run_task(storage_->create_org("second"));
    ASSERT_TRUE(org_b && org_b->has_value());
    org_a_ = **org_a;
    org_b_ = (*org_b)->id;
    store_a_ = std::make_shared<DbSessionStorage>(storage_, org_a_);
    store_b_ = std::make_shared<DbSessionStorage>(storage_, org_b_);
  }

  void TearDown() override {
    store_a_.reset();
    store_b_.reset();
    storage_.reset();
    database_.reset();
  }

  static void save(DbSessionStorage& store, const Session& session) {
    auto saved = run(store.save(session));
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  static std::vector<SessionMeta> list(DbSessionStorage& store) {
    auto listed = run(store.list());
    if (!listed) {
      ADD_FAILURE() << listed.error().text();
      return {};
    }
    return *listed;
  }

  // Writes a row through the storage itself, bypassing the session store's mapping.
  void put_row(std::string id, std::string blob, std::int64_t node_count, std::int64_t checkpoint_count) {
    agent_storage::sessions::UpsertSessionRequest row;
    row.id = std::move(id);
    row.org_id = org_a_;
    row.node_count = node_count;
    row.checkpoint_count = checkpoint_count;
    row.blob.assign(blob.begin(), blob.end());
    row.created_at = at("2025-03-01T00:00:00Z");
    row.updated_at = at("2025-03-02T00:00:00Z");
    auto written = run_task(storage_->upsert_session(std::move(row)));
    ASSERT_TRUE(written && written->has_value());
  }

  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<test_support::TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_a_;
  std::string org_b_;
  std::shared_ptr<DbSessionStorage> store_a_;
  std::shared_ptr<DbSessionStorage> store_b_;
};

TEST_P(DbSessionStorageTest, ListsEachOrganisationsSessionsInIdOrder) {
  EXPECT_TRUE(list(*store_a_).empty());
  Session c = chain_session("c", 3);
  c.checkpoints.emplace("first", "n0");
  c.checkpoints.emplace("second", "n1");
  const Session a = chain_session("a", 1);
  Session b = chain_session("b", 0);
  b.created_at = at("2024-06-01T10:00:00.5Z");
  save(*store_a_, c);
  save(*store_a_, a);
  save(*store_a_, b);
  save(*store_b_, chain_session("theirs", 2));

  EXPECT_EQ(list(*store_a_), (std::vector<SessionMeta>{summary_of(a), summary_of(b), summary_of(c)}));
  EXPECT_EQ(list(*store_b_), (std::vector<SessionMeta>{summary_of(chain_session("theirs", 2))}));
  for (const Session& session : {a, b, c}) {
    auto loaded = run(store_a_->load(session.id));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(*loaded, session);
  }
}

// The row keeps the `created_at` of its first save; everything else, the blob included, is the
// last saved session's, exactly as it was given.
TEST_P(DbSessionStorageTest, KeepsTheFirstCreatedAtWhileTheBlobHoldsTheLastSave) {
  Session first = chain_session("s", 2);
  save(*store_a_, first);
  Session second = chain_session("s", 5, "again");
  second.created_at = at("2026-01-01T00:00:00Z");
  second.updated_at = at("2026-01-01T00:00:01.25Z");
  second.active_branch = std::nullopt;
  second.checkpoints.emplace("cp", "n3");
  save(*store_a_, second);

  SessionMeta expected = summary_of(second);
  expected.created_at = first.created_at;
  EXPECT_EQ(list(*store_a_), std::vector<SessionMeta>{expected});
  auto loaded = run(store_a_->load("s"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, second);
}

TEST_P(DbSessionStorageTest, ListsFromTheStoredColumnsWithNegativeCountsAsZero) {
  put_row("neg", "{}", -4, -1);
  put_row("pos", "{}", 7, 2);
  const auto created = at("2025-03-01T00:00:00Z");
  const auto updated = at("2025-03-02T00:00:00Z");
  EXPECT_EQ(list(*store_a_), (std::vector<SessionMeta>{{"neg", created, updated, std::nullopt, 0, 0},
                                                       {"pos", created, updated, std::nullopt, 7, 2}}));
}

// A blob that does not read as a session fails its load but neither the listing nor the other
// sessions; a later save replaces it.
TEST_P(DbSessionStorageTest, ABlobThatIsNotASessionFailsItsLoadAndStaysListed) {
  struct Case {
    std::string_view name;
    std::string blob;
    std::string reason;
  };
  const std::string whole = agent_sessions::model::write_session_compact(chain_session("bad", 1));
  const std::vector<Case> cases = {
      {"NotJson", "not json", "expected ident at line 1 column 2"},
      {"NotAnObject", "[1,2]", "invalid type: sequence, expected struct Session at line 1 column 0"},
      {"TextAfterASession", whole + " x",
       "trailing characters at line 1 column " + std::to_string(whole.size() + 2)},
      {"MissingTimes", R"({"id":"x"})", "missing field `created_at` at line 1 column 10"},
      {"Empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  save(*store_a_, chain_session("good", 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_row("bad", c.blob, 1, 0);
    auto loaded = run(store_a_->load("bad"));
    ASSERT_FALSE(loaded.has_value());
    const Json details{{"id", "bad"}, {"parse_error", c.reason}};
    expect_error(loaded.error(), error(FrameworkErrorCode::SessionCorrupted, "Session 'bad' is corrupt: " + c.reason,
                                       details.dump()));
    const std::vector<SessionMeta> listed = list(*store_a_);
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].id, "bad");
    EXPECT_EQ(listed[1].id, "good");
    auto good = run(store_a_->load("good"));
    EXPECT_TRUE(good.has_value());
  }
  save(*store_a_, chain_session("bad", 1));
  auto loaded = run(store_a_->load("bad"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, chain_session("bad", 1));
}

// The database holds any id, the empty one included.
TEST_P(DbSessionStorageTest, AcceptsTheEmptyIdAndIdsTheFileStoreRefuses) {
  for (const std::string id : {"", "a/b", "..", "back\\slash"}) {
    SCOPED_TRACE(id);
    const Session session = chain_session(id, 2);
    save(*store_a_, session);
    EXPECT_EQ(list(*store_a_), std::vector<SessionMeta>{summary_of(session)});
    auto loaded = run(store_a_->load(id));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(*loaded, session);
    auto removed = run(store_a_->remove(id));
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    EXPECT_TRUE(list(*store_a_).empty());
  }
}

// A session that the organisation does not have is not found, also when another organisation
// has it; saving under another organisation's id is refused and moves nothing.
TEST_P(DbSessionStorageTest, OneOrganisationCannotSeeRemoveOrTakeOverAnothersSession) {
  const Session theirs = chain_session("theirs", 2);
  save(*store_b_, theirs);
  struct Case {
    std::string_view name;
    std::string id;
  };
  for (const Case& c : std::vector<Case>{{"Missing", "missing"}, {"AnotherOrganisations", "theirs"}}) {
    SCOPED_TRACE(c.name);
    auto loaded = run(store_a_->load(c.id));
    ASSERT_FALSE(loaded.has_value());
    expect_error(loaded.error(), error(FrameworkErrorCode::SessionNotFound, "Session '" + c.id + "' not found",
                                       R"({"id": ")" + c.id + R"("})"));
    auto removed = run(store_a_->remove(c.id));
    ASSERT_FALSE(removed.has_value());
    expect_error(removed.error(), error(FrameworkErrorCode::SessionNotFound, "Session '" + c.id + "' not found"));
  }
  Session takeover = chain_session("theirs", 4, "mine");
  auto saved = run(store_a_->save(takeover));
  ASSERT_FALSE(saved.has_value());
  expect_error(saved.error(), error(FrameworkErrorCode::SessionStorageError,
                                    "session storage failed: session id belongs to another org"));

  EXPECT_TRUE(list(*store_a_).empty());
  EXPECT_EQ(list(*store_b_), std::vector<SessionMeta>{summary_of(theirs)});
  auto kept = run(store_b_->load("theirs"));
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(*kept, theirs);
}

// Every other storage failure becomes SESSION_STORAGE_ERROR around the storage's message.
TEST_P(DbSessionStorageTest, StorageFailuresAreSessionStorageErrors) {
  save(*store_a_, chain_session("s", 1));
  database_->execute_directly("DROP TABLE sessions");
  const std::string query_failed = database_->query_failed_text();
  const FrameworkError expected(FrameworkErrorCode::SessionStorageError,
                                "session storage failed: " + query_failed.substr(query_failed.find(": ") + 2));
  auto listed = run(store_a_->list());
  ASSERT_FALSE(listed.has_value());
  expect_error(listed.error(), expected);
  auto loaded = run(store_a_->load("s"));
  ASSERT_FALSE(loaded.has_value());
  expect_error(loaded.error(), expected);
  auto saved = run(store_a_->save(chain_session("s", 2)));
  ASSERT_FALSE(saved.has_value());
  expect_error(saved.error(), expected);
  auto removed = run(store_a_->remove("s"));
  ASSERT_FALSE(removed.has_value());
  expect_error(removed.error(), expected);
}

// A stored row that cannot be read does not stop the save: the row is written all the same.
TEST_P(DbSessionStorageTest, ASaveGoesOnWhenTheStoredRowCannotBeRead) {
  DbSessionStorage blind(std::make_shared<UnreadableRowsStorage>(storage_), org_a_);
  save(blind, chain_session("s", 1));
  save(blind, chain_session("s", 3));
  auto loaded = run(store_a_->load("s"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, chain_session("s", 3));
}

INSTANTIATE_TEST_SUITE_P(Databases, DbSessionStorageTest,
                         testing::Values(test_support::sqlite_form(), test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::sessions
