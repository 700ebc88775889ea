// The storage contract suites on PostgreSQL: each case gets a throw-away schema of its own in
// the test server's database, migrated, and dropped with everything in it afterwards.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_storage/ephemeral.hpp"
#include "contract/suites.hpp"
#include "postgres/driver.hpp"
#include "postgres/pg_test_server.hpp"
#include "sql/driver_database.hpp"

namespace agent_storage::contract {
namespace {

// PostgreSQL's trigger runs a function of the same name; `condition` stands before EXECUTE.
std::string postgres_refusal(std::string_view name, std::string_view when, std::string_view condition) {
  return fmt::format(
      "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
      "CREATE TRIGGER {0} {1} FOR EACH ROW {2} EXECUTE FUNCTION {0}()",
      name, when, condition);
}

agent_async::Task<std::expected<MadeStore, StorageError>> make_postgres(
    std::shared_ptr<agent_async::BlockingPool> blocking) {
  const std::string url = postgres::test_server_url().value_or("");
  auto opened = co_await ephemeral_open(url, std::move(blocking));
  if (!opened) {
    co_return std::unexpected(std::move(opened).error());
  }
  const std::string schema_url = attach_pg_search_path(url, opened->cleanup.schema().value_or("public"));
  sql::DriverDatabase<postgres::Driver>::Open open = [schema_url] { return postgres::Connection::open(schema_url); };
  auto direct = std::make_shared<sql::DriverDatabase<postgres::Driver>>(std::move(open), postgres_refusal);
  auto cleanup = std::make_shared<EphemeralCleanup>(std::move(opened->cleanup));
  std::function<void()> remove = [cleanup] {
    auto dropped = run_task(std::move(*cleanup).cleanup());
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(dropped->has_value()) << dropped->error().diagnostic();
  };
  co_return MadeStore{std::shared_ptr<Storage>(std::move(opened->store)), std::move(direct), std::move(remove)};
}

std::optional<std::string> postgres_unavailable() {
  if (!postgres::test_server_url()) {
    return std::string(postgres::kNoTestServer);
  }
  return std::nullopt;
}

StoreFactory postgres_factory() { return StoreFactory{"Postgres", postgres_unavailable, make_postgres}; }

INSTANTIATE_TEST_SUITE_P(Postgres, MigrationContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, OrgContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, ApiKeyContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, LlmEndpointContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, SessionContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, BudgetContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, PermissionContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, AuditLogContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, ConversationTurnContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, ConversationContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, DagRunContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, DynamicWebhookContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, EventBusEventContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, DagScheduleContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, ApprovalContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, StatementFailureContractTest, testing::Values(postgres_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Postgres, PruneContractTest, testing::Values(postgres_factory()), factory_name);

}  // namespace
}  // namespace agent_storage::contract
