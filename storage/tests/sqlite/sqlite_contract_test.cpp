// The storage contract suites on SQLite: each case gets a fresh migrated store on a database
// file of its own, in a directory removed with everything in it afterwards.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_proto/id/uuid_v4.hpp"
#include "contract/suites.hpp"
#include "sql/driver_database.hpp"
#include "sqlite/driver.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::contract {
namespace {

// SQLite's trigger: `condition` stands as the trigger's WHEN clause.
std::string sqlite_refusal(std::string_view name, std::string_view when, std::string_view condition) {
  // The statement is CREATE TRIGGER, then the name, the text in `when`, FOR EACH ROW, `condition`,
  // and a body that aborts with the message 'refused'.
  return fmt::format("CREATE TRIGGER {} {} FOR EACH ROW {} BEGIN SELECT RAISE(ABORT, 'refused'); END", name, when,
                     condition);
}

// Builds each contract case's store: a new directory, a store connected and migrated on a file in
// it, a direct handle on the same file, and the cleanup that removes the directory.
agent_async::Task<std::expected<MadeStore, StorageError>> make_sqlite(std::shared_ptr<agent_async::BlockingPool> blocking) {
  // The random hex suffix keeps each case in its own directory. If no id can be made, the suffix
  // falls back to "0".
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quelmo-sqlite-contract-" + agent_proto::id::new_uuid_v4_hex().value_or("0"));
  std::filesystem::create_directories(dir);
  // Errors are ignored, so the cleanup itself never fails.
  std::function<void()> remove = [dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  };
  const std::string file = (dir / "store.db").string();
  auto store = co_await sqlite::SqliteStorage::connect("sqlite:" + file, std::move(blocking));
  // No MadeStore is built on this path to carry the cleanup, so the directory is removed here
  // before the error is returned.
  if (!store) {
    remove();
    co_return std::unexpected(std::move(store).error());
  }
  auto migrated = co_await (*store)->migrate();
  // The same holds when migrate() fails: the directory is removed before the error is returned.
  if (!migrated) {
    remove();
    co_return std::unexpected(std::move(migrated).error());
  }
  // Each call to this function opens a new raw connection to the same file, using only the
  // filename and none of the store's URL options.
  sql::DriverDatabase<sqlite::Driver>::Open open = [file] {
    sqlite::OpenOptions options;
    options.filename = file;
    return sqlite::Connection::open(options);
  };
  // The suites get both the direct handle and the SQLite form of a refusal trigger, for statements
  // that must go around the store.
  auto direct = std::make_shared<sql::DriverDatabase<sqlite::Driver>>(std::move(open), sqlite_refusal);
  co_return MadeStore{std::shared_ptr<Storage>(std::move(*store)), std::move(direct), std::move(remove)};
}

// One factory, named "Sqlite", which hands make_sqlite to every suite.
StoreFactory sqlite_factory() { return StoreFactory{"Sqlite", {}, make_sqlite}; }

// Each contract suite below is run once with this one factory, and factory_name supplies the name
// of each instance.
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
INSTANTIATE_TEST_SUITE_P(Sqlite, StatementFailureContractTest, testing::Values(sqlite_factory()), factory_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, PruneContractTest, testing::Values(sqlite_factory()), factory_name);

}  // namespace
}  // namespace agent_storage::contract
