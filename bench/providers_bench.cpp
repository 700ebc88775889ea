// The streaming path of the provider adapters without the network: decoding a server-sent-event
// stream of 1 MiB fed in 16 KiB pieces (bytes per second), turning one Anthropic service event
// and one OpenAI chunk into stream events (JSON parse included), and recording events in the
// stream receiver (text deltas and tool-call fragments).

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "agent_proto/json/text_reader.hpp"
#include "agent_providers/http/sse_decoder.hpp"
#include "agent_providers/stream/channel_stream_receiver.hpp"
#include "anthropic/anthropic_stream.hpp"
#include "openai/openai_stream.hpp"
#include "stream/event_channel.hpp"
#include "support/registration.hpp"

namespace providers_bench {
namespace {

const std::string kAnthropicDelta =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The quick brown fox jumps"}})";
const std::string kOpenAIChunk =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":)"
    R"([{"index":0,"delta":{"content":"The quick brown fox jumps"},"finish_reason":null}]})";

// Repeats one complete event (event line, data line and the blank line that ends it) until the
// size reaches `bytes`, so the result holds only whole events and can exceed `bytes` by up to one
// event.
std::string event_stream(std::size_t bytes) {
  std::string stream;
  const std::string event = "event: content_block_delta\ndata: " + kAnthropicDelta + "\n\n";
  while (stream.size() < bytes) stream += event;
  return stream;
}

void BM_SseDecode(benchmark::State& state) {
  // The stream is built once, outside the timed loop: 1 MiB of whole events, so 64 pieces of 16
  // KiB each.
  const std::string stream = event_stream(std::size_t{1} << 20);
  constexpr std::size_t kPiece = 16 * 1024;
  std::size_t events = 0;
  for (auto _ : state) {
    // Built inside the loop, so no decoder state carries over from one iteration to the next.
    agent_providers::http::SseDecoder decoder(std::size_t{16} << 20);
    // The pieces cut events at arbitrary bytes, so the decoder must keep partial events across
    // feed calls; substr shortens the last piece at the end of the stream.
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
      auto fed = decoder.feed(std::string_view(stream).substr(at, kPiece));
      benchmark::DoNotOptimize(fed);
      // Drains every event completed by this piece before the next one is fed.
      while (auto event = decoder.next_event()) {
        benchmark::DoNotOptimize(event);
        ++events;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // kIsRate divides the event total of all iterations by the elapsed time, giving events per
  // second.
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
QUELMO_BENCHMARK(BM_SseDecode);

void BM_AnthropicEventTranslate(benchmark::State& state) {
  // The state outlives the loop, so each iteration hands the same delta to a state that has
  // already seen the earlier ones.
  agent_providers::anthropic::AnthropicStreamState stream_state;
  for (auto _ : state) {
    // The parse sits inside the loop, so its cost is part of the measured time.
    auto value = agent_proto::json::parse(kAnthropicDelta);
    auto step = stream_state.handle(*value);
    benchmark::DoNotOptimize(step);
  }
}
QUELMO_BENCHMARK(BM_AnthropicEventTranslate);

void BM_OpenAIChunkTranslate(benchmark::State& state) {
  agent_providers::openai::OpenAIStreamState stream_state;
  for (auto _ : state) {
    auto value = agent_proto::json::parse(kOpenAIChunk);
    auto events = stream_state.handle(*value);
    benchmark::DoNotOptimize(events);
  }
}
QUELMO_BENCHMARK(BM_OpenAIChunkTranslate);

void BM_ReceiverRecord(benchmark::State& state) {
  boost::asio::io_context io;
  const agent_proto::StreamEvent text = agent_proto::StreamEvent::TextDelta{"The quick brown fox jumps"};
  const agent_proto::StreamEvent fragment = agent_proto::StreamEvent::ToolCallDelta{"call_1", R"("x":[1,2,3],)"};
  for (auto _ : state) {
    // Building the receiver and its channel, and recording the opening call "call_1", are left out
    // of the timing; the fragments below carry the same call id.
    state.PauseTiming();
    agent_providers::stream::ChannelStreamReceiver receiver(
        std::make_shared<agent_providers::stream::EventChannel>(io.get_executor(), 64), "m");
    receiver.record(agent_proto::StreamEvent::ToolCallStart{"call_1", "f"});
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      receiver.record(text);
      receiver.record(fragment);
    }
  }
  // Each iteration records 1000 pairs, one text delta and one fragment each, which gives 2000
  // items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2000));
}
QUELMO_BENCHMARK(BM_ReceiverRecord);

}  // namespace
}  // namespace providers_bench
