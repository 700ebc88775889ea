// Speed of the durable-run journal on a SQLite file (WAL, synchronous NORMAL) and in PostgreSQL
// on a throw-away schema of the server named by QUELMO_TEST_PG_URL (skipped when it is unset;
// `scripts/with-postgres` starts one); "where" 0 is the file, 2 PostgreSQL: one journaled node
// (its dispatched and completed events appended and committed, one after the other), and append
// throughput with 1, 8 and 64 writers at once (on SQLite through the store's one connection,
// where writers that arrive together share a commit; on PostgreSQL through the pool). For
// reference, the same insert committed on its own through a bare connection on the calling
// thread: what the database costs per commit.
//
// Whole runs: a chain of 1000 no-op in-process workers run by the executor with the run's
// journal in the database, against the same chain without a journal, time per node ("per_node").
// The executor awaits each journal row, so a journalled node pays two commits one after the
// other; set beside `bare_commit`, the rest is what the journal and the store add per row. The
// same chain with its journal over a store that answers every write at once shows what the
// journal itself adds (encoding, event ids, the rows).
//
// The database cases also report this process's CPU time (every thread: the run's, the store's
// writer, the blocking pool; a PostgreSQL server's own work is not in it) and its context
// switches per node or per append ("cpu_us_per_item", "switches_per_item"), measured over the
// timed loop.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_runtime/durability/storage_journal.hpp"
#include "agent_storage/ephemeral.hpp"
#include "contract/forwarding_storage.hpp"
#include "postgres/connection.hpp"
#include "sqlite/connection.hpp"
#include "support/bench_store.hpp"
#include "support/noop_runs.hpp"
#include "support/registration.hpp"

namespace journal_bench {
namespace {

namespace asio = boost::asio;
using agent_storage::Storage;
using agent_storage::dag_runs::AppendDagNodeEventRequest;
using agent_storage::dag_runs::NodeEventKind;

// The CPU time of every thread of the process and its context switches so far.
struct ProcessUsage {
  double cpu_us = 0;
  double switches = 0;

  static ProcessUsage now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {micros(usage.ru_utime) + micros(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
  }

  // Sets the per-item counters of `state` from the usage since `this` was taken.
  void report(benchmark::State& state, double items) const {
    if (items <= 0) return;
    const ProcessUsage after = now();
    state.counters["cpu_us_per_item"] = (after.cpu_us - cpu_us) / items;
    state.counters["switches_per_item"] = (after.switches - switches) / items;
  }
};

using Where = quelmo_bench::StoreKind;
constexpr std::int64_t kFile = static_cast<std::int64_t>(Where::file);
constexpr std::int64_t kPostgres = static_cast<std::int64_t>(Where::postgres);

// A migrated store on a fresh database, with one run to journal into; the database goes with it.
class Journal {
 public:
  Journal(Where where, std::string_view name) : bench_(where, 4, fmt::format("journal-{}", name)) {
    if (!bench_.error()) {
      create_run("run");
    }
  }

  // Why the store could not be had, when it could not.
  [[nodiscard]] const std::optional<std::string>& error() const { return bench_.error(); }
  [[nodiscard]] std::shared_ptr<Storage> store() const { return bench_.shared_store(); }
  [[nodiscard]] quelmo_bench::BenchStore& bench() { return bench_; }

  // Creates the run row `run_id` and aborts the program when that fails.
  void create_run(std::string run_id) {
    run([this, &run_id]() -> agent_async::Task<void> {
      agent_storage::dag_runs::CreateDagRunRequest request{run_id, "tenant", R"({"target":"w"})", std::nullopt};
      auto created = co_await bench_.store().create_dag_run(std::move(request));
      if (!created) std::abort();
    });
  }

  // Runs `task` to its end on the journal's io_context.
  template <typename Make>
  void run(Make make) {
    io_.restart();
    asio::co_spawn(io_, make, agent_async::LogCompletion{"journal bench"});
    io_.run();
  }

  // Appends one event and aborts the program when the append fails.
  agent_async::Task<void> append(NodeEventKind kind) {
    AppendDagNodeEventRequest request;
    request.event_id = fmt::format("e{}", next_id_++);
    request.run_id = "run";
    request.node_name = "node";
    request.kind = kind;
    request.output_blob = R"({"text":"a node's output of a few dozen bytes"})";
    auto appended = co_await bench_.store().append_dag_node_event(std::move(request));
    if (!appended) std::abort();
  }

 private:
  quelmo_bench::BenchStore bench_;
  asio::io_context io_;
  std::uint64_t next_id_ = 0;
};

void journaled_node(benchmark::State& state) {
  Journal journal(static_cast<Where>(state.range(0)), "node");
  if (journal.error()) {
    state.SkipWithError(journal.error()->c_str());
    return;
  }
  const ProcessUsage usage = ProcessUsage::now();
  for (auto _ : state) {
    journal.run([&journal]() -> agent_async::Task<void> {
      co_await journal.append(NodeEventKind::Dispatched);
      co_await journal.append(NodeEventKind::Completed);
    });
  }
  usage.report(state, static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// Each iteration starts `writers` tasks at once, each appending `kPerWriter` events one after
// the other, and waits for all of them.
void append_throughput(benchmark::State& state) {
  constexpr int kPerWriter = 16;
  const auto writers = static_cast<int>(state.range(0));
  Journal journal(static_cast<Where>(state.range(1)), fmt::format("writers-{}", writers));
  if (journal.error()) {
    state.SkipWithError(journal.error()->c_str());
    return;
  }
  const ProcessUsage usage = ProcessUsage::now();
  for (auto _ : state) {
    journal.run([&journal, writers]() -> agent_async::Task<void> {
      auto executor = co_await asio::this_coro::executor;
      auto done = std::make_shared<int>(0);
      auto all_done = std::make_shared<agent_async::OneShot<>>();
      for (int w = 0; w < writers; ++w) {
        asio::co_spawn(
            executor,
            [&journal, done, all_done, writers]() -> agent_async::Task<void> {
              for (int i = 0; i < kPerWriter; ++i) {
                co_await journal.append(NodeEventKind::Completed);
              }
              if (++*done == writers) {
                all_done->fire();
              }
            },
            agent_async::LogCompletion{"journal bench writer"});
      }
      co_await all_done->wait();
    });
  }
  usage.report(state, static_cast<double>(state.iterations() * writers * kPerWriter));
  state.SetItemsProcessed(state.iterations() * writers * kPerWriter);
}

constexpr std::string_view kOutput = R"({"text":"a node's output of a few dozen bytes"})";
constexpr std::string_view kStamp = "2025-03-04T05:06:07.123456789+00:00";

// The journal's insert, committed on its own through a bare connection of the database's own
// driver on the benchmark's thread.
void bare_commit(benchmark::State& state) {
  const auto where = static_cast<Where>(state.range(0));
  Journal journal(where, "bare");
  if (journal.error()) {
    state.SkipWithError(journal.error()->c_str());
    return;
  }
  std::uint64_t next = 0;
  if (where == Where::postgres) {
    auto connection = agent_storage::postgres::Connection::open(
        agent_storage::attach_pg_search_path(*quelmo_bench::postgres_url(), *journal.bench().schema()));
    if (!connection) {
      state.SkipWithError("cannot connect to the journal's schema");
      return;
    }
    for (auto _ : state) {
      auto inserted = connection->execute(
          "INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, output_blob, created_at) "
          "VALUES ($1, 'run', 'node', 'completed', 1, $2, $3)",
          {fmt::format("bare-{}", next++), std::string(kOutput), std::string(kStamp)});
      if (!inserted) std::abort();
    }
    state.SetItemsProcessed(state.iterations());
    return;
  }
  agent_storage::sqlite::OpenOptions options;
  options.filename = journal.bench().file().string();
  auto connection = agent_storage::sqlite::Connection::open(options);
  if (!connection || !connection->execute_script("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;")) {
    state.SkipWithError("cannot open the journal file");
    return;
  }
  for (auto _ : state) {
    auto inserted = connection->execute(
        "INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, output_blob, created_at) "
        "VALUES (?, 'run', 'node', 'completed', 1, ?, ?)",
        {fmt::format("bare-{}", next++), std::string(kOutput), std::string(kStamp)});
    if (!inserted) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

// A store that takes every journal write at once without keeping it; nothing else is called.
class AnsweringStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  AnsweringStorage() : ForwardingStorage(nullptr) {}

  agent_storage::StorageResult<void> update_dag_run_status(std::string, agent_storage::dag_runs::DagRunStatus,
                                                           std::optional<bool>, agent_proto::time::Timestamp) override {
    co_return std::expected<void, agent_storage::StorageError>{};
  }
  agent_storage::StorageResult<agent_storage::dag_runs::DagNodeEventRecord> append_dag_node_event(
      AppendDagNodeEventRequest request) override {
    agent_storage::dag_runs::DagNodeEventRecord record;
    record.event_id = std::move(request.event_id);
    co_return record;
  }
};

// Where a chain's journal writes: nowhere (no journal), to a store that answers at once, or to
// the database.
enum class ChainJournal { none, answering_store, database };

// A chain of `state.range(0)` nodes, each run a durable run of its own when it has a journal.
void chain_run(benchmark::State& state, ChainJournal kind) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  const auto invoker = quelmo_bench::noop_invoker();
  std::optional<Journal> file;
  std::shared_ptr<Storage> store;
  if (kind == ChainJournal::database) {
    file.emplace(static_cast<Where>(state.range(1)), "chain");
    if (file->error()) {
      state.SkipWithError(file->error()->c_str());
      return;
    }
    store = file->store();
  } else if (kind == ChainJournal::answering_store) {
    store = std::make_shared<AnsweringStorage>();
  }
  std::uint64_t runs = 0;
  const ProcessUsage usage = ProcessUsage::now();
  for (auto _ : state) {
    state.PauseTiming();
    auto graph = quelmo_bench::chain(nodes);
    const std::string run_id = fmt::format("chain-{}", runs++);
    if (file) file->create_run(run_id);
    auto run_journal = agent_runtime::durability::journal_for_run(store, run_id, store != nullptr, 1 << 20);
    state.ResumeTiming();
    if (!quelmo_bench::run_once(std::move(graph), 1024, invoker, run_journal, run_id)) {
      state.SkipWithError("the run did not complete");
    }
  }
  if (file) usage.report(state, static_cast<double>(state.iterations() * nodes));
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate |
                                                                                benchmark::Counter::kInvert);
}

void chain_without_journal(benchmark::State& state) { chain_run(state, ChainJournal::none); }
void journalled_chain_without_store(benchmark::State& state) { chain_run(state, ChainJournal::answering_store); }
void journalled_chain(benchmark::State& state) { chain_run(state, ChainJournal::database); }

QUELMO_BENCHMARK(bare_commit)->ArgName("where")->Arg(kFile)->Arg(kPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(chain_without_journal)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
QUELMO_BENCHMARK(journalled_chain_without_store)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
QUELMO_BENCHMARK(journalled_chain)
    ->ArgNames({"nodes", "where"})
    ->ArgsProduct({{1000}, {kFile, kPostgres}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
QUELMO_BENCHMARK(journaled_node)->ArgName("where")->Arg(kFile)->Arg(kPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(append_throughput)
    ->ArgNames({"writers", "where"})
    ->ArgsProduct({{1, 8, 64}, {kFile, kPostgres}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace journal_bench
