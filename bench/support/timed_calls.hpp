#pragma once

// Requests timed one at a time: a benchmark's loop over a client of the runtime's Unix socket (the
// runtime tests' blocking stand-in), each request waited for before the next, its time reported as
// p50_us and p99_us (Latencies).

#include <chrono>
#include <string_view>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "support/latencies.hpp"
#include "support/stand_in_extension.hpp"

namespace quelmo_bench {

// One request `method` with `params` per iteration of `state`. With `expect_result`, a Response
// without a result fails the benchmark; any Response counts otherwise.
inline void time_calls(benchmark::State& state, agent_runtime::test_support::StandInExtension& client,
                       std::string_view method, const agent_proto::Json& params, bool expect_result = true) {
  Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto response = client.call(method, params);
    latencies.add(std::chrono::steady_clock::now() - start);
    if (!response || (expect_result && !response->result)) state.SkipWithError("the call failed");
  }
  latencies.report(state);
}

}  // namespace quelmo_bench
