// Speed of extension process supervision: from asking for a launch to the `Started` event (the
// launch itself, the pidfd, the pipes and their forwarding tasks), and one supervision pass over
// a table of 50 running children (one non-blocking status check per child under the write lock).
// The children are the stand-in extension program of the runtime's tests, waiting for a signal.

#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_runtime/process/process_manager.hpp"
#include "support/registration.hpp"

namespace process_bench {
namespace {

namespace asio = boost::asio;
using agent_runtime::config::RestartBackoffJitter;
using agent_runtime::process::ProcessConfig;
using agent_runtime::process::ProcessEvent;
using agent_runtime::process::ProcessManager;

ProcessConfig waiting_child(std::string name) {
  return ProcessConfig::create(std::move(name), QUELMO_TEST_EXTENSION).with_args({"wait"});
}

// Runs `task` to its end on `io`.
template <class T>
T run(asio::io_context& io, agent_async::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&out, task = std::move(task)]() mutable -> agent_async::Task<void> { out.emplace(co_await std::move(task)); },
      agent_async::LogCompletion{"bench task"});
  while (!out) io.run_one();
  io.restart();
  return std::move(*out);
}

void run(asio::io_context& io, agent_async::Task<void> task) {
  bool done = false;
  asio::co_spawn(
      io, [&done, task = std::move(task)]() mutable -> agent_async::Task<void> {
        co_await std::move(task);
        done = true;
      },
      agent_async::LogCompletion{"bench task"});
  while (!done) io.run_one();
  io.restart();
}

void BM_SpawnToStarted(benchmark::State& state) {
  asio::io_context io;
  const ProcessManager manager = ProcessManager::new_full("/tmp/quelmo-bench.sock", 5000, RestartBackoffJitter::none,
                                                          5000, std::make_shared<agent_async::BlockingPool>(1));
  auto events = run(io, manager.take_event_receiver());
  for (auto _ : state) {
    auto spawned = run(io, manager.spawn(waiting_child("bench")));
    auto started = events->try_recv();
    if (!spawned || !started || !std::holds_alternative<ProcessEvent::Started>(started->value)) {
      state.SkipWithError("the launch failed");
      break;
    }
    state.PauseTiming();
    run(io, manager.stop("bench"));
    static_cast<void>(events->try_recv());
    state.ResumeTiming();
  }
  run(io, manager.stop_all());
}
QUELMO_BENCHMARK(BM_SpawnToStarted)->Unit(benchmark::kMicrosecond);

void BM_PassOverFiftyChildren(benchmark::State& state) {
  asio::io_context io;
  const ProcessManager manager = ProcessManager::new_full("/tmp/quelmo-bench.sock", 5000, RestartBackoffJitter::none,
                                                          5000, std::make_shared<agent_async::BlockingPool>(1));
  for (int i = 0; i < 50; ++i) {
    if (!run(io, manager.spawn(waiting_child("child-" + std::to_string(i))))) {
      state.SkipWithError("a launch failed");
      run(io, manager.stop_all());
      return;
    }
  }
  for (auto _ : state) run(io, manager.check_and_restart());
  run(io, manager.stop_all());
}
QUELMO_BENCHMARK(BM_PassOverFiftyChildren)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace process_bench
