// `quelmo start` as an operator runs it, every store in memory, on a socket and approvals ledger
// in a temporary directory and the observability listener on a port the system chooses.
// BM_ExecToReady: from starting the program until its log says "Runtime ready".
// BM_SigtermToExit: from SIGTERM to a ready runtime until the process has exited (status 0).

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "support/quelmo_program.hpp"
#include "support/registration.hpp"

namespace start_command_bench {
namespace {

using Runtime = quelmo_bench::QuelmoProgram;

std::filesystem::path temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-start-cmd-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  return pattern;
}

void BM_ExecToReady(benchmark::State& state) {
  const auto dir = temporary_directory();
  for (auto _ : state) {
    Runtime runtime(dir);
    state.PauseTiming();
    if (runtime.stop() != 0) state.SkipWithError("the runtime did not stop with status 0");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
QUELMO_BENCHMARK(BM_ExecToReady)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SigtermToExit(benchmark::State& state) {
  const auto dir = temporary_directory();
  for (auto _ : state) {
    state.PauseTiming();
    Runtime runtime(dir);
    state.ResumeTiming();
    if (runtime.stop() != 0) state.SkipWithError("the runtime did not stop with status 0");
  }
  std::filesystem::remove_all(dir);
}
QUELMO_BENCHMARK(BM_SigtermToExit)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace start_command_bench
