#pragma once

// Registration of a benchmark program's own benchmarks. The benchmark sources are compiled
// several to a unit, so that the headers they share are parsed and their templates instantiated
// and compiled once, and every program of a batch links the same object. Each program still runs
// only the benchmarks of its own source file, the one named like the program (router_bench.cpp
// for router_bench): QUELMO_BENCHMARK and QUELMO_BENCHMARK_CAPTURE take the place of Google
// Benchmark's BENCHMARK and BENCHMARK_CAPTURE and register the benchmark only in that program.
// The others are built, configured and left unregistered, so that the calls chained after the
// macro (->Arg, ->Unit ...) act alike everywhere. Anything else a source does when the program
// starts (a namespace-scope initializer) is guarded with `own_source(__FILE__)`.

#include <memory>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace quelmo_bench {

// The program's name, defined by the program's own unit (program_name.cpp). A constant, so that
// it is set before any registration runs.
extern const char kProgramName[];

// True when `source` (a __FILE__) is the program's own source file: <directory>/<program>.cpp.
inline bool own_source(std::string_view source) {
  const std::string_view own = kProgramName;
  if (!source.ends_with(".cpp")) return false;
  source.remove_suffix(4);
  if (!source.ends_with(own)) return false;
  source.remove_suffix(own.size());
  return source.empty() || source.back() == '/';
}

// Registers `benchmark` when `source` is the program's own source file; otherwise keeps it
// unregistered until the program exits. Returns it for the chained settings.
inline benchmark::internal::Benchmark* register_own(std::string_view source,
                                                    benchmark::internal::Benchmark* benchmark) {
  if (own_source(source)) return benchmark::internal::RegisterBenchmarkInternal(benchmark);
  static std::vector<std::unique_ptr<benchmark::internal::Benchmark>> unregistered;
  unregistered.emplace_back(benchmark);
  return benchmark;
}

}  // namespace quelmo_bench

#define QUELMO_BENCHMARK(...)                                                            \
  BENCHMARK_PRIVATE_DECLARE(_benchmark_) = ::quelmo_bench::register_own(                 \
      __FILE__, new ::benchmark::internal::FunctionBenchmark(#__VA_ARGS__, __VA_ARGS__))

#define QUELMO_BENCHMARK_CAPTURE(func, test_case_name, ...)                 \
  BENCHMARK_PRIVATE_DECLARE(func) = ::quelmo_bench::register_own(           \
      __FILE__, new ::benchmark::internal::FunctionBenchmark(               \
                    #func "/" #test_case_name,                              \
                    [](::benchmark::State& st) { func(st, __VA_ARGS__); }))
