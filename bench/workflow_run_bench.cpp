// Workflow runs through the runtime, end to end over its Unix socket: a client (a plain blocking
// stand-in on the frame codec) sends requests, and a stand-in extension serves every worker with
// an at-once answer from a thread of its own; the server core runs its accept loop and
// connections on one io_context thread. Everything lives in this process.
//
// "worker.dispatch" round trip: one direct call of a no-op worker, waited for before the next:
// the request crosses the socket twice each way (client to runtime, runtime to extension and back,
// runtime to client). Counted: the time of one call (p50_us, p99_us). The floor beside it is
// BM_RoundTripPlainC of frame_stream_bench (one bare frame round trip).
//
// The same round trip and a one-node "workflow.run" of a worker whose input schema is 1 MiB of
// JSON text (BM_WorkerDispatchLargeSchema, BM_RunLargeSchema): what a call costs beyond the
// validation of its small input when the worker's schema is large.
//
// Runs: "workflow.run" of a chain of 1000 no-op workers (each binds the one before) and of a
// fan-out of one source to 500 workers (all bound to the source) under "max_parallel" 1, 10 and
// 100, reported per node ("per_node"); and the peak heap of one run above what was in use before
// it ("peak_heap_MiB"), counted by the program's own operator new: the runtime's share with the
// client's and the stand-in's, since all three live here (the stand-in keeps no record of the
// requests it answers; the client keeps every envelope it receives). The in-process figures beside
// them are BM_Chain/BM_ChainMemory of executor_bench.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "support/heap_count.hpp"
#include "support/latencies.hpp"
#include "support/registration.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/stand_in_workers.hpp"
#include "support/workflow_declarations.hpp"

namespace workflow_run_bench {
namespace {

using agent_proto::Json;
using quelmo_bench::noop;
using quelmo_bench::workers;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;
using agent_runtime::test_support::WorkflowServers;

namespace support = agent_runtime::test_support;

Json run_params(const Json& declared, std::uint32_t max_parallel) {
  Json params = Json::object();
  params["workers"] = quelmo_bench::worker_names(declared);
  params["options"] = Json{{"max_parallel", max_parallel}};
  return params;
}

bool completed(const std::optional<agent_proto::ResponseMsg>& response) {
  return response && response->result && response->result->value("status", "") == "completed";
}

// An object schema of about `bytes` bytes of JSON text: optional properties "p0", "p1", ...,
// each a bounded text with a description.
Json large_schema(std::size_t bytes) {
  const Json property = Json{{"type", "string"}, {"maxLength", 256}, {"description", std::string(64, 'd')}};
  const std::size_t per_property = property.dump().size() + 12;
  Json properties = Json::object();
  for (std::size_t i = 0; i * per_property < bytes; ++i) properties["p" + std::to_string(i)] = property;
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// One direct call of worker "big" (input schema of 1 MiB) with the input {"p0": "x"}, waited for
// before the next.
void BM_WorkerDispatchLargeSchema(benchmark::State& state) {
  WorkflowServers servers;
  SocketRuntime runtime(servers.build());
  const Json declared = Json::array({support::worker_json("big", Json{{"input_schema", large_schema(1 << 20)}})});
  ScriptedStandIn extension(runtime.socket_path(), "ext", support::capabilities_json(declared), noop);
  extension.stop_recording();
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) {
    state.SkipWithError("the client was not registered");
    return;
  }
  const Json params = Json{{"worker_name", "big"}, {"input", Json{{"p0", "x"}}}};
  quelmo_bench::Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto response = client.call("worker.dispatch", params);
    latencies.add(std::chrono::steady_clock::now() - start);
    if (!response || !response->result) state.SkipWithError("the call failed");
  }
  latencies.report(state);
}

// One "workflow.run" of the single worker "big" (input schema of 1 MiB) with the input
// {"p0": "x"}, waited for before the next.
void BM_RunLargeSchema(benchmark::State& state) {
  WorkflowServers servers;
  SocketRuntime runtime(servers.build());
  const Json declared = Json::array({support::worker_json("big", Json{{"input_schema", large_schema(1 << 20)}})});
  ScriptedStandIn extension(runtime.socket_path(), "ext", support::capabilities_json(declared), noop);
  extension.stop_recording();
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) {
    state.SkipWithError("the client was not registered");
    return;
  }
  const Json params = Json{{"workers", Json::array({"big"})}, {"input", Json{{"p0", "x"}}}};
  quelmo_bench::Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!completed(client.call("workflow.run", params))) state.SkipWithError("the run did not complete");
    latencies.add(std::chrono::steady_clock::now() - start);
  }
  latencies.report(state);
}

void BM_WorkerDispatchRoundTrip(benchmark::State& state) {
  WorkflowServers servers;
  SocketRuntime runtime(servers.build());
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            support::capabilities_json(Json::array({support::worker_json("noop")})), noop);
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) {
    state.SkipWithError("the client was not registered");
    return;
  }
  const Json params = Json{{"worker_name", "noop"}};
  quelmo_bench::Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto response = client.call("worker.dispatch", params);
    latencies.add(std::chrono::steady_clock::now() - start);
    if (!response || !response->result) state.SkipWithError("the call failed");
  }
  latencies.report(state);
}

// Whole runs of the graph of `declared`, timed per node; with `memory`, the peak heap instead.
void run_over_socket(benchmark::State& state, const Json& declared, bool memory) {
  WorkflowServers servers;
  SocketRuntime runtime(servers.build());
  ScriptedStandIn extension(runtime.socket_path(), "ext", support::capabilities_json(declared), noop);
  extension.stop_recording();
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) {
    state.SkipWithError("the client was not registered");
    return;
  }
  const Json params = run_params(declared, static_cast<std::uint32_t>(state.range(0)));
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t before = memory ? quelmo_bench::begin_heap_count() : 0;
    if (!completed(client.call("workflow.run", params))) state.SkipWithError("the run did not complete");
    if (memory) peak = std::max(peak, quelmo_bench::end_heap_count() - before);
  }
  if (memory) {
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    return;
  }
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(declared.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_Chain(benchmark::State& state) { run_over_socket(state, workers(1000, "previous"), false); }
void BM_ChainMemory(benchmark::State& state) { run_over_socket(state, workers(1000, "previous"), true); }
void BM_FanOut(benchmark::State& state) { run_over_socket(state, workers(501, "w0"), false); }
void BM_FanOutMemory(benchmark::State& state) { run_over_socket(state, workers(501, "w0"), true); }

QUELMO_BENCHMARK(BM_WorkerDispatchRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_WorkerDispatchLargeSchema)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_RunLargeSchema)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_ChainMemory)->Arg(100)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_Chain)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_FanOutMemory)->Arg(100)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace workflow_run_bench
