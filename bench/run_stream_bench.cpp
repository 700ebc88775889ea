// Streamed workflow runs through the runtime, end to end over its Unix socket: a client (a plain
// blocking stand-in on the frame codec) sends "workflow.run_stream" and reads the response, the
// opening, every chunk and the close; a stand-in extension serves every worker with an at-once
// answer from a thread of its own; the server core runs its accept loop and connections on one
// io_context thread. Everything lives in this process.
//
// The run: 2000 independent no-op workers under "max_parallel" 100, which makes 4002 events
// ("dag_started", "node_started" and "node_completed" per node, "dag_completed"). Counted: the
// chunks delivered to the client per second ("chunks_per_s"), from the request until the close
// has been read. Beside it, the same run through "workflow.run", whose events are dropped: the
// difference is what streaming them costs ("per_node" in both).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "support/registration.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_declarations.hpp"

namespace run_stream_bench {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::ScriptedReply;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;
using agent_runtime::test_support::WorkflowServers;

namespace support = agent_runtime::test_support;

constexpr std::size_t kNodes = 2000;

ScriptedReply noop(const agent_proto::RequestMsg&) {
  Json output = Json::object();
  output["v"] = 1;
  return ScriptedReply::result(std::move(output));
}

Json declared_workers() {
  Json list = Json::array();
  for (std::size_t i = 0; i < kNodes; ++i) list.push_back(support::worker_json("w" + std::to_string(i)));
  return list;
}

Json run_params(const Json& declared) {
  Json names = Json::array();
  for (const Json& worker : declared) names.push_back(worker.at("name"));
  Json params = Json::object();
  params["workers"] = std::move(names);
  params["options"] = Json{{"max_parallel", 100}};
  return params;
}

// Sends the streamed run and reads until its close; the number of chunks read, or none when the
// stream broke off or did not complete.
std::optional<std::size_t> stream_once(StandInExtension& client, const Json& params) {
  client.request("workflow.run_stream", params);
  std::size_t chunks = 0;
  while (auto envelope = client.receive()) {
    if (envelope->type == "stream_chunk") {
      ++chunks;
    } else if (envelope->type == "stream_close") {
      if (envelope->payload.value("status", "") != "completed") return std::nullopt;
      return chunks;
    }
  }
  return std::nullopt;
}

void run_over_socket(benchmark::State& state, bool streamed) {
  WorkflowServers servers;
  SocketRuntime runtime(servers.build());
  const Json declared = declared_workers();
  ScriptedStandIn extension(runtime.socket_path(), "ext", support::capabilities_json(declared), noop);
  extension.stop_recording();
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) {
    state.SkipWithError("the client was not registered");
    return;
  }
  Json params = run_params(declared);
  std::size_t chunks = 0;
  for (auto _ : state) {
    if (streamed) {
      params["stream_id"] = "bench";
      const auto read = stream_once(client, params);
      if (!read) {
        state.SkipWithError("the stream did not complete");
        return;
      }
      chunks += *read;
    } else {
      const auto response = client.call("workflow.run", params);
      if (!response || !response->result || response->result->value("status", "") != "completed") {
        state.SkipWithError("the run did not complete");
        return;
      }
    }
  }
  if (streamed) {
    state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  }
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(kNodes),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_StreamedRun(benchmark::State& state) { run_over_socket(state, true); }
void BM_UnstreamedRun(benchmark::State& state) { run_over_socket(state, false); }

QUELMO_BENCHMARK(BM_StreamedRun)->UseRealTime()->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_UnstreamedRun)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace run_stream_bench
