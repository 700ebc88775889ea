// The router and the stream router on one io_context thread.
//
// Floor: the queue hops alone, without the router: a caller puts an envelope on a connection's
// queue and waits on a one-shot that the extension coroutine fires when it has taken the
// envelope; the same 1 and 64 callers. The in-process round trip minus this is the router's own
// cost per request (correlation id and envelope, pending table, deadline).
//
// Round trip: `Router::request` to one extension and back, with 1 and 64 callers in flight at
// once; in process (the extension is a coroutine draining the connection's outbox, decoding its
// frames and calling `handle_response`) and over a Unix socket pair (the connection's writer
// writes the outbox's frames, its reader hands the responses to the router, the extension reads
// and answers frames; the socket's own cost is in frame_stream_bench). An
// iteration starts every caller's request at once and waits for all of them. Counted: requests
// per second ("items"), and the median and 99th percentile of one request's time (p50_us,
// p99_us).
//
// Broadcast: `broadcast_event` to 100 subscribed extensions whose readers take each batch at
// once; and the same with one subscriber that never reads and whose outbox is full: the first
// broadcast gives it up as a slow consumer and later ones skip it, so nobody waits for it.
// Counted: broadcasts per second, p99_us.
//
// Stream dispatch: one chunk of about 200 bytes to a stream with 10 subscribers whose readers
// take each frame as it comes; a new stream, opened before its subscribers come, every 1000
// chunks (closed ones are evicted at once here, so memory stays flat). Counted: frames per
// second.
//
// Every task runs on the benchmark's own thread, so wall time is what is measured (UseRealTime):
// the process time would leave out the waits for a stalled queue.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_proto/codec/frame_stream.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/streams/stream_router.hpp"
#include "support/connection_tasks.hpp"
#include "support/registration.hpp"

namespace router_bench {
namespace {

namespace asio = boost::asio;
using agent_async::Task;
using agent_proto::Envelope;
using agent_proto::OutgoingEnvelope;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using agent_runtime::router::Router;
using agent_runtime::test_support::next_value;
using Clock = std::chrono::steady_clock;

constexpr const char* kHandle = "bench-extension";

// Request times of one benchmark run, in microseconds.
class Latencies {
 public:
  void add(Clock::duration elapsed) {
    samples_.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  // Sets the p50_us and p99_us counters.
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    const auto at = [this](double fraction) {
      const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples_.size()));
      return samples_[std::min(samples_.size() - 1, index)];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// A timer that fires every 250 ms until its io_context stops.
Task<void> tick_forever() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Runs `body` (which loops over the benchmark's state) on `io` and stops `io` when it ends.
void run_on(asio::io_context& io, Task<void> body) {
  asio::co_spawn(io, std::move(body), [&io](std::exception_ptr error) {
    if (error) std::abort();
    io.stop();
  });
  io.run();
  io.restart();
}

// One caller's call, by its number. The function outlives every call it makes, so the calls may
// use what it captured.
using Call = std::function<Task<void>(int)>;

// Starts `callers` calls at once and waits for all; adds each one's time to `latencies`.
Task<void> call_batch(const Call& call, int callers, Latencies& latencies) {
  const auto executor = co_await asio::this_coro::executor;
  auto all_done = std::make_shared<agent_async::OneShot<>>();
  auto remaining = std::make_shared<int>(callers);
  for (int i = 0; i < callers; ++i) {
    const auto started = Clock::now();
    asio::co_spawn(executor, call(i), [all_done, remaining, started, &latencies](std::exception_ptr error) {
      if (error) std::abort();
      latencies.add(Clock::now() - started);
      if (--*remaining == 0) all_done->fire();
    });
  }
  co_await all_done->wait();
}

// The round-trip benchmarks' loop: state.range(0) callers per iteration, each making `call`; a
// periodic 250 ms timer pending meanwhile when state.range(1) is not 0.
void measure_calls(benchmark::State& state, asio::io_context& io, const Call& call) {
  const auto callers = static_cast<int>(state.range(0));
  if (state.range(1) != 0) asio::co_spawn(io, tick_forever(), agent_async::LogCompletion{"ticker"});
  Latencies latencies;
  const auto body = [&]() -> Task<void> {
    for (auto _ : state) co_await call_batch(call, callers, latencies);
  };
  run_on(io, body());
  state.SetItemsProcessed(state.iterations() * callers);
  latencies.report(state);
}

// A request to the bench extension that must succeed.
Call request_call(const Router& router) {
  return [router](int caller) -> Task<void> {
    Json params{{"caller", caller}};
    auto result = co_await router.request(kHandle, "tool.call", std::move(params));
    if (!result) std::abort();
  };
}

// The capacity of the floor's queue, in envelopes.
constexpr std::size_t kHopQueueCapacity = 256;

// A connection's outbox of the default size.
agent_runtime::router::Outbox make_outbox(const std::string& handle) {
  return std::make_shared<agent_runtime::router::ConnectionOutbox>(
      handle, agent_runtime::router::ConnectionOutbox::default_byte_limit());
}

// The floor's extension: takes each envelope and fires the one-shot that came with it.
using Hop = std::pair<OutgoingEnvelope, std::shared_ptr<agent_async::OneShot<>>>;

Task<void> serve_hops(agent_async::QueueReceiver<Hop> queue) {
  for (;;) {
    auto hop = co_await next_value(queue);
    if (!hop) co_return;
    hop->second->fire();
  }
}

void BM_QueueHopsOnly(benchmark::State& state) {
  asio::io_context io;
  auto queue = agent_async::make_bounded_queue<Hop>(kHopQueueCapacity);
  if (!queue) std::abort();
  asio::co_spawn(io, serve_hops(std::move(queue->second)), agent_async::LogCompletion{"bench extension"});
  const agent_proto::RequestMsg request{"tool.call", Json::object(), std::nullopt};
  auto envelope = OutgoingEnvelope::make("runtime", agent_proto::Message(request));
  if (!envelope) std::abort();
  const Call hop = [sender = queue->first, sent = *envelope](int) -> Task<void> {
    auto answered = std::make_shared<agent_async::OneShot<>>();
    const bool queued = co_await sender.send(Hop(sent, answered));
    if (!queued) std::abort();
    co_await answered->wait();
  };
  measure_calls(state, io, hop);
}

// The in-process extension: answers each request with its params.
Task<void> serve_outbox(Router router, agent_runtime::router::Outbox outbox) {
  for (;;) {
    auto batch = co_await agent_runtime::test_support::next_envelopes(*outbox);
    if (!batch) co_return;
    for (const Envelope& envelope : *batch) {
      router.handle_response(envelope.correlation_id, ResponseMsg{envelope.payload["params"], std::nullopt});
    }
  }
}

void BM_RoundTripInProcess(benchmark::State& state) {
  asio::io_context io;
  Router router = Router::with_default_timeout(agent_runtime::registry::Registry(), 300000);
  auto outbox = make_outbox(kHandle);
  router.add_connection(kHandle, outbox);
  asio::co_spawn(io, serve_outbox(router, outbox), agent_async::LogCompletion{"bench extension"});
  measure_calls(state, io, request_call(router));
}

// The extension at the socket's other end: answers each request with its params.
Task<void> serve_socket(agent_proto::codec::UnixStream& socket) {
  for (;;) {
    auto request = co_await agent_proto::codec::read_envelope(socket);
    if (!request) co_return;
    const Envelope reply = Envelope::respond(
        *request, "client", agent_proto::Message(ResponseMsg{request->payload["params"], std::nullopt}));
    auto written = co_await agent_proto::codec::write_envelope(socket, reply);
    if (!written) co_return;
  }
}

void BM_RoundTripSocketPair(benchmark::State& state) {
  asio::io_context io;
  agent_proto::codec::UnixStream runtime_end(io);
  agent_proto::codec::UnixStream extension_end(io);
  asio::local::connect_pair(runtime_end, extension_end);
  Router router = Router::with_default_timeout(agent_runtime::registry::Registry(), 300000);
  auto outbox = make_outbox(kHandle);
  router.add_connection(kHandle, outbox);
  asio::co_spawn(io, agent_runtime::test_support::write_frames(runtime_end, outbox),
                 agent_async::LogCompletion{"writer"});
  asio::co_spawn(io, agent_runtime::test_support::read_responses(runtime_end, router),
                 agent_async::LogCompletion{"reader"});
  asio::co_spawn(io, serve_socket(extension_end), agent_async::LogCompletion{"socket extension"});
  measure_calls(state, io, request_call(router));
}

void round_trip_args(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"callers", "ticker"})
      ->ArgsProduct({{1, 64}, {0, 1}})
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

QUELMO_BENCHMARK(BM_QueueHopsOnly)->Apply(round_trip_args);
QUELMO_BENCHMARK(BM_RoundTripInProcess)->Apply(round_trip_args);
QUELMO_BENCHMARK(BM_RoundTripSocketPair)->Apply(round_trip_args);

// A reader that takes every value as it comes, until its queue ends.
template <class T>
Task<void> drain(agent_async::QueueReceiver<T> queue) {
  for (;;) {
    auto value = co_await next_value(queue);
    if (!value) co_return;
  }
}

// A subscriber's writer that takes every batch as it comes, until the outbox ends.
Task<void> drain_outbox(agent_runtime::router::Outbox outbox) {
  std::string frames;
  for (;;) {
    frames.clear();
    const bool taken = co_await outbox->take(frames);
    if (!taken) co_return;
  }
}

void BM_BroadcastTo100(benchmark::State& state) {
  const bool stalled = state.range(0) != 0;
  constexpr int kSubscribers = 100;
  asio::io_context io;
  agent_runtime::registry::Registry registry;
  agent_proto::Capabilities capabilities;
  capabilities.events_subscribe = {"agent.tick"};
  Router router = Router::with_default_timeout(registry, 300000);
  for (int i = 0; i < kSubscribers; ++i) {
    // Handles sort in subscriber order; the stalled one is first, so everyone waits behind it.
    const std::string handle = "subscriber-" + std::string(i < 10 ? "00" : "0") + std::to_string(i);
    if (!registry.register_with_handle(handle, handle, "1.0.0", capabilities, agent_proto::Permissions{}, std::nullopt,
                                       agent_auth::scope::Scope::admin)) {
      std::abort();
    }
    agent_runtime::router::Outbox outbox;
    if (stalled && i == 0) {
      // Room for nearly nothing, and nobody takes it: the first broadcast gives it up.
      outbox = std::make_shared<agent_runtime::router::ConnectionOutbox>(handle, 1);
      auto filler = OutgoingEnvelope::make("runtime", agent_proto::Message(agent_proto::EventMsg{}));
      if (!filler || !outbox->send(*filler)) std::abort();
    } else {
      outbox = make_outbox(handle);
      asio::co_spawn(io, drain_outbox(outbox), agent_async::LogCompletion{"subscriber"});
    }
    router.add_connection(handle, std::move(outbox));
  }
  const agent_proto::EventMsg event{agent_proto::EventCategory::agent, "tick", Json{{"n", 1}}};
  Latencies latencies;
  const auto body = [&]() -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    for (auto _ : state) {
      const auto started = Clock::now();
      router.broadcast_event(event);
      // The subscribers' writers take what was queued before the next broadcast.
      co_await asio::post(executor, asio::use_awaitable);
      latencies.add(Clock::now() - started);
    }
  };
  run_on(io, body());
  state.SetItemsProcessed(state.iterations());
  latencies.report(state);
}

QUELMO_BENCHMARK(BM_BroadcastTo100)->ArgName("stalled")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StreamDispatchTo10(benchmark::State& state) {
  constexpr int kSubscribers = 10;
  constexpr std::uint64_t kChunksPerStream = 1000;
  asio::io_context io;
  const agent_runtime::streams::StreamRouter streams(std::chrono::seconds(0), Clock::now);
  const Json data{{"delta", std::string(160, 'x')}, {"index", 0}};
  const auto body = [&]() -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::uint64_t seq = 0;
    std::string stream_id;
    for (auto _ : state) {
      if (seq % kChunksPerStream == 0) {
        if (!stream_id.empty()) {
          agent_runtime::streams::StreamFrame close =
              agent_proto::StreamCloseMsg{stream_id, agent_proto::StreamStatus::completed, std::nullopt, std::nullopt};
          co_await streams.dispatch(std::move(close), kHandle, std::nullopt);
        }
        stream_id = "stream-" + std::to_string(seq);
        // Opened before anyone subscribes: a stream nobody opened is dropped once the retention
        // (none here) has passed, with its subscribers.
        agent_runtime::streams::StreamFrame open =
            agent_proto::StreamOpenMsg{stream_id, agent_proto::StreamPurpose::dag_events, Json::object()};
        co_await streams.dispatch(std::move(open), kHandle, std::nullopt);
        for (int i = 0; i < kSubscribers; ++i) {
          auto receiver = co_await streams.subscribe(stream_id, "subscriber", std::nullopt);
          asio::co_spawn(executor, drain(std::move(receiver)), agent_async::LogCompletion{"frame reader"});
        }
      }
      agent_runtime::streams::StreamFrame chunk = agent_proto::StreamChunkMsg{stream_id, seq, data, true};
      co_await streams.dispatch(std::move(chunk), kHandle, std::nullopt);
      ++seq;
    }
  };
  run_on(io, body());
  state.SetItemsProcessed(state.iterations());
}

QUELMO_BENCHMARK(BM_StreamDispatchTo10)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace router_bench
