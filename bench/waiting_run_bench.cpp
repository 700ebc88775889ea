// Runs that wait: K one-node "workflow.run" requests whose worker is served by a stand-in
// extension that reads every request and never answers, so that each run stays with its one
// dispatch in flight, the normal state of a run whose worker calls a model for seconds. The
// server core runs on a Unix socket in this process, its accept loop and connections on an
// io_context of T threads (support/socket_runtime.hpp). No log subscriber is installed, so the
// core writes no log line.
//
// BM_WaitingRuns/K/T: T is 4 (each run on a strand of its own) or 1 (the `quelmo` program's
// own setup: one thread, every run on it). First kWarmUpRuns runs start and are left waiting, so
// that what the server builds once (its tables, the connections' buffers at their working size)
// is in place; then K more start, and once the stand-in has read all their requests and the heap has settled, the
// figures are those of the K runs alone:
// - "heap_per_run": the heap in use beyond what was in use before they started, per run, as the
//   allocator counts it (mallinfo2: every block, coroutine frames included, with its allocator
//   header); the client and the stand-in keep nothing of what they send or read, so all of it
//   is the server's;
// - "new_heap_per_run": the part of it allocated through operator new (support/heap_count.hpp),
//   which leaves out the coroutine frames and operation states Asio allocates;
// - "allocs_per_run": the allocations made while they started, per run, transient ones included;
// - "idle_cpu_percent" and "idle_switches_per_s": the CPU time of this process, as a share of one
//   core, and its context switches per second over kIdleWindow while the runs wait and nothing
//   else happens (the client and the stand-in are blocked in a read then, so this is the
//   server's). A waiting run should cost nothing here.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "support/heap_count.hpp"
#include "support/registration.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_declarations.hpp"

namespace waiting_run_bench {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;
using agent_runtime::test_support::WorkflowServers;

namespace support = agent_runtime::test_support;

// Above the most runs that wait at once: the worker's calls are not queued behind its limit.
constexpr std::uint32_t kWorkerConcurrency = 1000000;
constexpr std::int64_t kWarmUpRuns = 100;
constexpr std::chrono::milliseconds kIdleWindow{1000};
constexpr std::chrono::milliseconds kSettleStep{100};
constexpr int kMostSettleSteps = 100;

// A stand-in extension that registers worker "w0" and then reads and drops every byte the
// runtime sends it, answering nothing. It counts the requests by their frames' length prefixes
// without decoding them, so that it allocates nothing while it reads.
class SilentWorker {
 public:
  explicit SilentWorker(const std::filesystem::path& socket_path) : extension_(socket_path) {
    Json payload = Json::object();
    payload["id"] = "ext";
    payload["version"] = "1.0";
    payload["capabilities"] = support::capabilities_json(Json::array({support::worker_json("w0", Json{{"concurrency", kWorkerConcurrency}})}));
    payload["permissions"] = Json::object();
    const std::string correlation_id = extension_.send_payload("register", agent_proto::json::dump(payload));
    const auto ack = extension_.receive_reply(correlation_id);
    if (!ack || ack->type != "register_ack") throw std::runtime_error("the stand-in was not registered");
    reader_ = std::thread([this] { drain(); });
  }
  ~SilentWorker() {
    ::shutdown(extension_.native_handle(), SHUT_RDWR);
    reader_.join();
  }
  SilentWorker(const SilentWorker&) = delete;
  SilentWorker& operator=(const SilentWorker&) = delete;

  // Waits until `count` frames have been read since registration (true), or about 10 s (false).
  bool wait_for_frames(std::int64_t count) const {
    for (int step = 0; step < 1000; ++step) {
      if (frames_.load() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  void drain() {
    char chunk[65536];
    // Bytes of the current frame still to skip, and how much of a length prefix has come.
    std::uint64_t skip = 0;
    std::uint32_t prefix = 0;
    int prefix_bytes = 0;
    for (;;) {
      const ssize_t got = ::recv(extension_.native_handle(), chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        if (skip > 0) {
          const auto taken = std::min<std::uint64_t>(skip, static_cast<std::uint64_t>(got - at));
          skip -= taken;
          at += static_cast<ssize_t>(taken);
          continue;
        }
        prefix = (prefix << 8) | static_cast<unsigned char>(chunk[at++]);
        if (++prefix_bytes == 4) {
          skip = prefix;
          prefix = 0;
          prefix_bytes = 0;
          ++frames_;
        }
      }
    }
  }

  StandInExtension extension_;
  std::atomic<std::int64_t> frames_{0};
  std::thread reader_;
};

void start_runs(StandInExtension& client, const Json& params, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) static_cast<void>(client.request("workflow.run", params));
}

// The bytes the allocator has handed out and not taken back, in every arena.
std::int64_t allocated_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

struct Heap {
  std::int64_t allocated = 0;
  std::int64_t counted = 0;
};

// The heap once it stops changing between two readings kSettleStep apart (or after
// kMostSettleSteps steps).
Heap settled_heap() {
  Heap last{allocated_bytes(), quelmo_bench::heap_in_use()};
  for (int step = 0; step < kMostSettleSteps; ++step) {
    std::this_thread::sleep_for(kSettleStep);
    const Heap now{allocated_bytes(), quelmo_bench::heap_in_use()};
    if (now.allocated == last.allocated && now.counted == last.counted) return now;
    last = now;
  }
  return last;
}

struct Usage {
  std::chrono::microseconds cpu{0};
  std::int64_t switches = 0;
};

Usage process_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& value) {
    return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
  };
  return Usage{micros(usage.ru_utime) + micros(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

void BM_WaitingRuns(benchmark::State& state) {
  const std::int64_t runs = state.range(0);
  const auto server_threads = static_cast<std::size_t>(state.range(1));
  Json params = Json::object();
  params["workers"] = Json::array({"w0"});
  params["input"] = Json::object();
  for (auto _ : state) {
    WorkflowServers servers;
    SocketRuntime runtime(servers.build(), server_threads);
    SilentWorker worker(runtime.socket_path());
    StandInExtension client(runtime.socket_path());
    if (!client.register_client("client")) {
      state.SkipWithError("the client was not registered");
      break;
    }
    start_runs(client, params, kWarmUpRuns);
    if (!worker.wait_for_frames(kWarmUpRuns)) {
      state.SkipWithError("the warm-up runs did not reach the worker");
      break;
    }
    static_cast<void>(quelmo_bench::begin_heap_count());
    const Heap before = settled_heap();
    const std::int64_t allocations_before = quelmo_bench::allocations_counted();
    start_runs(client, params, runs);
    if (!worker.wait_for_frames(kWarmUpRuns + runs)) {
      state.SkipWithError("the runs did not reach the worker");
      static_cast<void>(quelmo_bench::end_heap_count());
      break;
    }
    const Heap after = settled_heap();
    const std::int64_t allocations = quelmo_bench::allocations_counted() - allocations_before;
    static_cast<void>(quelmo_bench::end_heap_count());

    const Usage idle_start = process_usage();
    std::this_thread::sleep_for(kIdleWindow);
    const Usage idle_end = process_usage();

    const double count = static_cast<double>(runs);
    const double window_s = std::chrono::duration<double>(kIdleWindow).count();
    state.counters["heap_per_run"] =
        benchmark::Counter(static_cast<double>(after.allocated - before.allocated) / count,
                           benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    state.counters["new_heap_per_run"] =
        benchmark::Counter(static_cast<double>(after.counted - before.counted) / count, benchmark::Counter::kDefaults,
                           benchmark::Counter::kIs1024);
    state.counters["allocs_per_run"] = static_cast<double>(allocations) / count;
    state.counters["idle_cpu_percent"] =
        100.0 * std::chrono::duration<double>(idle_end.cpu - idle_start.cpu).count() / window_s;
    state.counters["idle_switches_per_s"] = static_cast<double>(idle_end.switches - idle_start.switches) / window_s;
  }
}
QUELMO_BENCHMARK(BM_WaitingRuns)
    ->Args({1000, 4})
    ->Args({10000, 4})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace waiting_run_bench
