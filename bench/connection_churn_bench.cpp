// The memory of a runtime that serves many short client connections, each as a command-line
// command makes one: Register under a fresh id of the client's form ("agent-cli-client-" and 8
// hexadecimal digits), "runtime.status", close. kClients connections run at once; a cycle ends
// when the runtime has closed its side, which it does after the connection's clean-up. After
// 1 000, 10 000 and 100 000 cycles against one runtime, the runtime's memory is read once the
// last cycle's work has settled (kSettle). The runtime keeps two bounded records that these
// cycles fill: the telemetry ring (20 000 events, two per cycle: full from 10 000 cycles on) and
// the in-memory audit log (4 096 entries, one per cycle). The figure that tells a leak is the
// growth from 10 000 to 100 000 cycles ("growth_10k_100k", also per cycle), beside its floors,
// the memory after 1 000 and after 10 000 cycles from the same run.
//
// BM_ProgramMemoryAfterCycles: the optimised `quelmo start` as a child process, every store in
// memory. Its resident set ("rss_*") and its anonymous memory ("anon_*": its heaps and stacks,
// without the program's own pages) from /proc/<pid>/smaps_rollup. The child runs with the allocator as an
// operator has it (Arg 0), and with one malloc arena whose free memory at the top of the heap is
// given back at once (Arg 1: MALLOC_ARENA_MAX=1, MALLOC_TRIM_THRESHOLD_=0): glibc gives each
// thread that allocates its own arena and keeps freed blocks for reuse, so the resident set of
// a server of several threads also holds memory that is free; with one arena and trimming, the
// resident set follows the heap in use more closely. Neither setting hides a leak, which stays
// in use.
//
// BM_CoreHeapAfterCycles: the server core on a Unix socket in this process, its accept loop on
// an io_context of kServerThreads threads (support/socket_runtime.hpp), the default
// organisation set as `quelmo start` sets it. The heap in use counted by this program's operator
// new ("heap_*"), which allocator retention does not touch. No log subscriber is
// installed, so the core writes no log line.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/heap_count.hpp"
#include "support/quelmo_program.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"

namespace connection_churn_bench {
namespace {

using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;

constexpr int kClients = 8;
constexpr std::size_t kServerThreads = 4;
constexpr std::chrono::milliseconds kSettle{500};
// The cycle counts after which memory is read, in order.
constexpr std::uint64_t kFirstFloor = 1'000;
constexpr std::uint64_t kFloor = 10'000;
constexpr std::uint64_t kLast = 100'000;

// An id of the command-line client's form, distinct for every n below 2^32.
std::string client_id(std::uint64_t n) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(n * 2654435761U));
  return "agent-cli-client-" + std::string(digits);
}

// One command's connection; true when the runtime answered both messages and then closed.
bool status_cycle(const std::filesystem::path& socket_path, std::uint64_t n) {
  try {
    StandInExtension client(socket_path);
    if (!client.register_client(client_id(n))) return false;
    const auto status = client.call("runtime.status", agent_proto::Json::object());
    if (!status || !status->result || status->error) return false;
    client.shut_writing();
    return !client.receive().has_value();
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Cycles `from` up to `to` (exclusive) from kClients threads; the number that failed.
std::uint64_t run_cycles(const std::filesystem::path& socket_path, std::uint64_t from, std::uint64_t to) {
  std::atomic<std::uint64_t> next{from};
  std::atomic<std::uint64_t> failed{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (std::uint64_t n = next++; n < to; n = next++) {
          if (!status_cycle(socket_path, n)) ++failed;
        }
      });
    }
  }
  return failed.load();
}

// Memory figures of process `pid` in bytes, by the names of /proc/<pid>/smaps_rollup.
std::map<std::string, double> rollup(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::map<std::string, double> figures;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    double kib = 0;
    if (fields >> name >> kib && name.ends_with(':')) figures[name.substr(0, name.size() - 1)] = kib * 1024.0;
  }
  return figures;
}

std::filesystem::path temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-churn-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  return pattern;
}

// Runs the cycles up to each reading point, settles and calls `read(point)`; false after a
// failed cycle (the benchmark is then skipped with an error).
bool cycle_and_read(benchmark::State& state, const std::filesystem::path& socket_path,
                    const std::function<void(std::uint64_t)>& read) {
  std::uint64_t done = 0;
  for (const std::uint64_t point : {kFirstFloor, kFloor, kLast}) {
    if (const std::uint64_t failed = run_cycles(socket_path, done, point); failed > 0) {
      state.SkipWithError((std::to_string(failed) + " cycles failed").c_str());
      return false;
    }
    done = point;
    std::this_thread::sleep_for(kSettle);
    read(point);
  }
  return true;
}

void report(benchmark::State& state, const std::string& name, const std::map<std::uint64_t, double>& after) {
  using benchmark::Counter;
  const double growth = after.at(kLast) - after.at(kFloor);
  state.counters[name + "_1k"] = Counter(after.at(kFirstFloor), Counter::kDefaults, Counter::kIs1024);
  state.counters[name + "_10k"] = Counter(after.at(kFloor), Counter::kDefaults, Counter::kIs1024);
  state.counters[name + "_100k"] = Counter(after.at(kLast), Counter::kDefaults, Counter::kIs1024);
  state.counters[name + "_growth_10k_100k"] = Counter(growth, Counter::kDefaults, Counter::kIs1024);
  state.counters[name + "_per_cycle"] = growth / static_cast<double>(kLast - kFloor);
}

void BM_ProgramMemoryAfterCycles(benchmark::State& state) {
  const bool trimmed = state.range(0) != 0;
  std::vector<std::string> allocator_env;
  if (trimmed) allocator_env = {"MALLOC_ARENA_MAX=1", "MALLOC_TRIM_THRESHOLD_=0"};
  for (auto _ : state) {
    const auto dir = temporary_directory();
    std::map<std::uint64_t, double> rss;
    std::map<std::uint64_t, double> anonymous;
    bool served = false;
    {
      quelmo_bench::QuelmoProgram program(dir, allocator_env);
      served = cycle_and_read(state, program.socket_path(), [&](std::uint64_t point) {
        const auto figures = rollup(program.pid());
        rss[point] = figures.contains("Rss") ? figures.at("Rss") : 0.0;
        anonymous[point] = figures.contains("Anonymous") ? figures.at("Anonymous") : 0.0;
      });
      if (program.stop() != 0 && served) state.SkipWithError("the runtime did not stop with status 0");
    }
    std::filesystem::remove_all(dir);
    if (!served) break;
    report(state, "rss", rss);
    report(state, "anon", anonymous);
  }
  state.SetLabel(trimmed ? "MALLOC_ARENA_MAX=1 MALLOC_TRIM_THRESHOLD_=0" : "default allocator");
}
QUELMO_BENCHMARK(BM_ProgramMemoryAfterCycles)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CoreHeapAfterCycles(benchmark::State& state) {
  for (auto _ : state) {
    const std::int64_t start = quelmo_bench::begin_heap_count();
    std::map<std::uint64_t, double> heap;
    bool served = false;
    {
      agent_runtime::test_support::ServerBuilder builder;
      SocketRuntime runtime(builder.build().with_default_org_id("single-tenant"), kServerThreads);
      served = cycle_and_read(state, runtime.socket_path(), [&](std::uint64_t point) {
        heap[point] = static_cast<double>(quelmo_bench::heap_in_use() - start);
      });
    }
    static_cast<void>(quelmo_bench::end_heap_count());
    if (!served) break;
    report(state, "heap", heap);
  }
}
QUELMO_BENCHMARK(BM_CoreHeapAfterCycles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace connection_churn_bench
