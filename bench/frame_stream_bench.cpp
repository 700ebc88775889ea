// Speed of frames on a Unix socket pair: one task writes an envelope as a frame with
// `write_envelope` while another reads it with `read_envelope`, on one io_context, for frames of
// about 1 KiB, 1 MiB and 16 MiB (the default limit). The reader receives the text into one
// buffer that grows with the bytes that arrive and parses it there. Counted: frames per second
// ("items") and bytes of frame text per second.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <benchmark/benchmark.h>

#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/frame_stream.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"
#include "heap_kept.hpp"
#include "support/event_log.hpp"

namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::Json;
namespace codec = agent_proto::codec;

[[maybe_unused]] const bool kHeapKept = quelmo_bench::keep_freed_memory_in_heap();

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// An envelope whose text is about `target` bytes; the large ones keep a margin below it, so
// the 16 MiB case stays within the default limit. As in the codec benchmark, the envelope kept
// is read back from its text, so its JSON value lies in memory as a received one does.
const Envelope& sample(std::size_t target) {
  static std::map<std::size_t, Envelope> cache;
  auto found = cache.find(target);
  if (found != cache.end()) return found->second;
  const std::size_t margin = target > kMiB ? 4 * kKiB : 200;
  const Envelope generated{"request", "3f0c2a9e-5b7d-4e21-9a6f-0c8d1e2b3a4f", "2025-03-14T09:26:53.589Z", "client",
                           Json::object({{"method", "worker.dispatch"},
                                         {"params", agent_proto::bench_support::event_log(target - margin)}})};
  std::string text;
  generated.write_json(text);
  Envelope& out = cache[target];
  auto read = Envelope::read_json(text);
  if (read) out = std::move(*read);
  return out;
}

std::size_t text_size(const Envelope& envelope) {
  std::string text;
  envelope.write_json(text);
  return text.size();
}

void BM_WriteReadFrame(benchmark::State& state, std::size_t target) {
  const Envelope& envelope = sample(target);
  const std::size_t bytes = text_size(envelope);
  if (bytes > codec::kDefaultMaxMessageBytes) {
    state.SkipWithError("sample above the default limit");
    return;
  }
  asio::io_context io;
  codec::UnixStream writer(io);
  codec::UnixStream reader(io);
  asio::local::connect_pair(writer, reader);
  bool failed = false;
  auto note = [&failed](std::exception_ptr error, auto result) {
    if (error || !result) failed = true;
  };
  for (auto _ : state) {
    asio::co_spawn(io, codec::write_envelope(writer, envelope), note);
    asio::co_spawn(io, codec::read_envelope(reader), note);
    io.restart();
    io.run();
    if (failed) {
      state.SkipWithError("frame not exchanged");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes + codec::kLengthPrefixBytes);
}

BENCHMARK_CAPTURE(BM_WriteReadFrame, 1KiB, kKiB)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteReadFrame, 1MiB, kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteReadFrame, 16MiB, 16 * kMiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
