// The storage contract suites on SQLite: each case gets a fresh migrated in-memory store.

#include <gtest/gtest.h>

#include "contract/suites.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::contract {
namespace {

agent_async::Task<std::expected<MadeStore, StorageError>> make_sqlite(std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto store = co_await sqlite::SqliteStorage::connect("sqlite::memory:", std::move(blocking));
  if (!store) {
    co_return std::unexpected(std::move(store).error());
  }
  auto migrated = co_await (*store)->migrate();
  if (!migrated) {
    co_return std::unexpected(std::move(migrated).error());
  }
  co_return MadeStore{std::shared_ptr<Storage>(std::move(*store)), {}};
}

StoreFactory sqlite_factory() { return StoreFactory{"Sqlite", {}, make_sqlite}; }

INSTANTIATE_TEST_SUITE_P(Sqlite, MigrationContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, ConversationTurnContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, OrgContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, ApiKeyContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, LlmEndpointContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, SessionContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, BudgetContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, PermissionContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, AuditLogContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, ConversationContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, DagRunContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, DynamicWebhookContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, EventBusEventContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, DagScheduleContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, ApprovalContractTest, testing::Values(sqlite_factory()), factory_name);

}  // namespace
}  // namespace agent_storage::contract
