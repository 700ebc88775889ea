// Speed of storage operations on a SQLite database file (WAL, synchronous NORMAL) and in
// PostgreSQL on a throw-away schema of the server named by QUELMO_TEST_PG_URL (skipped when it
// is unset; `scripts/with-postgres` starts one):
// - looking up API keys by their prefix, as every authenticated connection does, with 1 and 8
//   tasks at once among 1000 stored keys (items per second is look-ups per second);
// - one cheap read (`org_count`) on PostgreSQL with and without the pool's test of a connection
//   before it is handed out, which costs one more round trip to the server per operation;
// - migrating an empty database: a new file, or a new schema (every migration and the seeding
//   of the default organisation; opening the store is not timed);
// - appending audit rows with 1 and 8 tasks at once (items per second is appends per second);
// - appending conversation turns with 8 tasks at once, all to one room or spread over eight
//   (items per second is turns per second): the rows of one room are numbered one after the
//   other, so the writers of one room wait for each other.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_storage/ephemeral.hpp"
#include "agent_storage/open.hpp"
#include "postgres/connection.hpp"
#include "postgres/pg_storage.hpp"
#include "support/bench_store.hpp"
#include "support/finish_task.hpp"
#include "support/registration.hpp"

namespace storage_bench {
namespace {

using quelmo_bench::BenchStore;
using Where = quelmo_bench::StoreKind;

constexpr std::int64_t kFile = static_cast<std::int64_t>(Where::file);
constexpr std::int64_t kPostgres = static_cast<std::int64_t>(Where::postgres);

// Operations per iteration of the benchmarks with several tasks.
constexpr std::int64_t kOperationsPerRound = 64;

constexpr int kStoredKeys = 1000;

std::string key_prefix(std::int64_t n) { return fmt::format("qk_{:08d}", n % kStoredKeys); }

// `range(0)` tasks at once, each looking up the key of the next prefix; every look-up finds one
// key among `kStoredKeys`.
void FindApiKeysByPrefix(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  BenchStore bench(static_cast<Where>(state.range(1)), 8, "keys");
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  bool stored = true;
  bench.run([&]() -> agent_async::Task<void> {
    for (int n = 0; n < kStoredKeys && stored; ++n) {
      agent_storage::api_keys::CreateApiKeyRequest request{bench.org_id(), fmt::format("key {}", n),
                                                           agent_auth::scope::Scope::run, key_prefix(n),
                                                           "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"};
      auto created = co_await bench.store().create_api_key(std::move(request));
      stored = created.has_value();
    }
  });
  if (!stored) {
    state.SkipWithError("a key could not be stored");
    return;
  }
  std::int64_t offset = 0;
  const quelmo_bench::SpreadOperation look_up = [&](std::size_t, std::int64_t n) -> agent_async::Task<bool> {
    auto found = co_await bench.store().find_api_keys_by_prefix(key_prefix(offset + n));
    co_return found.has_value() && found->size() == 1;
  };
  std::int64_t failed = quelmo_bench::warm_up(tasks, look_up);
  for (auto _ : state) {
    failed += quelmo_bench::run_spread(tasks, kOperationsPerRound, look_up);
    offset += kOperationsPerRound;
  }
  if (failed > 0) {
    state.SkipWithError("a look-up failed or did not find its one key");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kOperationsPerRound);
}
QUELMO_BENCHMARK(FindApiKeysByPrefix)
    ->ArgNames({"tasks", "where"})
    ->ArgsProduct({{1, 8}, {kFile, kPostgres}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One `org_count` at a time on a PostgreSQL store whose pool tests each pooled connection before
// handing it out (`range(0)` 1) or does not (0).
void OneOperationWithTestBeforeUse(benchmark::State& state) {
  const bool tested = state.range(0) != 0;
  BenchStore bench(Where::postgres, 2, "tested");
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  agent_storage::sql::PoolSettings settings = agent_storage::postgres::pool_settings(8);
  settings.test_before_acquire = tested;
  const std::string url =
      agent_storage::attach_pg_search_path(quelmo_bench::postgres_url().value_or(""), bench.schema().value_or(""));
  auto pool = agent_storage::postgres::open_pool(url, settings);
  if (!pool) {
    state.SkipWithError(pool.error().message.c_str());
    return;
  }
  agent_storage::postgres::PgStorage store(std::move(*pool), bench.blocking());
  bool failed = false;
  bench.run([&]() -> agent_async::Task<void> {
    for (auto _ : state) {
      auto counted = co_await store.org_count();
      if (!counted) {
        failed = true;
        break;
      }
      benchmark::DoNotOptimize(counted);
    }
  });
  if (failed) {
    state.SkipWithError("an operation failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
QUELMO_BENCHMARK(OneOperationWithTestBeforeUse)
    ->ArgNames({"tested"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A store on an empty database, opened but not migrated, and what removes the database again.
class EmptyDatabase {
 public:
  EmptyDatabase(Where where, const std::shared_ptr<agent_async::BlockingPool>& blocking, int n) {
    std::string url;
    if (where == Where::file) {
      dir_ = std::filesystem::temp_directory_path() / fmt::format("quelmo-migrate-bench-{}-{}", ::getpid(), n);
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      url = "sqlite:" + (dir_ / "bench.db").string();
    } else {
      const auto base = quelmo_bench::postgres_url();
      auto schema = agent_storage::new_ephemeral_schema_name();
      if (!base || !schema) {
        error_ = "QUELMO_TEST_PG_URL is not set, or no schema name";
        return;
      }
      auto connection = agent_storage::postgres::Connection::open(*base);
      if (!connection) {
        error_ = connection.error().message;
        return;
      }
      if (auto created = connection->execute_script("CREATE SCHEMA " + *schema); !created) {
        error_ = created.error().message;
        return;
      }
      cleanup_.emplace(*base, *schema, blocking);
      url = agent_storage::attach_pg_search_path(*base, *schema);
    }
    auto opened = quelmo_bench::finish(agent_storage::open(url, blocking));
    if (!opened || !*opened) {
      error_ = opened ? opened->error().diagnostic() : "the store did not open in time";
      return;
    }
    store_ = std::move(**opened);
  }

  ~EmptyDatabase() {
    store_.reset();
    if (cleanup_) {
      auto dropped = quelmo_bench::finish(std::move(*cleanup_).cleanup());
      (void)dropped;
    }
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  EmptyDatabase(const EmptyDatabase&) = delete;
  EmptyDatabase& operator=(const EmptyDatabase&) = delete;

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] agent_storage::Storage& store() { return *store_; }

 private:
  std::filesystem::path dir_;
  std::optional<agent_storage::EphemeralCleanup> cleanup_;
  std::unique_ptr<agent_storage::Storage> store_;
  std::optional<std::string> error_;
};

// One `migrate` of an empty database per iteration; making and removing the database and
// opening the store are not timed.
void MigrateEmptyDatabase(benchmark::State& state) {
  const auto where = static_cast<Where>(state.range(0));
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto database = std::make_unique<EmptyDatabase>(where, blocking, n++);
    if (database->error()) {
      state.SkipWithError(database->error()->c_str());
      break;
    }
    state.ResumeTiming();
    auto migrated = quelmo_bench::finish(database->store().migrate());
    state.PauseTiming();
    const bool done = migrated && migrated->has_value();
    database.reset();
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError("a migration failed");
      break;
    }
  }
}
QUELMO_BENCHMARK(MigrateEmptyDatabase)
    ->ArgNames({"where"})
    ->Arg(kFile)
    ->Arg(kPostgres)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `range(0)` tasks at once, each appending the audit row of one request.
void AppendAuditLog(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  BenchStore bench(static_cast<Where>(state.range(1)), 8, "audit");
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  const quelmo_bench::SpreadOperation append = [&](std::size_t task, std::int64_t n) -> agent_async::Task<bool> {
    agent_storage::audit_log::AppendAuditLogRequest request{
        bench.org_id(), "key-1", fmt::format("ext-{}", task), "workflow.run", R"({"workers":["a","b"]})", "ok", n};
    auto appended = co_await bench.store().append_audit_log(std::move(request));
    co_return appended.has_value();
  };
  std::int64_t failed = quelmo_bench::warm_up(tasks, append);
  for (auto _ : state) {
    failed += quelmo_bench::run_spread(tasks, kOperationsPerRound, append);
  }
  if (failed > 0) {
    state.SkipWithError("an append failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kOperationsPerRound);
}
QUELMO_BENCHMARK(AppendAuditLog)
    ->ArgNames({"tasks", "where"})
    ->ArgsProduct({{1, 8}, {kFile, kPostgres}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 8 tasks at once, each appending the next turn to room `n % range(0)`.
void AppendConversationTurn(benchmark::State& state) {
  constexpr std::size_t kTasks = 8;
  const auto rooms = state.range(0);
  BenchStore bench(static_cast<Where>(state.range(1)), 8, "turns");
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  std::int64_t next_turn = 0;
  const quelmo_bench::SpreadOperation append = [&](std::size_t task, std::int64_t n) -> agent_async::Task<bool> {
    agent_storage::conversations::CreateConversationTurnRequest request;
    request.turn_id = fmt::format("turn-{}", next_turn++);
    request.tenant_id = "tenant";
    request.conversation_name = fmt::format("room-{}", n % rooms);
    request.sender = fmt::format("worker-{}", task);
    request.turn_type = "speak";
    request.text = "a turn of a few dozen bytes of text, as a worker says it";
    request.tokens_used = 120;
    request.cost_usd = 0.0004;
    auto appended = co_await bench.store().create_conversation_turn(std::move(request));
    co_return appended.has_value();
  };
  std::int64_t failed = quelmo_bench::warm_up(kTasks, append);
  for (auto _ : state) {
    failed += quelmo_bench::run_spread(kTasks, kOperationsPerRound, append);
  }
  if (failed > 0) {
    state.SkipWithError("an append failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kOperationsPerRound);
}
QUELMO_BENCHMARK(AppendConversationTurn)
    ->ArgNames({"rooms", "where"})
    ->ArgsProduct({{1, 8}, {kFile, kPostgres}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace storage_bench
