/*
 * Tests the SQLite store on real database files: connecting and URL handling, migrations and their
 * pinned texts, foreign keys, the storage classes of bound values, how type, time and scope errors
 * are reported, how name conflicts and connection time-outs are reported, and writes held up by
 * another connection's write lock. Each test builds its store through the fixture (connect or
 * migrated_store) and runs the store's tasks with await. A separate connection from raw() plants
 * rows the store would never write, or inspects what the store wrote. The last test also drives
 * its own io_context and routes the store's connections through the SleepWatch file layer, so it
 * can see that waiting writes sleep under SQLite's busy handler while the submitting loop keeps
 * running.
 */
#include "sqlite/sqlite_storage.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "agent_async/log_completion.hpp"
#include "sqlite/migrations.hpp"
#include "sqlite/sleep_watch_vfs.hpp"
#include "sqlite/store_file_fixture.hpp"

namespace agent_storage::sqlite {
namespace {

class SqliteStorageTest : public StoreFileTest {};

// Lowercase, two hex digits per byte with no separator; for example {0x0a, 0xff} gives "0aff".
// This is the form the pinned checksums below are written in.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// Connecting alone, without migrate(), must already create the file and switch it to WAL.
TEST_F(SqliteStorageTest, ConnectCreatesTheFileAndAppliesTheSettings) {
  auto store = connect(file_url());
  ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "store.db"));
  // The journal mode is read on a separate connection: WAL is recorded in the database file, so a
  // new connection reporting "wal" shows that the store set it on the file and not only on its own
  // connection.
  auto connection = raw();
  auto mode = connection.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_TRUE(mode->step().value_or(false));
  EXPECT_EQ(mode->text("journal_mode").value_or(""), "wal");
}

TEST_F(SqliteStorageTest, ConnectCreatesAMissingFileWhateverModeTheUrlAsksFor) {
  // Each query asks for a different open mode, and the store must create the missing file in every
  // case, "?mode=rw" included.
  for (const std::string_view query : {"", "?mode=rwc", "?mode=rw"}) {
    SCOPED_TRACE(query);
    // The file name is built from the query's length, 0, 9 and 8, which gives created0.db,
    // created9.db and created8.db, so no case finds a file that an earlier case made.
    const std::string name = fmt::format("created{}.db", query.size());
    auto store = connect(file_url(name) + std::string(query));
    ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
    EXPECT_TRUE(std::filesystem::exists(dir_ / name));
  }
}

TEST_F(SqliteStorageTest, ConnectRefusesBadUrlsAndUnreachableFiles) {
  struct Case {
    std::string name;
    std::string url;
    StorageErrorCode code;
    std::string message;
    bool retryable;
  };
  // An unknown URL option is a non-retryable InvalidUrl, while a file in a missing directory is a
  // retryable ConnectFailed. Both errors carry the URL they were given in their details and keep a
  // source.
  const std::vector<Case> cases = {
      {"UnknownOption", "sqlite:/tmp/x.db?color=blue", StorageErrorCode::InvalidUrl, "sqlite URL could not be parsed",
       false},
      {"MissingDirectory", file_url("no/such/dir/x.db"), StorageErrorCode::ConnectFailed,
       "could not open sqlite database", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = connect(c.url);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().code, c.code);
    EXPECT_EQ(store.error().message, c.message);
    EXPECT_EQ(store.error().details, (std::map<std::string, std::string>{{"url", c.url}}));
    EXPECT_EQ(store.error().retryable, c.retryable);
    EXPECT_TRUE(store.error().source.has_value());
  }
}

TEST_F(SqliteStorageTest, FirstMigrateCreatesEverythingAndTheDefaultOrganisation) {
  auto store = connect(file_url());
  ASSERT_TRUE(store.has_value());
  auto migrated = await((*store)->migrate());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().diagnostic();
  auto connection = raw();
  // Thirteen versions are recorded, each with success = 1, and the seeding adds exactly one
  // organisation, named 'default' and flagged as the default.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM _quelmo_migrations WHERE success = 1"), 13);
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM orgs WHERE name = 'default' AND is_default = 1"), 1);
  // All 17 listed tables must exist after the first migrate.
  EXPECT_EQ(count(connection,
                  "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name IN ('orgs', 'api_keys', "
                  "'llm_endpoints', 'sessions', 'budgets', 'worker_budgets', 'dag_budgets', 'permission_rules', "
                  "'audit_log', 'dynamic_webhooks', 'event_bus_events', 'dag_schedules', 'conversations', "
                  "'conversation_turns', 'pending_approvals', 'dag_runs', 'dag_node_events')"),
            17);
}

TEST_F(SqliteStorageTest, SecondMigrateAppliesNothingAndKeepsTheDefault) {
  auto store = connect(file_url());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(await((*store)->migrate()).has_value());
  auto before = await((*store)->default_org_id());
  ASSERT_TRUE(before.has_value());
  auto connection = raw();
  // The default row is renamed between the two migrations. If the second migrate looked the
  // default up by name, or seeded it again, the table would hold two rows or the id would change.
  ASSERT_TRUE(connection.execute("UPDATE orgs SET name = 'renamed' WHERE is_default = 1", {}).has_value());
  ASSERT_TRUE(await((*store)->migrate()).has_value());
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM orgs"), 1);
  // Still 13 rows: a second migrate adds no version row.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM _quelmo_migrations"), 13);
  auto after = await((*store)->default_org_id());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before);
}

TEST_F(SqliteStorageTest, MigrateRefusesChangedUnknownAndHalfAppliedVersions) {
  struct Case {
    std::string name;
    std::string tamper;
    std::string source;
  };
  // Each case damages the migrations table in one way: a changed checksum, a version 14 beyond the
  // 13 shipped, a version marked unsuccessful, and a deleted version 12 together with a changed
  // version 13. In the last case the error names the modified version 13, not the gap at 12.
  const std::vector<Case> cases = {
      {"ChangedChecksum", "UPDATE _quelmo_migrations SET checksum = x'00' WHERE version = 1",
       "migrator: migration 1 was previously applied but has been modified"},
      {"UnknownNewerVersion",
       "INSERT INTO _quelmo_migrations (version, description, success, checksum, execution_time) "
       "VALUES (14, 'future', 1, x'00', 0)",
       "migrator: migration 14 was previously applied but is missing in the resolved migrations"},
      {"HalfApplied", "UPDATE _quelmo_migrations SET success = 0 WHERE version = 4",
       "migrator: migration 4 is partially applied; fix and remove row from `_quelmo_migrations` table"},
      {"ChangedChecksumAfterAMissingVersion",
       "DELETE FROM _quelmo_migrations WHERE version = 12; "
       "UPDATE _quelmo_migrations SET checksum = x'00' WHERE version = 13",
       "migrator: migration 13 was previously applied but has been modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name + ".db";
    auto store = connect(file_url(name));
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(await((*store)->migrate()).has_value());
    auto connection = raw(name);
    // The tampering goes through a raw connection so the store's own checks see it only at the
    // next migrate(). Deleting the organisations afterwards shows whether that migrate seeded
    // again.
    ASSERT_TRUE(connection.execute_script(c.tamper).has_value());
    ASSERT_TRUE(connection.execute("DELETE FROM orgs", {}).has_value());
    // The row count after tampering is the baseline: a refused migrate must leave the migrations
    // table exactly as the tampering left it.
    const auto tracked = count(connection, "SELECT COUNT(*) AS n FROM _quelmo_migrations");
    auto migrated = await((*store)->migrate());
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error().code, StorageErrorCode::MigrationFailed);
    EXPECT_EQ(migrated.error().message, "quelmo-sql migrator failed");
    EXPECT_TRUE(migrated.error().details.empty());
    // Migration refusals are not retryable, and the reason appears only in the source text, not in
    // the details.
    EXPECT_FALSE(migrated.error().retryable);
    ASSERT_TRUE(migrated.error().source.has_value());
    EXPECT_EQ(migrated.error().source->text(), c.source);
    // Refused before seeding: the default organisation was not put back.
    EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM orgs"), 0);
    EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM _quelmo_migrations"), tracked) << "nothing was applied";
  }
}

// A worker_budgets table made beforehand with only an x column makes migration 5 fail part-way,
// because its index statement refers to org_id.
TEST_F(SqliteStorageTest, FailingMigrationRollsBackAndKeepsEarlierVersions) {
  // A table that migration 5 would create with another shape makes its index statement fail.
  auto connection = raw();
  ASSERT_TRUE(connection.execute_script("CREATE TABLE worker_budgets (x INTEGER)").has_value());
  auto store = connect(file_url());
  ASSERT_TRUE(store.has_value());
  auto migrated = await((*store)->migrate());
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().code, StorageErrorCode::MigrationFailed);
  ASSERT_TRUE(migrated.error().source.has_value());
  // The source text names both the failing version and the driver's own message.
  EXPECT_EQ(migrated.error().source->text(),
            "migrator: while executing migration 5: no such column: org_id: sqlite: no such column: org_id");
  // Versions 1 to 4 stay committed and recorded. Migration 5 is rolled back as a whole, so the
  // budgets table that it would also have created is absent.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM _quelmo_migrations"), 4);
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'budgets'"), 0);
}

TEST_F(SqliteStorageTest, MigrationTextsAreFrozen) {
  // The SHA-384 of every shipped migration text. A changed text would make every database
  // migrated by an earlier build refuse to start; add a new version instead.
  const std::vector<std::string> pinned = {
    "ca38e417740bc193679426f6f17871bd69ee83c2c5547dc9fafac0bdbef4523144a4c2e0ce0cfae9fb7dafa63bbf2497",
    "276f6350f656deae7f891b90f75be16b97e9ace3c358788c9a4ae6dcc9c6ec09ddb64caff959ce04ed2103b51a771cc3",
    "098d0c517133548e9f026ba558cfc1dfc6a6455c32aba83803b52fecac180e8af6d94c4ac2b0c4175d06d40632467e41",
    "c494b5232dbfe643d24ec4fc5df4cb157956471bde45ad9a7c101c23cf0484a8079b9bce0411328c48bfed2ac32a315f",
    "b4a4d1d5edabbf73d382e3010b74695c4c813f8a65494ce1778586cac21924bd8084637e495ac26a4f530a43084c0fc2",
    "5ae1b38dfa95fbfb577fc81dec069fe8ac4ba10219e7b46f01cede6fd8c0c0cc45187322fcc0853d66f112789806c30d",
    "5225f9366e644bc9d26da999813d93c868e2699d352af4a3cfb65691679421055d190067f533f40f0d55fd5bd53fcd35",
    "5209fcd5fc9a23a13e7858f7715c64ccd4bacabe6c9d452201abc5832f4544b022e858bebaff5a13657d5572dfdd2357",
    "a205100f772f9691b07b67533221e3a054a9685a3b117628947f5323a656714c324b278933a063a0f1374c2514bc7842",
    "362223646f0ce1bf0c7d63296531e28f99f02ded43d6ca85b4723408c63ca2ecb2ceeefe6b2cb2ac24a1a1bbbcaabef0",
    "baf2564bc371e720549e251ce5187929740f46bb809c1da80d0ad56a335bfc82ae8582482ac248256e69241f8d86b5ff",
    "7dd82808f0ebb9a7016eab7f9e9c1ed2fadbbb661fdfe87428874094b4f141ebc233ff0df17b3de7554bd485bb47afbc",
    "e4a47c9632a717a636edb7b31d9c140d4dbac95819903ab70c9b4ebb3a2e0e7749547e7e0ff4dade9ee1d6fc8c077e6e",
  };
  // Versions must run from 1 to 13 with no gaps, and each version keeps its description and pinned
  // checksum, compared position by position.
  const auto list = migrations();
  ASSERT_EQ(list.size(), 13U);
  ASSERT_EQ(pinned.size(), list.size());
  const std::vector<std::string_view> descriptions = {
      "init", "api keys", "llm endpoints", "sessions", "budgets", "permissions", "audit log",
      "dynamic webhooks", "event bus events", "dag schedules", "conversation turns", "pending approvals", "dag runs"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].version);
    EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(list[i].description, descriptions[i]);
    // migration_checksum returns raw bytes; hex turns them into the pinned text form.
    EXPECT_EQ(hex(sql::migration_checksum(list[i].sql)), pinned[i]);
  }
}

TEST_F(SqliteStorageTest, ForeignKeysAreEnforced) {
  auto store = connect(file_url());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(await((*store)->migrate()).has_value());
  // The org id names no organisation, so the insert breaks the api_keys foreign key. The test
  // passes only if the store turns foreign keys on for its connections.
  api_keys::CreateApiKeyRequest request{"no-such-org", "k", agent_auth::scope::Scope::run, "prefix", "hash"};
  auto created = await((*store)->create_api_key(request));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(created.error().message, "sqlite query failed");
  // A constraint failure is marked not retryable, unlike the lock and type failures in the other
  // tests, which are marked retryable.
  EXPECT_FALSE(created.error().retryable) << "the organisation stays unknown however often the key is written";
  ASSERT_TRUE(created.error().source.has_value());
  EXPECT_EQ(created.error().source->text(), "sqlite: FOREIGN KEY constraint failed");
}

TEST_F(SqliteStorageTest, InMemoryStoreKeepsItsDataForItsLifetime) {
  // Each sqlite::memory: store is its own database, so repeated reads on one store see the same
  // default organisation.
  auto store = connect("sqlite::memory:");
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(await((*store)->migrate()).has_value());
  auto first = await((*store)->default_org_id());
  auto second = await((*store)->default_org_id());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // A second in-memory store sees none of the first one's tables. Its read fails as a query
  // failure because the orgs table does not exist there.
  auto other = connect("sqlite::memory:");
  ASSERT_TRUE(other.has_value());
  auto unmigrated = await((*other)->default_org_id());
  ASSERT_FALSE(unmigrated.has_value());
  EXPECT_EQ(unmigrated.error().code, StorageErrorCode::QueryFailed);
}

TEST_F(SqliteStorageTest, TwoStoresOnOneFileSeeEachOthersWrites) {
  auto first = connect(file_url());
  // Both stores are connected before either migrates, so the second store sees the tables and the
  // default row only through the shared file.
  auto second = connect(file_url());
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(await((*first)->migrate()).has_value());
  auto from_first = await((*first)->default_org_id());
  auto from_second = await((*second)->default_org_id());
  ASSERT_TRUE(from_first.has_value() && from_second.has_value());
  EXPECT_EQ(*from_first, *from_second);
}

TEST_F(SqliteStorageTest, ColumnOfAnotherTypeIsAQueryFailure) {
  auto store = connect(file_url());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(await((*store)->migrate()).has_value());
  auto connection = raw();
  // 'one' cannot be converted to an integer, so SQLite stores it as TEXT in the sequence column,
  // and only a raw connection can put it there.
  ASSERT_TRUE(connection
                  .execute("INSERT INTO conversation_turns (turn_id, tenant_id, conversation_name, sequence, sender, "
                           "turn_type, emitted_at) VALUES ('t', 'x', 'room', 'one', 's', 'speak', "
                           "'2025-03-04T05:06:07+00:00')",
                           {})
                  .has_value());
  auto listed = await((*store)->list_conversation_turns("x", "room", std::nullopt));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, StorageErrorCode::QueryFailed);
  // The store reads a column only in the storage class it expects, so TEXT where INTEGER is asked
  // for is a retryable query failure and not a conversion.
  EXPECT_TRUE(listed.error().retryable);
  ASSERT_TRUE(listed.error().source.has_value());
  EXPECT_EQ(listed.error().source->text(), "sqlite: mismatched types; column sequence holds TEXT, INTEGER was asked for");
}

TEST_F(SqliteStorageTest, UnreadableTimeIsAnInvariantViolation) {
  auto store = connect(file_url());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(await((*store)->migrate()).has_value());
  auto connection = raw();
  ASSERT_TRUE(connection
                  .execute("INSERT INTO conversation_turns (turn_id, tenant_id, conversation_name, sequence, sender, "
                           "turn_type, emitted_at) VALUES ('t', 'x', 'room', 1, 's', 'speak', 'yesterday')",
                           {})
                  .has_value());
  auto listed = await((*store)->list_conversation_turns("x", "room", std::nullopt));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(listed.error().message, "timestamp column is not RFC3339");
  // The error names the row as well as the value.
  EXPECT_EQ(listed.error().details, (std::map<std::string, std::string>{{"conversation_name", "room"},
                                                                         {"tenant_id", "x"},
                                                                         {"turn_id", "t"},
                                                                         {"value", "yesterday"}}));
}

TEST_F(SqliteStorageTest, UnknownScopeTextFailsTheListing) {
  auto store = connect(file_url());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(await((*store)->migrate()).has_value());
  auto org = await((*store)->default_org_id());
  ASSERT_TRUE(org.has_value());
  auto connection = raw();
  // 'root' is not one of the scopes the store knows. The listing as a whole fails instead of
  // skipping the row, and the details name the key id and the scope text.
  ASSERT_TRUE(connection
                  .execute("INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at) VALUES "
                           "('k', ?, 'n', 'root', 'p', 'h', '2025-03-04T05:06:07+00:00')",
                           {*org})
                  .has_value());
  auto listed = await((*store)->list_api_keys(*org));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(listed.error().message, "scope column has unknown value");
  EXPECT_EQ(listed.error().details, (std::map<std::string, std::string>{{"id", "k"}, {"scope", "root"}}));
}

TEST_F(SqliteStorageTest, BytesInATimeColumnAreAQueryFailure) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  // x'32303235' is a BLOB literal, so created_at holds a blob and not text. Both the list read and
  // the rename's read-back fail in the driver, before any time parsing, which leaves the details
  // empty.
  execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES ('bad', 'bad', 0, x'32303235')");
  auto listed = await(store->list_orgs());
  auto renamed = await(store->rename_org("bad", "worse"));
  ASSERT_FALSE(listed.has_value() || renamed.has_value());
  for (const auto* error : {&listed.error(), &renamed.error()}) {
    EXPECT_EQ(error->code, StorageErrorCode::QueryFailed);
    EXPECT_EQ(error->message, "sqlite query failed");
    EXPECT_TRUE(error->details.empty());
    ASSERT_TRUE(error->source.has_value());
    EXPECT_EQ(error->source->text(), "sqlite: mismatched types; column created_at holds BLOB, TEXT was asked for");
  }
}

// SQLite keeps a value's storage class, whatever the column's declared type: the store binds
// byte strings as blobs and costs as reals.
TEST_F(SqliteStorageTest, StoredValuesKeepTheirStorageClasses) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  const auto now = agent_proto::time::now();
  // The session blob includes the bytes 0 and 255, and the store must bind it as a blob.
  ASSERT_TRUE(await(store->upsert_session({"s1", *org, std::nullopt, 0, 0, {0, 255, 'x'}, now, now})).has_value());
  // The four byte lists fill the endpoint's nonce, ciphertext, wrapped key nonce and wrapped key
  // columns. One of them has a single byte.
  ASSERT_TRUE(await(store->create_llm_endpoint({*org, "e", "openai", "gpt", {{1, 2}, {3}, {}, {5, 6}}, {}, nullptr}))
                  .has_value());
  // One charge writes the org, worker and DAG budget rows. A cost of 1.0, a whole number, must
  // still be stored as REAL in all three tables.
  ASSERT_TRUE(await(store->charge_budget(*org, {"w", "d"}, {1, 2, 3, 4, 1.0})).has_value());
  auto connection = raw();
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM sessions WHERE typeof(blob) = 'blob'"), 1);
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM llm_endpoints WHERE typeof(nonce) = 'blob' AND "
                              "typeof(ciphertext) = 'blob' AND typeof(wrapped_dek_nonce) = 'blob' AND "
                              "typeof(wrapped_dek) = 'blob'"),
            1);
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM (SELECT cost_usd FROM budgets UNION ALL SELECT cost_usd "
                              "FROM worker_budgets UNION ALL SELECT cost_usd FROM dag_budgets) "
                              "WHERE typeof(cost_usd) = 'real'"),
            3);
}

// Only the database's unique-constraint code makes a name conflict: a trigger that refuses a
// write with a message naming the unique index is a query failure.
TEST_F(SqliteStorageTest, NameConflictsAreToldApartByTheDriversCode) {
  struct Case {
    std::string table;
    std::string message;
  };
  // One message per table, each naming that table's unique index as a real conflict would.
  const std::vector<Case> cases = {
      {"orgs", "UNIQUE constraint failed: orgs.name (idx_orgs_name)"},
      {"llm_endpoints", "UNIQUE constraint failed: idx_llm_endpoints_org_name"},
  };
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Each trigger aborts every insert into its table with the case's message, so no real unique
    // constraint is ever hit.
    execute("CREATE TRIGGER refuse_" + c.table + " BEFORE INSERT ON " + c.table + " BEGIN SELECT RAISE(ABORT, '" +
            c.message + "'); END");
  }
  auto org_created = await(store->create_org("acme"));
  auto endpoint_created =
      await(store->create_llm_endpoint({*org, "a", "openai", "gpt", {{1}, {2}, {3}, {4}}, {}, nullptr}));
  ASSERT_FALSE(org_created.has_value() || endpoint_created.has_value());
  // Each error is paired with the case of the table it was written to.
  for (const auto& [error, c] :
       {std::pair{&org_created.error(), cases[0]}, std::pair{&endpoint_created.error(), cases[1]}}) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(error->code, StorageErrorCode::QueryFailed);
    EXPECT_EQ(error->message, "sqlite query failed");
    // A refusal by a trigger is marked retryable, which also shows it is not reported as a name
    // conflict.
    EXPECT_TRUE(error->retryable);
    ASSERT_TRUE(error->source.has_value());
    // The driver's message is passed on unchanged after the "sqlite: " prefix.
    EXPECT_EQ(error->source->text(), "sqlite: " + c.message);
  }
}

// A read waits for the connection on the blocking pool, a write in the store's writer; both give
// up after the pool's acquire time-out with a failure worth retrying.
TEST_F(SqliteStorageTest, AWaitForTheConnectionThatTimesOutIsRetryable) {
  // Used only to create and migrate the file. The temporary store is destroyed at once, and the
  // test builds its own pool on that file.
  ASSERT_TRUE(migrated_store());
  sql::PoolSettings settings;
  // A 100 ms acquire time-out keeps the two expected failures short.
  settings.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = SqlitePool::create(
      "sqlite", settings,
      [file = (dir_ / "store.db").string()] {
        OpenOptions options;
        options.filename = file;
        return Connection::open(options);
      },
      [](Connection& connection) { return connection.ping(); });
  // Holding the pool's one connection leaves nothing for the store to acquire until the test ends.
  auto held = pool->acquire();
  ASSERT_TRUE(held.has_value()) << "the test keeps the pool's one connection";
  auto store = std::make_unique<SqliteStorage>(pool, blocking_);
  // org_count is a read and create_org is a write, so both of the store's paths to a connection
  // are tested against the same time-out.
  auto counted = await(store->org_count());
  auto created = await(store->create_org("acme"));
  ASSERT_FALSE(counted.has_value() || created.has_value());
  for (const auto* error : {&counted.error(), &created.error()}) {
    EXPECT_EQ(error->code, StorageErrorCode::QueryFailed);
    EXPECT_EQ(error->message, "sqlite query failed");
    EXPECT_TRUE(error->details.empty());
    EXPECT_TRUE(error->retryable);
    ASSERT_TRUE(error->source.has_value());
    EXPECT_EQ(error->source->text(), "sqlite: pool timed out while waiting for an open connection");
  }
}

// Another process holding the database's write lock (here a second connection inside BEGIN
// IMMEDIATE) holds up no thread that submits writes: the writes wait for the lock on the store's
// writer thread, under the busy time-out, while the submitters' loop runs on. Once the lock is
// let go every write commits exactly once, after the holder's own row and in the order the
// writes were submitted, and each writer is answered once.
TEST_F(SqliteStorageTest, HeldWriteLockLeavesTheSubmittersLoopFreeAndEveryWriteCommitsAfterIt) {
  // Five writes are submitted before the checks that the loop still runs, and three more after it,
  // while the lock is still held.
  constexpr std::size_t kFirst = 5;
  constexpr std::size_t kLater = 3;
  namespace asio = boost::asio;
  // Made first, so that it outlives the store, whose writer answers through it.
  asio::io_context io(1);
  SleepWatch& watch = SleepWatch::instance();
  // The vfs option opens the store's connections through the counting layer, so their busy-handler
  // sleeps can be seen.
  auto connected = connect(file_url() + "?vfs=" + SleepWatch::kName);
  ASSERT_TRUE(connected.has_value()) << connected.error().diagnostic();
  SqliteStorage& store = **connected;
  ASSERT_TRUE(await(store.migrate()).has_value());
  // The run row comes first, so that every event inserted below refers to an existing run.
  ASSERT_TRUE(await(store.create_dag_run({"run", "tenant", "{}", std::nullopt})).has_value());

  Connection holder = raw();
  // BEGIN IMMEDIATE takes the database's write lock at once. The 'held' row is inserted inside the
  // open transaction and stays uncommitted until the COMMIT below.
  ASSERT_TRUE(holder.execute_script("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(holder
                  .execute("INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, created_at) "
                           "VALUES ('held', 'run', 'node', 'dispatched', 1, '2025-01-01T00:00:00+00:00')",
                           {})
                  .has_value());
  // The count before any store write begins is the baseline for the wait_beyond check.
  const int slept = watch.sleeps();

  // One counter per write, raised each time that write completes. Every counter must end at
  // exactly 1, so a second completion shows up as 2.
  std::vector<int> answers(kFirst + kLater, 0);
  std::vector<std::string> failures;
  const auto append = [&](std::size_t i) {
    asio::co_spawn(
        io,
        [&store, &answers, &failures, i]() -> agent_async::Task<void> {
          dag_runs::AppendDagNodeEventRequest request;
          request.event_id = fmt::format("w{}", i);
          request.run_id = "run";
          request.node_name = "node";
          request.kind = dag_runs::NodeEventKind::Dispatched;
          request.attempt = 1;
          auto appended = co_await store.append_dag_node_event(std::move(request));
          // Failures are counted as completions as well; their text is collected and reported at
          // the end.
          ++answers[i];
          if (!appended) {
            failures.push_back(appended.error().diagnostic());
          }
        },
        agent_async::LogCompletion{"held write lock test"});
  };
  const auto answered = [&answers] { return std::accumulate(answers.begin(), answers.end(), 0); };
  // Runs the loop until `done` holds, for at most ten seconds.
  const auto run_until = [&io](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each step runs at most one handler and waits at most 100 ms, so done is checked again at
    // least every 100 ms until the ten-second deadline passes.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return done();
  };

  for (std::size_t i = 0; i < kFirst; ++i) {
    append(i);
  }
  std::optional<int> answered_when_the_handler_ran;
  // This handler is posted after the five writes were started. It can run only if the loop was not
  // stuck inside a write waiting for the lock, and at that point no write has been answered yet.
  asio::post(io, [&] { answered_when_the_handler_ran = answered(); });
  ASSERT_TRUE(run_until([&] { return answered_when_the_handler_ran.has_value(); }));
  EXPECT_EQ(*answered_when_the_handler_ran, 0) << "the loop waited for the lock";
  for (std::size_t i = kFirst; i < kFirst + kLater; ++i) {
    append(i);
  }
  // poll starts the three later coroutines without waiting for any of them.
  io.poll();
  // A sleep beyond the baseline shows that a store connection is waiting for the lock under its
  // busy time-out, rather than failing at once with a busy error.
  EXPECT_TRUE(watch.wait_beyond(slept, std::chrono::seconds(10))) << "no connection of the store waits for the lock";
  // Still held, so no write has completed yet.
  EXPECT_EQ(answered(), 0);

  ASSERT_TRUE(holder.execute_script("COMMIT").has_value());
  // After COMMIT releases the lock, the loop runs until all eight writes have been answered.
  EXPECT_TRUE(run_until([&] { return answered() == static_cast<int>(kFirst + kLater); }));
  EXPECT_EQ(answers, std::vector<int>(kFirst + kLater, 1));
  // The message after << is built only when the check fails, so front() is called only when
  // failures is not empty.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Ordering by rowid gives the order of insertion, which here is the order of the commits.
  auto statement = holder.prepare("SELECT event_id FROM dag_node_events ORDER BY rowid");
  ASSERT_TRUE(statement.has_value());
  std::vector<std::string> committed;
  while (statement->step().value_or(false)) {
    committed.push_back(statement->text("event_id").value_or("?"));
  }
  // The holder's row comes first, then w0 to w7 in the order they were submitted: the five early
  // writes and the three late ones are queued together in one line.
  EXPECT_EQ(committed, (std::vector<std::string>{"held", "w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}));
}

}  // namespace
}  // namespace agent_storage::sqlite
