// The throw-away schema of the start-up gate on PostgreSQL: made, migrated, used and dropped;
// nothing made for a server that cannot be reached; nothing left behind by an open that fails
// after its schema was made, nor by the gate, whatever its outcome.

#include "agent_storage/ephemeral.hpp"

#include <string>

#include <gtest/gtest.h>

#include "agent_storage/storage_contract/startup_gate.hpp"
#include "postgres/pg_schema_fixture.hpp"
#include "postgres/pg_scratch_database.hpp"

namespace agent_storage::postgres {
namespace {

using contract::run_task;

class PgEphemeralTest : public PgSchemaTest {
 protected:
  // The number of throw-away schemas in the database of `url`.
  static std::int64_t throw_away_schemas(const std::string& url) {
    auto connection = Connection::open(url);
    EXPECT_TRUE(connection.has_value());
    auto result = connection->query(
        "SELECT COUNT(*) AS n FROM information_schema.schemata WHERE schema_name LIKE 'tmp\\_%'", {});
    EXPECT_TRUE(result.has_value());
    return result ? result->row(0).int64("n").value_or(-1) : -1;
  }

  static bool schema_exists(const std::string& url, const std::string& schema) {
    auto connection = Connection::open(url);
    EXPECT_TRUE(connection.has_value());
    auto result = connection->query(
        "SELECT COUNT(*) AS n FROM information_schema.schemata WHERE schema_name = $1", {schema});
    EXPECT_TRUE(result.has_value());
    return result && result->row(0).int64("n").value_or(0) == 1;
  }
};

TEST_F(PgEphemeralTest, ThrowAwaySchemaIsCreatedUsedAndDropped) {
  auto opened = run_task(ephemeral_open(base_url_, blocking_));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->has_value()) << opened->error().diagnostic();
  const auto schema = (*opened)->cleanup.schema();
  ASSERT_TRUE(schema.has_value());
  const std::string name(*schema);
  EXPECT_TRUE(schema_exists(base_url_, name));
  auto org = await((*opened)->store->default_org_id());
  EXPECT_TRUE(org.has_value()) << "the store is migrated in its own schema";
  auto tables = Connection::open(base_url_)->query(
      "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = $1 AND table_name = 'orgs'", {name});
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->row(0).int64("n").value_or(0), 1);
  auto cleaned = run_task(std::move((*opened)->cleanup).cleanup());
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_TRUE(cleaned->has_value()) << cleaned->error().diagnostic();
  EXPECT_FALSE(schema_exists(base_url_, name));
}

TEST_F(PgEphemeralTest, AnUnreachableServerCreatesNothing) {
  auto opened = run_task(ephemeral_open("postgres://127.0.0.1:1/nowhere?connect_timeout=2", blocking_));
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().code, StorageErrorCode::ConnectFailed);
  EXPECT_EQ(opened->error().message, "ephemeral_open: connect to base postgres url failed");
  EXPECT_TRUE(opened->error().details.empty());
  EXPECT_FALSE(opened->error().retryable);
}

TEST_F(PgEphemeralTest, AnUnreadableUrlKeepsItsPasswordOutOfTheError) {
  // A NUL escape is a valid URL but one libpq refuses, quoting the value it came in.
  for (const std::string url : {"postgres://quelmo:se%00cret@127.0.0.1/quelmo",
                                "postgres://quelmo@127.0.0.1/quelmo?password=se%00cret"}) {
    SCOPED_TRACE(url);
    auto opened = run_task(ephemeral_open(url, blocking_));
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->has_value());
    EXPECT_EQ(opened->error().code, StorageErrorCode::ConnectFailed);
    ASSERT_TRUE(opened->error().source.has_value());
    EXPECT_EQ(opened->error().source->text().find("cret"), std::string::npos) << opened->error().diagnostic();
  }
}

TEST_F(PgEphemeralTest, AnOpenThatCannotMigrateLeavesNoSchema) {
  // In a database whose sessions give up a lock wait after 100 ms, a migrator that meets the
  // migration lock held elsewhere fails after its schema was made.
  ScratchDatabase database(base_url_, "");
  ASSERT_TRUE(database.created());
  auto holder = Connection::open(database.url());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_script("ALTER DATABASE " + database.name() + " SET lock_timeout = '100ms'").has_value());
  ASSERT_TRUE(holder->execute("SELECT pg_advisory_lock($1)", {std::int64_t{0x7175656C6D6F}}).has_value());

  auto opened = run_task(ephemeral_open(database.url(), blocking_));
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().code, StorageErrorCode::MigrationFailed);
  EXPECT_EQ(opened->error().message, "quelmo-sql migrator failed");
  EXPECT_EQ(throw_away_schemas(database.url()), 0) << "the schema made for the store was dropped again";
}

TEST_F(PgEphemeralTest, TheGateLeavesNoSchemaWhetherItPassesOrFails) {
  ScratchDatabase database(base_url_, "");
  ASSERT_TRUE(database.created());
  auto ran = run_task(storage_contract::run_startup_gate(database.url(), blocking_));
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->has_value()) << ran->error().message;
  EXPECT_EQ(throw_away_schemas(database.url()), 0) << "after a gate that passed";

  // A gate whose throw-away store cannot be migrated fails at its open, and leaves nothing.
  auto holder = Connection::open(database.url());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_script("ALTER DATABASE " + database.name() + " SET lock_timeout = '100ms'").has_value());
  ASSERT_TRUE(holder->execute("SELECT pg_advisory_lock($1)", {std::int64_t{0x7175656C6D6F}}).has_value());
  auto failed = run_task(storage_contract::run_startup_gate(database.url(), blocking_));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  ASSERT_TRUE(failed->error().details.has_value());
  EXPECT_EQ(failed->error().details->at("stage"), "ephemeral_open");
  EXPECT_EQ(failed->error().details->at("backend"), "postgres");
  EXPECT_EQ(throw_away_schemas(database.url()), 0);
}

}  // namespace
}  // namespace agent_storage::postgres
