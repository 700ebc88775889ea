#pragma once

// The contract suite's view of a backend: a named factory that makes a fresh, migrated store
// for each test, with direct access to its database, and removes what it made afterwards.
// Each backend instantiates the contract suites it must pass with its factory:
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, MigrationContractTest, testing::Values(sqlite_factory()),
//                            agent_storage::contract::factory_name);
//
// A factory whose backend is not available (PostgreSQL without a test server) reports why,
// and the suite skips its cases with that reason.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/storage.hpp"
#include "contract/direct_database.hpp"

namespace agent_storage::contract {

// A store made for one test, direct access to its database, and what removes it again.
struct MadeStore {
  std::shared_ptr<Storage> store;
  std::shared_ptr<DirectDatabase> direct;
  std::function<void()> remove;  // may be empty; runs once the store is gone
};

struct StoreFactory {
  std::string name;  // CamelCase, used in test names ("Sqlite", "Postgres")
  // When set, the backend is not available here and the suite skips with this reason.
  std::function<std::optional<std::string>()> unavailable;
  // Makes a fresh, migrated store that runs its driver calls on `blocking`; a failure is a test
  // failure. Runs inside a test's io_context.
  std::function<agent_async::Task<std::expected<MadeStore, StorageError>>(std::shared_ptr<agent_async::BlockingPool>)>
      make;
};

inline std::ostream& operator<<(std::ostream& out, const StoreFactory& factory) { return out << factory.name; }

// The test-name generator for INSTANTIATE_TEST_SUITE_P.
inline std::string factory_name(const testing::TestParamInfo<StoreFactory>& info) { return info.param.name; }

// The bound of every contract test's io_context run.
inline constexpr std::chrono::seconds kContractDeadline{60};

}  // namespace agent_storage::contract
