// The PostgreSQL store against the test server: opening, the migrations with their refusals
// and the seeding of the default organisation, concurrent migrators and a seeding that loses
// its race, and what only PostgreSQL reports: name conflicts told apart by the index that
// refused the write, a flag column wider than the store reads, a foreign key's own text,
// connections that the server ends under an open store, a wait for a connection that times out.

#include "postgres/pg_storage.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using contract::run_task;
using Details = std::map<std::string, std::string>;

// `operation` with its value dropped, so that operations of different results run together.
template <typename T>
StorageResult<void> ignoring_value(StorageResult<T> operation) {
  auto result = co_await std::move(operation);
  if (!result) {
    co_return std::unexpected(std::move(result).error());
  }
  co_return std::expected<void, StorageError>();
}

class PgStorageTest : public PgSchemaTest {
 protected:
  // Empties the test's schema so that a case starts from a database that never saw a migration.
  void reset_schema() const {
    execute("DROP SCHEMA " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
  }
};

TEST_F(PgStorageTest, ConnectsToTheTestServer) {
  auto made = connect(base_url_);
  EXPECT_TRUE(made.has_value()) << made.error().diagnostic();
}

TEST_F(PgStorageTest, ConnectRefusesBadUrlsAndUnreachableServers) {
  struct Case {
    std::string name;
    std::string url;
    StorageErrorCode code;
    std::string message;
    std::string shown_url;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"UnknownParameter", "postgres://quelmo:secret@127.0.0.1/quelmo?colour=blue", StorageErrorCode::InvalidUrl,
       "postgres URL could not be parsed", "postgres://quelmo:***@127.0.0.1/quelmo?colour=blue", false},
      {"NobodyListening", "postgresql://quelmo:secret@127.0.0.1:1/nowhere?connect_timeout=2",
       StorageErrorCode::ConnectFailed, "could not open postgres database",
       "postgresql://quelmo:***@127.0.0.1:1/nowhere?connect_timeout=2", true},
      {"UnreadablePassword", "postgres://quelmo:se%zzcret@127.0.0.1/quelmo", StorageErrorCode::InvalidUrl,
       "postgres URL could not be parsed", "postgres://quelmo:***@127.0.0.1/quelmo", false},
      {"UnreadablePasswordParameter", "postgres://quelmo@127.0.0.1/quelmo?password=se%zzcret",
       StorageErrorCode::InvalidUrl, "postgres URL could not be parsed",
       "postgres://quelmo@127.0.0.1/quelmo?password=***", false},
      {"NulInPassword", "postgres://quelmo:se%00cret@127.0.0.1/quelmo", StorageErrorCode::InvalidUrl,
       "postgres URL could not be parsed", "postgres://quelmo:***@127.0.0.1/quelmo", false},
      {"UnclosedHost", "postgres://quelmo:secret@[::1/quelmo", StorageErrorCode::InvalidUrl,
       "postgres URL could not be parsed", "postgres://quelmo:***@[::1/quelmo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = connect(c.url);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, c.code);
    EXPECT_EQ(made.error().message, c.message);
    EXPECT_EQ(made.error().details, (Details{{"url", c.shown_url}})) << "the password is never shown";
    EXPECT_EQ(made.error().retryable, c.retryable);
    ASSERT_TRUE(made.error().source.has_value());
    EXPECT_EQ(made.error().source->text().find("cret"), std::string::npos) << made.error().source->text();
  }
}

TEST_F(PgStorageTest, FirstMigrateCreatesEverythingAndTheDefaultOrganisation) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM _quelmo_migrations WHERE success"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = current_schema() AND "
                  "table_name IN ('orgs', 'api_keys', 'llm_endpoints', 'sessions', 'budgets', 'worker_budgets', "
                  "'dag_budgets', 'permission_rules', 'audit_log', 'dynamic_webhooks', 'event_bus_events', "
                  "'dag_schedules', 'conversations', 'conversation_turns', 'pending_approvals', 'dag_runs', "
                  "'dag_node_events')"),
            17);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs"), 1);
  const std::string id = text_of("SELECT id AS t FROM orgs WHERE name = 'default' AND is_default = 1");
  ASSERT_EQ(id.size(), 36U);
  EXPECT_EQ(id[14], '4') << "a version-4 UUID: " << id;
}

TEST_F(PgStorageTest, SecondMigrateAppliesNothingAndKeepsTheDefault) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto before = await(store->default_org_id());
  ASSERT_TRUE(before.has_value());
  execute("UPDATE orgs SET name = 'renamed' WHERE is_default = 1");
  ASSERT_TRUE(await(store->migrate()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs"), 1) << "the default is found by its flag, not its name";
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM _quelmo_migrations"), 13);
  auto after = await(store->default_org_id());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before);
}

TEST_F(PgStorageTest, MigrateRefusesChangedUnknownAndHalfAppliedVersions) {
  struct Case {
    std::string name;
    std::string tamper;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"ChangedChecksum", "UPDATE _quelmo_migrations SET checksum = '\\x00' WHERE version = 1",
       "migrator: migration 1 was previously applied but has been modified"},
      {"UnknownNewerVersion",
       "INSERT INTO _quelmo_migrations (version, description, success, checksum, execution_time) "
       "VALUES (14, 'future', TRUE, '\\x00', 0)",
       "migrator: migration 14 was previously applied but is missing in the resolved migrations"},
      {"HalfApplied", "UPDATE _quelmo_migrations SET success = FALSE WHERE version = 4",
       "migrator: migration 4 is partially applied; fix and remove row from `_quelmo_migrations` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_schema();
    auto store = migrated_store();
    ASSERT_TRUE(store);
    execute(c.tamper);
    execute("DELETE FROM orgs");
    auto migrated = await(store->migrate());
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error().code, StorageErrorCode::MigrationFailed);
    EXPECT_EQ(migrated.error().message, "quelmo-sql migrator failed");
    EXPECT_TRUE(migrated.error().details.empty());
    EXPECT_FALSE(migrated.error().retryable);
    ASSERT_TRUE(migrated.error().source.has_value());
    EXPECT_EQ(migrated.error().source->text(), c.source);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs"), 0) << "refused before seeding";
    auto again = await(store->migrate());
    EXPECT_FALSE(again.has_value()) << "the refusal released its lock and stays a refusal";
  }
}

TEST_F(PgStorageTest, FailingMigrationRollsBackAndKeepsEarlierVersions) {
  // A table that migration 5 would create with another shape makes its index statement fail.
  execute("CREATE TABLE worker_budgets (x INTEGER)");
  auto made = store();
  ASSERT_TRUE(made);
  auto migrated = await(made->migrate());
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().code, StorageErrorCode::MigrationFailed);
  ASSERT_TRUE(migrated.error().source.has_value());
  EXPECT_EQ(migrated.error().source->text(),
            "migrator: while executing migration 5: column \"org_id\" does not exist: postgres: column \"org_id\" "
            "does not exist");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM _quelmo_migrations"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = current_schema() AND "
                  "table_name = 'budgets'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs"), 0) << "no seeding after a failed migration";
}

TEST_F(PgStorageTest, ConcurrentMigratorsApplyEachVersionOnce) {
  std::vector<std::unique_ptr<PgStorage>> stores;
  for (int i = 0; i < 4; ++i) {
    stores.push_back(store());
    ASSERT_TRUE(stores.back());
  }
  std::vector<StorageResult<void>> runs;
  for (auto& made : stores) {
    runs.push_back(made->migrate());
  }
  auto results = run_task(contract::all_at_once(std::move(runs)));
  ASSERT_TRUE(results.has_value());
  for (const auto& result : *results) {
    // The runs are serialised by the lock; the seedings after it may race, and a losing insert
    // of the default organisation takes the winner's.
    EXPECT_TRUE(result.has_value()) << result.error().diagnostic();
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM _quelmo_migrations"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs WHERE is_default = 1 AND name = 'default'"), 1);
}

// Another store's insert of the default organisation is under way (not yet committed) when this
// store checks for one: its own insert waits for the other's, is refused by the unique indexes
// when that commits, and the seeding takes the other's organisation.
TEST_F(PgStorageTest, ASeedingThatLosesTheRaceTakesTheWinnersDefault) {
  auto made = migrated_store();
  ASSERT_TRUE(made);
  execute("DELETE FROM orgs");
  Connection winner = raw();
  ASSERT_TRUE(winner.execute_script("BEGIN").has_value());
  ASSERT_TRUE(winner
                  .execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES ($1, 'default', 1, $2)",
                           {std::string("winner"), std::string("2025-03-04T05:06:07+00:00")})
                  .has_value());
  auto winner_pid = winner.query("SELECT CAST(pg_backend_pid() AS BIGINT) AS n", {});
  ASSERT_TRUE(winner_pid.has_value());
  const std::int64_t pid = winner_pid->row(0).int64("n").value_or(0);

  std::optional<std::expected<void, StorageError>> seeded;
  std::thread loser([&] { seeded.emplace(await(made->migrate())); });
  // The loser's insert waits for the winner's row; nothing else of the test's schema does.
  Connection observer = raw();
  bool waiting = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    auto blocked = observer.query(
        "SELECT COUNT(*) AS n FROM pg_stat_activity WHERE CAST($1 AS INTEGER) = ANY(pg_blocking_pids(pid))", {pid});
    ASSERT_TRUE(blocked.has_value()) << blocked.error().message;
    waiting = blocked->row(0).int64("n").value_or(0) > 0;
  }
  EXPECT_TRUE(waiting) << "the seeding's insert never waited for the winner's";
  ASSERT_TRUE(winner.execute_script("COMMIT").has_value());
  loser.join();
  ASSERT_TRUE(seeded.has_value());
  EXPECT_TRUE(seeded->has_value()) << seeded->error().diagnostic();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs"), 1);
  EXPECT_EQ(text_of("SELECT id AS t FROM orgs WHERE is_default = 1"), "winner");
  auto id = await(made->default_org_id());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "winner");
}

TEST_F(PgStorageTest, SeedingRefusesAnotherOrganisationNamedDefault) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  execute("UPDATE orgs SET is_default = 0");
  auto migrated = await(store->migrate());
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(migrated.error().message, "postgres query failed");
  EXPECT_FALSE(migrated.error().retryable) << "the same insert meets the same name";
  ASSERT_TRUE(migrated.error().source.has_value());
  EXPECT_EQ(migrated.error().source->text(),
            "postgres: duplicate key value violates unique constraint \"idx_orgs_name\"");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs"), 1);
}

TEST_F(PgStorageTest, NameConflictsAreToldApartByTheRefusingIndex) {
  // Only a unique violation (SQLSTATE 23505) of the name's own index is a name conflict; the
  // English text of an error decides nothing.
  struct Family {
    std::string table;
    std::string index;
    std::string conflict;
  };
  struct Raise {
    std::string name;
    std::string raise;  // `{}` stands for the family's index
    bool conflict;
    bool retryable;  // of the query failure, when it is not a conflict
  };
  const std::vector<Family> families = {{"orgs", "idx_orgs_name", "org name already exists"},
                                        {"llm_endpoints", "idx_llm_endpoints_org_name",
                                         "llm endpoint name already exists in this org"}};
  const std::vector<Raise> raises = {
      {"NameIndex", "RAISE unique_violation USING CONSTRAINT = '{}'", true, false},
      // A unique violation of another key is a constraint failure that no retry cures.
      {"OtherIndex", "RAISE unique_violation USING CONSTRAINT = '{}_other'", false, false},
      {"TextOnly",
       "RAISE EXCEPTION 'duplicate key value violates unique constraint \"{}\" (UNIQUE constraint failed)'", false,
       true},
  };
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  auto kept = await(store->create_org("kept"));
  ASSERT_TRUE(org.has_value() && kept.has_value());
  const std::vector<std::uint8_t> sealed = {1};
  ASSERT_TRUE(await(store->create_llm_endpoint({*org, "kept", "openai", "gpt", {sealed, sealed, sealed, sealed}, {},
                                                nullptr}))
                  .has_value());
  // Creating "acme" and renaming "kept" to "acme", in each family.
  const std::map<std::string, std::function<std::vector<std::expected<void, StorageError>>()>> writes = {
      {"orgs",
       [&] {
         return std::vector<std::expected<void, StorageError>>{
             contract::without_value(await(store->create_org("acme"))),
             contract::without_value(await(store->rename_org(kept->id, "acme")))};
       }},
      {"llm_endpoints", [&] {
         return std::vector<std::expected<void, StorageError>>{
             contract::without_value(await(store->create_llm_endpoint(
                 {*org, "acme", "openai", "gpt", {sealed, sealed, sealed, sealed}, {}, nullptr}))),
             contract::without_value(await(store->rename_llm_endpoint(*org, "kept", "acme")))};
       }}};
  for (const auto& family : families) {
    for (const auto& r : raises) {
      SCOPED_TRACE(family.table + " " + r.name);
      refuse("BEFORE INSERT OR UPDATE ON " + family.table, fmt::format(fmt::runtime(r.raise), family.index));
      for (const auto& written : writes.at(family.table)()) {
        ASSERT_FALSE(written.has_value());
        if (r.conflict) {
          EXPECT_EQ(written.error().code, StorageErrorCode::Conflict);
          EXPECT_EQ(written.error().message, family.conflict);
          EXPECT_EQ(written.error().details, (Details{{"name", "acme"}}));
          EXPECT_FALSE(written.error().retryable);
        } else {
          EXPECT_EQ(written.error().code, StorageErrorCode::QueryFailed);
          EXPECT_EQ(written.error().message, "postgres query failed");
          EXPECT_EQ(written.error().retryable, r.retryable);
        }
      }
      execute("DROP TRIGGER refuse_" + std::to_string(refusals_) + " ON " + family.table);
    }
  }
}

TEST_F(PgStorageTest, AWiderFlagColumnIsAQueryFailure) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  execute("ALTER TABLE orgs ALTER COLUMN is_default TYPE BIGINT; INSERT INTO orgs (id, name, is_default, created_at) "
          "VALUES ('bad', 'bad', 0, '2025-03-04T05:06:07+00:00')");
  auto listed = await(store->list_orgs());
  auto renamed = await(store->rename_org("bad", "worse"));
  auto removed = await(store->remove_org("bad"));
  ASSERT_FALSE(listed.has_value() || renamed.has_value() || removed.has_value());
  for (const auto* error : {&listed.error(), &renamed.error(), &removed.error()}) {
    EXPECT_EQ(error->code, StorageErrorCode::QueryFailed);
    EXPECT_EQ(error->message, "postgres query failed");
    EXPECT_TRUE(error->details.empty());
    ASSERT_TRUE(error->source.has_value());
    EXPECT_EQ(error->source->text(),
              "postgres: mismatched types; column is_default holds BIGINT, INTEGER was asked for");
  }
}

TEST_F(PgStorageTest, AKeyOfAnUnknownOrganisationIsAQueryFailure) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto created = await(store->create_api_key({"no-such-org", "k", agent_auth::scope::Scope::run, "p", "h"}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(created.error().message, "postgres query failed");
  EXPECT_FALSE(created.error().retryable) << "the organisation stays unknown however often the key is written";
  EXPECT_TRUE(created.error().details.empty());
  ASSERT_TRUE(created.error().source.has_value());
  EXPECT_EQ(created.error().source->text(),
            "postgres: insert or update on table \"api_keys\" violates foreign key constraint "
            "\"api_keys_org_id_fkey\"");
}

// The server ends every connection of an open store (as a restart or an administrator would).
// Each operation after that either succeeds on a fresh connection or fails as a retryable
// query failure, none hangs, and the same store serves every operation again. With the pool's
// test before use, no operation fails; without it, each ended connection fails at most the one
// operation that takes it, and is then closed rather than pooled again.
TEST_F(PgStorageTest, ConnectionsEndedByTheServerAreReplaced) {
  ASSERT_TRUE(migrated_store());
  for (const bool tested : {true, false}) {
    SCOPED_TRACE(tested ? "TestedBeforeUse" : "NotTestedBeforeUse");
    const std::string application = fmt::format("{}_{}", schema_, tested ? "tested" : "untested");
    sql::PoolSettings settings = pool_settings(8);
    settings.test_before_acquire = tested;
    auto pool = open_pool(store_url() + "&application_name=" + application, settings);
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    auto store = std::make_shared<PgStorage>(std::move(*pool), blocking_);
    auto org = await(store->default_org_id());
    ASSERT_TRUE(org.has_value());
    // A few operations at once, so that the pool holds more than one connection.
    std::vector<StorageResult<std::int64_t>> warm;
    for (int i = 0; i < 8; ++i) {
      warm.push_back(store->org_count());
    }
    ASSERT_TRUE(run_task(contract::all_at_once(std::move(warm))).has_value());
    const std::vector<Value> by_name = {application};
    const std::int64_t ended =
        count("SELECT COUNT(*) AS n FROM (SELECT pg_terminate_backend(pid, 10000) AS ended FROM pg_stat_activity "
              "WHERE application_name = $1) AS terminated WHERE ended",
              by_name);
    ASSERT_GE(ended, 1);
    ASSERT_EQ(count("SELECT COUNT(*) AS n FROM pg_stat_activity WHERE application_name = $1", by_name), 0);

    // Reads, single writes and transactions, all at once.
    std::vector<StorageResult<void>> after;
    for (int i = 0; i < 4; ++i) {
      after.push_back(ignoring_value(store->org_count()));
      after.push_back(ignoring_value(store->list_orgs()));
      after.push_back(ignoring_value(store->append_audit_log(
          {*org, std::nullopt, std::nullopt, "lost.connection", "{}", "ok", i})));
      after.push_back(ignoring_value(store->charge_budget(*org, {"w", std::nullopt}, {1, 0, 0, 0, 0.0})));
    }
    auto results = run_task(contract::all_at_once(std::move(after)));
    ASSERT_TRUE(results.has_value());
    std::int64_t failed = 0;
    for (const auto& result : *results) {
      if (!result) {
        ++failed;
        EXPECT_EQ(result.error().code, StorageErrorCode::QueryFailed) << result.error().diagnostic();
        EXPECT_TRUE(result.error().retryable) << result.error().diagnostic();
        EXPECT_TRUE(result.error().source.has_value());
      }
    }
    if (tested) {
      EXPECT_EQ(failed, 0) << "every ended connection fails the test before use";
    } else {
      EXPECT_LE(failed, ended);
    }
    for (int i = 0; i < 8; ++i) {
      auto counted = await(store->org_count());
      EXPECT_TRUE(counted.has_value()) << counted.error().diagnostic();
      auto charged = await(store->charge_budget(*org, {"w", std::nullopt}, {1, 0, 0, 0, 0.0}));
      EXPECT_TRUE(charged.has_value()) << charged.error().diagnostic();
    }
  }
}

TEST_F(PgStorageTest, AWaitForAConnectionThatTimesOutIsRetryable) {
  ASSERT_TRUE(migrated_store());
  sql::PoolSettings settings = pool_settings(1);
  settings.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = open_pool(store_url(), settings);
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto store = std::make_shared<PgStorage>(*pool, blocking_);
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held.has_value()) << "the test keeps the pool's one connection";
  auto counted = await(store->org_count());
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(counted.error().message, "postgres query failed");
  EXPECT_TRUE(counted.error().details.empty());
  EXPECT_TRUE(counted.error().retryable);
  ASSERT_TRUE(counted.error().source.has_value());
  EXPECT_EQ(counted.error().source->text(), "postgres: pool timed out while waiting for an open connection");
}

}  // namespace
}  // namespace agent_storage::postgres
