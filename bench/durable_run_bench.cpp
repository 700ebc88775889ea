// Durable workflow runs through the runtime, end to end over its Unix socket, with the database
// on an SQLite file (WAL, synchronous NORMAL) in a temporary directory: a client (a plain
// blocking stand-in on the frame codec) sends requests and a stand-in extension serves every
// worker with an at-once answer; everything lives in this process.
//
// BM_ChainJournal: "workflow.run" of a chain of 200 no-op workers (each binds the one before),
// with durability off (Arg 0: no row, no journal) and on (Arg 1: the submission row written
// before the run and every node's dispatched and completed rows while it runs), time per node
// ("per_node"). The difference is what the durable path adds per node.
//
// BM_PrepareResume: preparing the resume of a run of a 1000-node chain of which 999 nodes
// completed (1998 node rows on the file, the last node dispatched and never settled): reading
// the run's row and its node rows, reading the stored submission, building the seed, preparing
// the graph of 1000 registered workers and seeding the executor. Nothing is run and nothing is
// written, so every iteration prepares the same stored run.

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/resume.hpp"
#include "agent_storage/open.hpp"
#include "support/finish_task.hpp"
#include "support/registration.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/stand_in_workers.hpp"
#include "support/workflow_declarations.hpp"

namespace durable_run_bench {
namespace {

using agent_proto::Json;
using quelmo_bench::noop;
using quelmo_bench::worker_names;
using quelmo_bench::workers;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;
using agent_runtime::test_support::WorkflowServers;

namespace support = agent_runtime::test_support;

using quelmo_bench::finish;

// A temporary directory holding the database file, removed with everything in it.
class DatabaseFile {
 public:
  DatabaseFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-durable-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }
  ~DatabaseFile() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  // A migrated store on the file; null when it cannot be opened.
  std::shared_ptr<agent_storage::Storage> open(std::shared_ptr<agent_async::BlockingPool> blocking) const {
    if (directory_.empty()) return nullptr;
    auto opened = finish(agent_storage::open("sqlite:" + (directory_ / "runs.db").string(), std::move(blocking)));
    if (!opened || !opened->has_value()) return nullptr;
    std::shared_ptr<agent_storage::Storage> storage = std::move(**opened);
    auto migrated = finish(storage->migrate());
    if (!migrated || !migrated->has_value()) return nullptr;
    return storage;
  }

 private:
  std::filesystem::path directory_;
};

agent_runtime::config::RuntimeConfig config_with_durability(bool enabled) {
  agent_runtime::config::RuntimeConfig config = support::ServerBuilder::base_config();
  config.durability.enabled = enabled;
  return config;
}

void BM_ChainJournal(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  WorkflowServers servers;
  DatabaseFile file;
  auto storage = file.open(servers.builder().blocking());
  if (!storage) {
    state.SkipWithError("the database file could not be opened");
    return;
  }
  SocketRuntime runtime(servers.build(config_with_durability(durable)).with_dag_durability_storage(storage));
  const Json declared = workers(200, "previous");
  ScriptedStandIn extension(runtime.socket_path(), "ext", support::capabilities_json(declared), noop);
  extension.stop_recording();
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) {
    state.SkipWithError("the client was not registered");
    return;
  }
  Json params = Json::object();
  params["workers"] = worker_names(declared);
  for (auto _ : state) {
    const auto response = client.call("workflow.run", params);
    if (!response || !response->result || response->result->value("status", "") != "completed") {
      state.SkipWithError("the run did not complete");
      break;
    }
  }
  state.SetLabel(durable ? "journal on SQLite file" : "no journal");
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(declared.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// Writes the run "resume-me" of `declared` with all nodes but the last completed and the last
// dispatched; false on any storage failure.
bool plant_interrupted_run(agent_storage::Storage& storage, const Json& declared) {
  Json submission = Json::object();
  submission["method"] = "workflow.run";
  submission["params"] = Json{{"workers", worker_names(declared)}};
  auto created = finish(
      storage.create_dag_run({"resume-me", "single-tenant", agent_proto::json::dump(submission), std::nullopt}));
  if (!created || !created->has_value()) return false;
  std::size_t event = 0;
  const auto append = [&](const std::string& node, agent_storage::dag_runs::NodeEventKind kind) {
    agent_storage::dag_runs::AppendDagNodeEventRequest request;
    request.event_id = "e" + std::to_string(event++);
    request.run_id = "resume-me";
    request.node_name = node;
    request.kind = kind;
    if (kind == agent_storage::dag_runs::NodeEventKind::Completed) request.output_blob = R"({"v":1})";
    auto appended = finish(storage.append_dag_node_event(std::move(request)));
    return appended && appended->has_value();
  };
  for (std::size_t i = 0; i + 1 < declared.size(); ++i) {
    const std::string node = declared[i].at("name").get<std::string>();
    if (!append(node, agent_storage::dag_runs::NodeEventKind::Dispatched) ||
        !append(node, agent_storage::dag_runs::NodeEventKind::Completed)) {
      return false;
    }
  }
  return append(declared.back().at("name").get<std::string>(), agent_storage::dag_runs::NodeEventKind::Dispatched);
}

void BM_PrepareResume(benchmark::State& state) {
  WorkflowServers servers;
  DatabaseFile file;
  auto storage = file.open(servers.builder().blocking());
  const Json declared = workers(1000, "previous");
  if (!storage || !plant_interrupted_run(*storage, declared)) {
    state.SkipWithError("the interrupted run could not be stored");
    return;
  }
  SocketRuntime runtime(servers.build(config_with_durability(true)).with_dag_durability_storage(storage));
  ScriptedStandIn extension(runtime.socket_path(), "ext", support::capabilities_json(declared), noop);
  const Json params = Json{{"run_id", "resume-me"}};
  for (auto _ : state) {
    auto prepared = runtime.run(agent_runtime::workflow::prepare_resume(runtime.shared_server(), params, std::nullopt));
    if (!prepared || !prepared->has_value() ||
        !std::holds_alternative<agent_runtime::workflow::PreparedResume>(**prepared)) {
      state.SkipWithError("the resume could not be prepared");
      break;
    }
  }
  state.SetLabel("1000 nodes, 999 done");
}

QUELMO_BENCHMARK(BM_ChainJournal)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_PrepareResume)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace durable_run_bench
