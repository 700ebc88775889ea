// A streamed workflow run of 100 000 events from a stand-in runtime over its Unix socket, read by
// the client: events per second through `next_event` alone, and through the whole `run` command
// (each event's progress line written to /dev/null, then the result); and the peak heap of the
// command while the stream passes. The stand-in makes each frame just before it writes it, so the
// heap counted is the client's (plus one frame of the stand-in's at a time).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_cli/run_command.hpp"
#include "agent_sdk/client/runtime_client.hpp"
#include "agent_sdk/client/workflow_event_stream.hpp"
#include "support/fake_runtime.hpp"
#include "support/heap_count.hpp"
#include "support/registration.hpp"
#include "support/run_stream_frames.hpp"

namespace run_command_bench {
namespace {

using agent_dag::execution::DagEvent;
using agent_proto::Envelope;
using agent_proto::Json;
using agent_sdk::test_support::FakeAction;
using agent_sdk::test_support::FakeRuntime;
namespace frames = agent_sdk::test_support;

constexpr std::size_t kEvents = 100000;

// Answers "workflow.run_stream", then streams kEvents node events (started and completed in
// turn, each naming a fan-out instance) and closes with a completed result.
FakeRuntime streaming_runtime() {
  return FakeRuntime(frames::acknowledging([](const Envelope& request) {
    const std::string id = frames::stream_id_in(request);
    agent_dag::execution::DagResult result;
    result.node_results = {{"a", Json(1)}};
    return std::vector{
        FakeAction::send(frames::stream_answer_to(request, "dag-bench")),
        FakeAction::generated(kEvents,
                              [id](std::size_t i) {
                                const std::string instance = "a#" + std::to_string(i / 2);
                                const DagEvent event =
                                    i % 2 == 0 ? DagEvent(DagEvent::NodeStarted{"a", instance, std::nullopt})
                                               : DagEvent(DagEvent::NodeCompleted{"a", instance, Json(1), std::nullopt});
                                return frames::frame_of(frames::event_chunk(id, i, event));
                              }),
        FakeAction::send(frames::result_close(id, result))};
  }));
}

// Runs `task` on this thread until it has finished.
void run_to_end(agent_async::Task<void> task) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        co_await std::move(task);
        done = true;
      },
      agent_async::LogCompletion{"bench run"});
  while (!done && io.run_one() > 0) {
  }
}

// The events of one streamed run read with next_event; how many arrived before the end.
agent_async::Task<void> read_events(std::string socket, std::size_t& events) {
  auto client = co_await agent_sdk::client::RuntimeClient::connect(socket);
  if (!client) co_return;
  std::vector<std::string> workers{"a"};
  auto stream = co_await std::move(*client).run_workflow_stream(std::move(workers), Json::object());
  if (!stream) co_return;
  while (true) {
    auto next = co_await stream->next_event();
    if (!next || !*next) break;
    ++events;
  }
  auto result = std::move(*stream).into_final();
  if (!result) events = 0;
}

void BM_NextEvent(benchmark::State& state) {
  FakeRuntime fake = streaming_runtime();
  for (auto _ : state) {
    std::size_t events = 0;
    run_to_end(read_events(fake.socket_path().string(), events));
    if (events != kEvents) state.SkipWithError("the stream did not arrive whole");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
QUELMO_BENCHMARK(BM_NextEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

agent_async::Task<void> run_command(std::string socket, std::FILE* progress, bool& printed) {
  std::vector<std::string> workers{"a"};
  auto text = co_await agent_cli::cmd_run(std::move(socket), std::move(workers), Json::object(), true, progress);
  printed = text.has_value();
}

// The whole command; with `memory`, the peak heap counted while it runs.
void run_command_over(benchmark::State& state, bool memory) {
  FakeRuntime fake = streaming_runtime();
  std::FILE* progress = std::fopen("/dev/null", "w");
  if (progress == nullptr) {
    state.SkipWithError("no /dev/null");
    return;
  }
  std::int64_t peak = 0;
  for (auto _ : state) {
    bool printed = false;
    const std::int64_t before = memory ? quelmo_bench::begin_heap_count() : 0;
    run_to_end(run_command(fake.socket_path().string(), progress, printed));
    if (memory) peak = std::max(peak, quelmo_bench::end_heap_count() - before);
    if (!printed) state.SkipWithError("the command failed");
  }
  std::fclose(progress);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  if (memory) state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_RunCommandWithProgressLines(benchmark::State& state) { run_command_over(state, false); }
QUELMO_BENCHMARK(BM_RunCommandWithProgressLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunCommandPeakHeap(benchmark::State& state) { run_command_over(state, true); }
QUELMO_BENCHMARK(BM_RunCommandPeakHeap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace run_command_bench
