#pragma once

// Databases for store tests: each test gets a database of its own, opened through the public
// storage interface as the runtime opens it, and a direct connection beside the stores through
// which a test changes the database behind their back (drops or renames a table, writes a row
// the stores would not write). SQLite uses a file in a fresh temporary directory; PostgreSQL a
// throw-away schema in the database that QUELMO_TEST_PG_URL names (unavailable when unset).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/ephemeral.hpp"
#include "agent_storage/open.hpp"
#include "agent_storage/storage.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::test_support {

// One database for one test.
class TestDatabase {
 public:
  virtual ~TestDatabase() = default;
  // A new storage object on this database, with a connection pool of its own, as a new process
  // of the runtime would open it; migrated. Null, after recording a test failure, when it
  // cannot be opened.
  virtual std::shared_ptr<agent_storage::Storage> open_storage() = 0;
  // Runs `sql` on a direct connection of its own; a failure is a test failure.
  virtual void execute_directly(std::string_view sql) = 0;
  // The text form of the storage error of a failed statement: "QueryFailed: sqlite query
  // failed" or "QueryFailed: postgres query failed".
  [[nodiscard]] virtual std::string query_failed_text() const = 0;
};

// Opens `url` and migrates it; null after a test failure.
inline std::shared_ptr<agent_storage::Storage> open_migrated(std::string url,
                                                             std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto opened = run_task(agent_storage::open(std::move(url), std::move(blocking)));
  if (!opened) return nullptr;
  if (!opened->has_value()) {
    ADD_FAILURE() << opened->error().diagnostic();
    return nullptr;
  }
  std::shared_ptr<agent_storage::Storage> storage = std::move(**opened);
  auto migrated = run_task(storage->migrate());
  if (!migrated || !migrated->has_value()) {
    ADD_FAILURE() << "migrate failed: " << (migrated ? migrated->error().diagnostic() : "time-out");
    return nullptr;
  }
  return storage;
}

class SqliteTestDatabase final : public TestDatabase {
 public:
  explicit SqliteTestDatabase(std::shared_ptr<agent_async::BlockingPool> blocking) : blocking_(std::move(blocking)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-schedule-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
  }
  ~SqliteTestDatabase() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::shared_ptr<agent_storage::Storage> open_storage() override { return open_migrated("sqlite:" + file(), blocking_); }

  void execute_directly(std::string_view sql) override {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (opened == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      char* message = nullptr;
      if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message ? message : "unknown error");
      }
      sqlite3_free(message);
    } else {
      ADD_FAILURE() << "cannot open " << file() << ": " << sqlite3_errstr(opened);
    }
    sqlite3_close(db);
  }

  std::string query_failed_text() const override { return "QueryFailed: sqlite query failed"; }

 private:
  std::string file() const { return (dir_ / "store.db").string(); }

  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::filesystem::path dir_;
};

// The PostgreSQL database of the tests, or nothing when QUELMO_TEST_PG_URL is unset or empty.
inline std::optional<std::string> postgres_test_url() {
  const char* url = std::getenv("QUELMO_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

class PostgresTestDatabase final : public TestDatabase {
 public:
  explicit PostgresTestDatabase(std::shared_ptr<agent_async::BlockingPool> blocking)
      : blocking_(std::move(blocking)), base_url_(postgres_test_url().value_or("")) {
    auto made = run_task(agent_storage::ephemeral_open(base_url_, blocking_));
    if (!made) return;
    if (!made->has_value()) {
      ADD_FAILURE() << made->error().diagnostic();
      return;
    }
    first_ = std::move((*made)->store);
    cleanup_.emplace(std::move((*made)->cleanup));
    if (auto schema = cleanup_->schema()) url_ = agent_storage::attach_pg_search_path(base_url_, *schema);
  }
  ~PostgresTestDatabase() override {
    if (cleanup_) {
      auto cleaned = run_task(std::move(*cleanup_).cleanup());
      if (cleaned && !cleaned->has_value()) ADD_FAILURE() << cleaned->error().diagnostic();
    }
  }

  // The first call hands out the throw-away store itself; later calls open the same schema anew.
  std::shared_ptr<agent_storage::Storage> open_storage() override {
    if (first_) return std::exchange(first_, nullptr);
    return open_migrated(url_, blocking_);
  }

  void execute_directly(std::string_view sql) override {
    PGconn* connection = PQconnectdb(url_.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
      ADD_FAILURE() << "cannot connect: " << PQerrorMessage(connection);
    } else {
      PGresult* result = PQexec(connection, std::string(sql).c_str());
      const auto status = PQresultStatus(result);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(connection);
      }
      PQclear(result);
    }
    PQfinish(connection);
  }

  std::string query_failed_text() const override { return "QueryFailed: postgres query failed"; }

 private:
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::string base_url_;
  std::string url_;
  std::unique_ptr<agent_storage::Storage> first_;
  std::optional<agent_storage::EphemeralCleanup> cleanup_;
};

// A database backend as test parameters name it.
struct DatabaseKind {
  std::string name;  // CamelCase, part of the test names ("Sqlite", "Postgres")
  // Why the backend cannot run here, or nothing.
  std::function<std::optional<std::string>()> unavailable;
  std::function<std::unique_ptr<TestDatabase>(std::shared_ptr<agent_async::BlockingPool>)> make;
};

inline DatabaseKind sqlite_database() {
  return {"Sqlite", [] { return std::optional<std::string>(); },
          [](std::shared_ptr<agent_async::BlockingPool> blocking) -> std::unique_ptr<TestDatabase> {
            return std::make_unique<SqliteTestDatabase>(std::move(blocking));
          }};
}

inline DatabaseKind postgres_database() {
  return {"Postgres",
          [] {
            return postgres_test_url() ? std::optional<std::string>()
                                       : std::optional<std::string>("QUELMO_TEST_PG_URL is not set");
          },
          [](std::shared_ptr<agent_async::BlockingPool> blocking) -> std::unique_ptr<TestDatabase> {
            return std::make_unique<PostgresTestDatabase>(std::move(blocking));
          }};
}

}  // namespace agent_runtime::test_support
