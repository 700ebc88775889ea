// Speed of the record codec against the JSON value layer beneath it, for one record of ten
// fields of mixed kinds. Reading: parsing the record's text into a value alone, the codec reading
// straight from the text, and parsing followed by the codec reading from the value. Writing: the
// codec writing straight to text, against building the value and writing it. The ratios of these
// times are the codec's overhead over plain JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/registration.hpp"

namespace agent_proto {
// The record has external linkage: with internal linkage every codec member that the
// benchmarks do not call (the tagged-variant readers) warns as unused.
namespace codec_bench {

// One tool call as an agent reports it: three texts, a 64- and a 32-bit counter, a double, a
// flag, an optional text, a list of texts and the call's arguments as a free JSON value.
struct ToolCall {
  std::string id;
  std::string agent;
  std::string tool;
  std::uint64_t sequence = 0;
  std::uint32_t attempt = 0;
  double duration_ms = 0.0;
  bool cached = false;
  std::optional<std::string> parent_id;
  std::vector<std::string> tags;
  Json arguments;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

}  // namespace codec_bench

using codec_bench::ToolCall;

template <>
struct encoding::Codec<ToolCall> : encoding::RecordCodec<ToolCall> {};

template <>
struct encoding::Fields<ToolCall> {
  static constexpr auto value = encoding::record("ToolCall",
      encoding::field("id", &ToolCall::id),
      encoding::field("agent", &ToolCall::agent),
      encoding::field("tool", &ToolCall::tool),
      encoding::field("sequence", &ToolCall::sequence),
      encoding::field("attempt", &ToolCall::attempt),
      encoding::field("duration_ms", &ToolCall::duration_ms),
      encoding::field("cached", &ToolCall::cached),
      encoding::field("parent_id", &ToolCall::parent_id),
      encoding::field("tags", &ToolCall::tags),
      encoding::field("arguments", &ToolCall::arguments));
};

template struct encoding::RecordCodec<ToolCall>;

namespace codec_bench {
namespace {

constexpr std::string_view kArgumentsText =
    R"({"query":"opening hours of the café near Zürich HB","max_results":10,"safe":true,)"
    R"("filters":{"lang":"de","since":"2024-01-01","sites":["example.org","example.com"]},)"
    R"("weights":[0.5,0.25,0.0015],"note":"said \"ASAP\"\nthen left"})";

// The record, its text as the codec writes it and the value parsed from that text. `failure` is
// set when the text does not read back to the same record.
struct Sample {
  ToolCall record;
  std::string text;
  Json value;
  std::string failure;
};

Sample make_sample() {
  Sample out;
  auto arguments = json::parse(kArgumentsText);
  if (!arguments) {
    out.failure = "arguments do not parse: " + arguments.error().text();
    return out;
  }
  out.record = ToolCall{
      .id = "call-7f3a9c2e-0042",
      .agent = "researcher-2",
      .tool = "web_search",
      .sequence = 184467440737ULL,
      .attempt = 2,
      .duration_ms = 1532.875,
      .cached = false,
      .parent_id = "call-7f3a9c2e-0041",
      .tags = {"network", "slow", "retried"},
      .arguments = std::move(*arguments),
  };
  out.text = encoding::to_text(out.record);
  auto value = json::parse(out.text);
  if (!value) {
    out.failure = "record text does not parse: " + value.error().text();
    return out;
  }
  out.value = std::move(*value);
  auto from_text = encoding::from_text<ToolCall>(out.text);
  if (!from_text || *from_text != out.record) {
    out.failure = "record does not read back from text";
    return out;
  }
  auto from_json = encoding::from_json<ToolCall>(out.value);
  if (!from_json || *from_json != out.record) out.failure = "record does not read back from its value";
  return out;
}

const Sample& sample() {
  static const Sample out = make_sample();
  return out;
}

// Runs `body` once per iteration, counting the record's text as the bytes processed.
template <class Body>
void run(benchmark::State& state, Body body) {
  const Sample& s = sample();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state) {
    auto result = body(s);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.text.size()));
  state.counters["text_bytes"] = static_cast<double>(s.text.size());
}

// Reading (a): the record's text parsed into a JSON value, no record built.
void BM_RecordRead_Parse(benchmark::State& state) {
  run(state, [](const Sample& s) { return json::parse(s.text); });
}

// Reading (b): the codec reading the record straight from its text.
void BM_RecordRead_FromText(benchmark::State& state) {
  run(state, [](const Sample& s) { return encoding::from_text<ToolCall>(s.text); });
}

// Reading (c): the text parsed into a value, then the codec reading the record from the value.
void BM_RecordRead_ParseThenFromJson(benchmark::State& state) {
  run(state, [](const Sample& s) -> json::Result<ToolCall> {
    auto value = json::parse(s.text);
    if (!value) return std::unexpected(std::move(value).error());
    return encoding::from_json<ToolCall>(*value);
  });
}

// The second half of (c) alone: the codec reading the record from a value already parsed.
void BM_RecordRead_FromJson(benchmark::State& state) {
  run(state, [](const Sample& s) { return encoding::from_json<ToolCall>(s.value); });
}

// Writing: the codec writing the record straight to text, keys in declaration order.
void BM_RecordWrite_ToText(benchmark::State& state) {
  run(state, [](const Sample& s) { return encoding::to_text(s.record); });
}

// Writing through a value: the record built into a JSON value, then the value written.
void BM_RecordWrite_ToJsonThenDump(benchmark::State& state) {
  run(state, [](const Sample& s) { return json::dump(encoding::to_json(s.record)); });
}

// The first half of the above alone: the record built into a JSON value.
void BM_RecordWrite_ToJson(benchmark::State& state) {
  run(state, [](const Sample& s) { return encoding::to_json(s.record); });
}

// The plain JSON counterpart of writing: the record's value, already built, written as text.
void BM_RecordWrite_Dump(benchmark::State& state) {
  run(state, [](const Sample& s) { return json::dump(s.value); });
}

QUELMO_BENCHMARK(BM_RecordRead_Parse);
QUELMO_BENCHMARK(BM_RecordRead_FromText);
QUELMO_BENCHMARK(BM_RecordRead_ParseThenFromJson);
QUELMO_BENCHMARK(BM_RecordRead_FromJson);
QUELMO_BENCHMARK(BM_RecordWrite_ToText);
QUELMO_BENCHMARK(BM_RecordWrite_ToJsonThenDump);
QUELMO_BENCHMARK(BM_RecordWrite_ToJson);
QUELMO_BENCHMARK(BM_RecordWrite_Dump);

}  // namespace
}  // namespace codec_bench
}  // namespace agent_proto
