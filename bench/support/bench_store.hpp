#pragma once

// A migrated store on a fresh database for the storage benchmarks, removed again when dropped:
// a SQLite file (WAL, synchronous NORMAL) in a directory of its own, an in-memory SQLite
// database, or a throw-away schema of the PostgreSQL server named by QUELMO_TEST_PG_URL (the
// store reports why it is missing when the variable is unset; `scripts/with-postgres` starts
// such a server). Also the loop that keeps several tasks at once busy with store operations.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_storage/ephemeral.hpp"
#include "agent_storage/open.hpp"

namespace quelmo_bench {

enum class StoreKind : std::int64_t { file = 0, memory = 1, postgres = 2 };

// The test server's URL, or none when QUELMO_TEST_PG_URL is unset or empty.
inline std::optional<std::string> postgres_url() {
  const char* url = std::getenv("QUELMO_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    return std::nullopt;
  }
  return std::string(url);
}

class BenchStore {
 public:
  // A store of `kind` whose driver calls run on a blocking pool of `threads`. `name` keeps the
  // files of benchmarks that run at the same time apart.
  BenchStore(StoreKind kind, std::size_t threads, std::string_view name = "store")
      : blocking_(std::make_shared<agent_async::BlockingPool>(threads)) {
    if (kind == StoreKind::postgres) {
      open_postgres();
      return;
    }
    std::string url = "sqlite::memory:";
    if (kind == StoreKind::file) {
      dir_ = std::filesystem::temp_directory_path() /
             ("quelmo-storage-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      url = "sqlite:" + (dir_ / "bench.db").string();
    }
    run([&]() -> agent_async::Task<void> {
      auto opened = co_await agent_storage::open(url, blocking_);
      if (!opened) {
        error_ = opened.error().diagnostic();
        co_return;
      }
      store_ = std::shared_ptr<agent_storage::Storage>(std::move(*opened));
      auto migrated = co_await store_->migrate();
      if (!migrated) {
        error_ = migrated.error().diagnostic();
        co_return;
      }
      co_await read_default_org();
    });
  }

  ~BenchStore() {
    store_.reset();
    if (cleanup_) {
      run([&]() -> agent_async::Task<void> {
        auto dropped = co_await std::move(*cleanup_).cleanup();
        (void)dropped;
      });
    }
    blocking_.reset();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  // Runs `task` (a callable that makes a Task<void>) to completion on a private io_context.
  template <typename F>
  void run(F task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), agent_async::LogCompletion{"storage bench"});
    io.run();
  }

  // Why the store could not be had, when it could not.
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] agent_storage::Storage& store() { return *store_; }
  // The store as the runtime's components hold it.
  [[nodiscard]] const std::shared_ptr<agent_storage::Storage>& shared_store() const { return store_; }
  // The database file of a file store.
  [[nodiscard]] std::filesystem::path file() const { return dir_ / "bench.db"; }
  [[nodiscard]] const std::string& org_id() const { return org_id_; }
  [[nodiscard]] const std::shared_ptr<agent_async::BlockingPool>& blocking() const { return blocking_; }
  // The throw-away schema of a PostgreSQL store.
  [[nodiscard]] std::optional<std::string_view> schema() const {
    return cleanup_ ? cleanup_->schema() : std::nullopt;
  }

 private:
  void open_postgres() {
    const auto url = postgres_url();
    if (!url) {
      error_ = "QUELMO_TEST_PG_URL is not set";
      return;
    }
    run([&]() -> agent_async::Task<void> {
      auto opened = co_await agent_storage::ephemeral_open(*url, blocking_);
      if (!opened) {
        error_ = opened.error().diagnostic();
        co_return;
      }
      store_ = std::shared_ptr<agent_storage::Storage>(std::move(opened->store));
      cleanup_.emplace(std::move(opened->cleanup));
      co_await read_default_org();
    });
  }

  agent_async::Task<void> read_default_org() {
    auto org = co_await store_->default_org_id();
    if (!org) {
      error_ = org.error().diagnostic();
      co_return;
    }
    org_id_ = *org;
  }

  std::filesystem::path dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::shared_ptr<agent_storage::Storage> store_;
  std::optional<agent_storage::EphemeralCleanup> cleanup_;
  std::string org_id_;
  std::optional<std::string> error_;
};

// One operation of a task of `run_spread`: `(task, n)` for the task's index and the operation's
// number; answers whether it succeeded.
using SpreadOperation = std::function<agent_async::Task<bool>(std::size_t, std::int64_t)>;

// Runs `total` operations with `tasks` tasks at once on a fresh io_context: each task calls
// `operation(task, n)` for the next number n (0 .. total-1) until none is left, awaiting each.
// Returns the number of operations that did not succeed.
inline std::int64_t run_spread(std::size_t tasks, std::int64_t total, const SpreadOperation& operation) {
  boost::asio::io_context io;
  std::int64_t next = 0;
  std::int64_t failed = 0;
  for (std::size_t task = 0; task < tasks; ++task) {
    boost::asio::co_spawn(
        io,
        [&, task]() -> agent_async::Task<void> {
          while (next < total) {
            const std::int64_t n = next++;
            const bool done = co_await operation(task, n);
            failed += done ? 0 : 1;
          }
        },
        agent_async::LogCompletion{"storage bench task"});
  }
  io.run();
  return failed;
}

// Runs four rounds of `run_spread` (eight operations per task each) before a benchmark's timing
// starts, so that the store's pool has opened the connections the tasks use: opening a
// PostgreSQL connection costs more than many operations, and a benchmark makes a new store
// each time it runs. Returns the number of operations that did not succeed.
inline std::int64_t warm_up(std::size_t tasks, const SpreadOperation& operation) {
  std::int64_t failed = 0;
  for (int round = 0; round < 4; ++round) {
    failed += run_spread(tasks, static_cast<std::int64_t>(tasks) * 8, operation);
  }
  return failed;
}

}  // namespace quelmo_bench
