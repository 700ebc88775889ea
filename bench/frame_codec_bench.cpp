// Speed of the frame codec against plain JSON. One request envelope whose frame is about 1 KiB,
// and one of about 1 MiB, are encoded into a buffer and decoded from it (`encode_to_bytes`,
// then `decode_from_bytes`), against the same envelope text parsed into a JSON value and written
// back (`json::parse`, then `json::dump`). The ratio of the two times is the codec's overhead
// over JSON parsing and writing alone. Encoding and decoding are also measured apart. Counted:
// frames per second ("items") and bytes of frame text per second.
//
// The text of the runtime's answer to that request, its parameters as the result: written from
// the message's JSON value (the record turned into a value, then written), and written straight
// from the message as the connection's writer does (the same bytes).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"
#include "heap_kept.hpp"
#include "support/event_log.hpp"
#include "support/registration.hpp"

namespace frame_codec_bench {
namespace {

using agent_proto::Envelope;
using agent_proto::Json;
namespace codec = agent_proto::codec;
namespace json = agent_proto::json;

[[maybe_unused]] const bool kHeapKept =
    quelmo_bench::own_source(__FILE__) && quelmo_bench::keep_freed_memory_in_heap();

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// A request envelope as a client sends it, with generated parameters, and its JSON text.
struct Sample {
  Envelope envelope;
  std::string text;
};

// Built once per size. The envelope text is about `target` bytes: the parameters are generated
// to fill what the envelope's own fields leave. The envelope kept is the one read back from that
// text, so its JSON value lies in memory as a received one does; the generated value, built
// piece by piece among other allocations, is scattered, and writing it measured a third slower.
const Sample& sample(std::size_t target) {
  static std::map<std::size_t, Sample> cache;
  auto found = cache.find(target);
  if (found != cache.end()) return found->second;
  constexpr std::size_t kEnvelopeBytes = 200;
  Json params(Json::value_t::object);
  params["worker"] = "researcher";
  params["input"] = agent_proto::bench_support::event_log(target - kEnvelopeBytes);
  Json payload = Json::object({{"method", "worker.dispatch"}, {"params", std::move(params)}, {"timeout_ms", 30000}});
  const Envelope generated{"request", "3f0c2a9e-5b7d-4e21-9a6f-0c8d1e2b3a4f", "2025-03-14T09:26:53.589Z", "client",
                           std::move(payload)};
  Sample& out = cache[target];
  generated.write_json(out.text);
  auto read = Envelope::read_json(out.text);
  if (read) out.envelope = std::move(*read);
  return out;
}

void count(benchmark::State& state, const Sample& s) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.text.size()));
  state.counters["frame_bytes"] = static_cast<double>(s.text.size() + codec::kLengthPrefixBytes);
}

// One frame of `envelope` appended to `buffer`; false, with the benchmark marked skipped, when
// the codec refuses it.
bool encode(benchmark::State& state, const Envelope& envelope, std::string& buffer) {
  if (codec::encode_to_bytes(envelope, buffer)) return true;
  state.SkipWithError("encode failed");
  return false;
}

// The envelope of the frame at the front of `buffer`; nothing, with the benchmark marked skipped,
// when there is none.
std::optional<Envelope> decode(benchmark::State& state, std::string& buffer) {
  auto decoded = codec::decode_from_bytes(buffer);
  if (decoded && *decoded) return std::move(**decoded);
  state.SkipWithError("decode failed");
  return std::nullopt;
}

// The envelope text as a JSON value; nothing, with the benchmark marked skipped, when it does
// not parse.
std::optional<Json> parse(benchmark::State& state, const std::string& text) {
  auto value = json::parse(text);
  if (value) return std::move(*value);
  state.SkipWithError("parse failed");
  return std::nullopt;
}

// encode_to_bytes into an empty buffer, then decode_from_bytes of that frame.
void BM_EncodeDecodeFrame(benchmark::State& state, std::size_t target) {
  const Sample& s = sample(target);
  for (auto _ : state) {
    std::string buffer;
    if (!encode(state, s.envelope, buffer)) break;
    auto envelope = decode(state, buffer);
    if (!envelope) break;
    benchmark::DoNotOptimize(envelope);
  }
  count(state, s);
}

// The yardstick: the same envelope text parsed into a JSON value, then written back.
void BM_ParseWriteJson(benchmark::State& state, std::size_t target) {
  const Sample& s = sample(target);
  for (auto _ : state) {
    auto value = parse(state, s.text);
    if (!value) break;
    std::string text = json::dump(*value);
    benchmark::DoNotOptimize(text);
  }
  count(state, s);
}

void BM_EncodeFrame(benchmark::State& state, std::size_t target) {
  const Sample& s = sample(target);
  for (auto _ : state) {
    std::string buffer;
    if (!encode(state, s.envelope, buffer)) break;
    benchmark::DoNotOptimize(buffer);
  }
  count(state, s);
}

void BM_WriteJson(benchmark::State& state, std::size_t target) {
  const Sample& s = sample(target);
  const auto value = parse(state, s.text);
  if (!value) return;
  for (auto _ : state) {
    std::string text = json::dump(*value);
    benchmark::DoNotOptimize(text);
  }
  count(state, s);
}

// Each iteration decodes a fresh copy of the frame, since decoding takes the frame off the
// buffer; the copy is made outside the timed part. Pausing and resuming the timer costs a few
// microseconds of its own, so for 1 KiB frames this figure overstates the decode; the
// encode+decode pair has no such pause.
void BM_DecodeFrame(benchmark::State& state, std::size_t target) {
  const Sample& s = sample(target);
  std::string frame;
  if (!encode(state, s.envelope, frame)) return;
  for (auto _ : state) {
    state.PauseTiming();
    std::string buffer = frame;
    state.ResumeTiming();
    auto envelope = decode(state, buffer);
    if (!envelope) break;
    benchmark::DoNotOptimize(envelope);
  }
  count(state, s);
}

void BM_ParseJson(benchmark::State& state, std::size_t target) {
  const Sample& s = sample(target);
  for (auto _ : state) {
    auto value = json::parse(s.text);
    benchmark::DoNotOptimize(value);
  }
  count(state, s);
}

// The answer's envelope text, through the payload's JSON value or straight from the message.
void BM_WriteResponse(benchmark::State& state, std::size_t target, bool direct) {
  const Sample& s = sample(target);
  const agent_proto::OutgoingEnvelope answer{s.envelope.correlation_id, s.envelope.timestamp, "runtime",
                                             agent_proto::Message(agent_proto::ResponseMsg{
                                                 s.envelope.payload.at("params"), std::nullopt})};
  std::string text;
  for (auto _ : state) {
    text.clear();
    if (direct) {
      answer.write_json(text);
    } else {
      const Envelope through_value{"response", answer.correlation_id, answer.timestamp, answer.source,
                                   answer.message.to_type_and_payload().payload};
      through_value.write_json(text);
    }
    benchmark::DoNotOptimize(text);
  }
  count(state, s);
}

#define QUELMO_FRAME_SIZES(fn)                                             \
  QUELMO_BENCHMARK_CAPTURE(fn, 1KiB, kKiB)->Unit(benchmark::kMicrosecond); \
  QUELMO_BENCHMARK_CAPTURE(fn, 1MiB, kMiB)->Unit(benchmark::kMillisecond)

QUELMO_FRAME_SIZES(BM_EncodeDecodeFrame);
QUELMO_FRAME_SIZES(BM_ParseWriteJson);
QUELMO_FRAME_SIZES(BM_EncodeFrame);
QUELMO_FRAME_SIZES(BM_WriteJson);
QUELMO_FRAME_SIZES(BM_DecodeFrame);
QUELMO_FRAME_SIZES(BM_ParseJson);
QUELMO_BENCHMARK_CAPTURE(BM_WriteResponse, ThroughValue1KiB, kKiB, false)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK_CAPTURE(BM_WriteResponse, Direct1KiB, kKiB, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace frame_codec_bench
