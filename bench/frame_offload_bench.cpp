// Where a connection's io thread should stop coding frames itself and hand them to its CPU pool.
// Beside each other: the time to decode a request frame (its text read as an envelope, then the
// envelope turned into its message, as a connection's read loop does), the time to encode the
// answer carrying the same value as its result (the frame written straight from the message, as
// a connection's outbox does), both against the size of the frame text, and the time of one
// round trip from an io thread to a pool thread and back (`BlockingPool::run` of nothing, from a
// coroutine on an io_context of concurrency hint 1, the program's own arrangement): its wall
// time is the latency a hand-off adds to the frame, its CPU time (the io thread's) what the
// hand-off costs the loop. The size at which decoding or encoding passes a round trip several
// times over is the threshold of agent_proto/codec/large_frame.hpp.
//
// Two kinds of value: "mixed", an event log (texts in several scripts, escapes, numbers,
// nesting), and "text", one long string (a document or an encoded file), the cheapest bytes to
// code. Counted: bytes of frame text per second.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"
#include "support/event_log.hpp"
#include "support/registration.hpp"

namespace frame_offload_bench {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::Json;

enum class Kind { mixed, text };

// A request frame's text as a client sends it, a worker.dispatch whose input fills the frame to
// about `target` bytes, and the envelope read back from it (laid out in memory as a received one).
struct Sample {
  std::string text;
  Envelope envelope;
};

const Sample& sample(Kind kind, std::size_t target) {
  static std::map<std::pair<Kind, std::size_t>, Sample> cache;
  auto found = cache.find({kind, target});
  if (found != cache.end()) return found->second;
  constexpr std::size_t kEnvelopeBytes = 200;
  const std::size_t fill = target > kEnvelopeBytes ? target - kEnvelopeBytes : 0;
  Json params = Json::object();
  params["worker_name"] = "researcher";
  params["input"] = kind == Kind::mixed ? agent_proto::bench_support::event_log(fill) : Json(std::string(fill, 'q'));
  Json payload = Json::object({{"method", "worker.dispatch"}, {"params", std::move(params)}, {"timeout_ms", 30000}});
  const Envelope generated{"request", "3f0c2a9e-5b7d-4e21-9a6f-0c8d1e2b3a4f", "2025-03-14T09:26:53.589Z", "client",
                           std::move(payload)};
  Sample& out = cache[{kind, target}];
  generated.write_json(out.text);
  auto read = Envelope::read_json(out.text);
  if (read) out.envelope = std::move(*read);
  return out;
}

void count_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

// The text read as an envelope, then turned into its message.
void BM_Decode(benchmark::State& state, Kind kind) {
  const Sample& s = sample(kind, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto envelope = agent_proto::codec::decode_frame_text(s.text);
    if (!envelope) {
      state.SkipWithError("decode failed");
      break;
    }
    auto message = envelope->to_message();
    if (!message) {
      state.SkipWithError("no message");
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  count_bytes(state, s.text.size());
}

// The answer carrying the request's parameters as its result, written as a frame straight from
// the message.
void BM_Encode(benchmark::State& state, Kind kind) {
  const Sample& s = sample(kind, static_cast<std::size_t>(state.range(0)));
  const agent_proto::OutgoingEnvelope answer{
      s.envelope.correlation_id, s.envelope.timestamp, "runtime",
      agent_proto::Message(agent_proto::ResponseMsg{s.envelope.payload.at("params"), std::nullopt})};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string frame;
    bytes = agent_proto::codec::append_frame(answer, frame);
    benchmark::DoNotOptimize(frame);
  }
  count_bytes(state, bytes);
}

agent_async::Task<void> round_trips(benchmark::State& state, agent_async::BlockingPool& pool) {
  for (auto _ : state) co_await pool.run([] {});
}

// One hand-off to a pool thread and back per iteration; both threads sleep between trips, as
// they do between frames.
void BM_PoolRoundTrip(benchmark::State& state) {
  agent_async::BlockingPool pool(1);
  asio::io_context io(1);
  asio::co_spawn(io, round_trips(state, pool), agent_async::LogCompletion{"pool round trips"});
  io.run();
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t kib : {1, 4, 16, 64, 128, 256, 512, 1024, 4096, 12288}) benchmark->Arg(kib * 1024);
  benchmark->Unit(benchmark::kMicrosecond);
}

QUELMO_BENCHMARK_CAPTURE(BM_Decode, mixed, Kind::mixed)->Apply(sizes);
QUELMO_BENCHMARK_CAPTURE(BM_Decode, text, Kind::text)->Apply(sizes);
QUELMO_BENCHMARK_CAPTURE(BM_Encode, mixed, Kind::mixed)->Apply(sizes);
QUELMO_BENCHMARK_CAPTURE(BM_Encode, text, Kind::text)->Apply(sizes);
QUELMO_BENCHMARK(BM_PoolRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace frame_offload_bench
