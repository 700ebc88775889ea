// Speed of the JSON value layer: `json::parse` of a whole text into a value, `json::dump` of a
// whole value into compact text, and the two in sequence, over generated documents of about
// 1 KiB, 1 MiB and 16 MiB. Throughput is counted in bytes of the document's compact text. The
// parser and writer of the library behind `Json` run over the same documents as a yardstick.
// Documents come from a fixed seed, so every run measures the same bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "heap_kept.hpp"
#include "support/event_log.hpp"
#include "support/registration.hpp"

namespace json_bench {
namespace {

using agent_proto::Json;
namespace json = agent_proto::json;

// Documents of megabytes: freed memory stays in the heap (heap_kept.hpp).
[[maybe_unused]] const bool kHeapKept =
    quelmo_bench::own_source(__FILE__) && quelmo_bench::keep_freed_memory_in_heap();

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// One document's compact text. `failure` is set when the text does not parse back, or does not
// write back to the same bytes.
struct Document {
  std::string text;
  std::string failure;
};

// Built once per process. Only the text is kept between benchmarks: a parsed 16 MiB document
// left alive fills the heap with small free blocks and slows every later benchmark's
// allocations, so the figures would depend on the order the benchmarks run in. A benchmark that
// needs the value parses it itself and frees it when it ends.
const Document& document(std::size_t target) {
  static std::map<std::size_t, Document> cache;
  auto found = cache.find(target);
  if (found != cache.end()) return found->second;
  Document& out = cache[target];
  out.text = json::dump(agent_proto::bench_support::event_log(target));
  auto parsed = json::parse(out.text);
  if (!parsed) {
    out.failure = "generated document does not parse: " + parsed.error().text();
  } else if (json::dump(*parsed) != out.text) {
    out.failure = "generated document does not write back unchanged";
  }
  return out;
}

// The document's value, or nothing after marking the benchmark skipped.
std::optional<Json> value_of(benchmark::State& state, const Document& doc) {
  if (!doc.failure.empty()) {
    state.SkipWithError(doc.failure.c_str());
    return std::nullopt;
  }
  auto parsed = json::parse(doc.text);
  if (!parsed) {
    state.SkipWithError("document does not parse");
    return std::nullopt;
  }
  return std::move(*parsed);
}

bool usable(benchmark::State& state, const Document& doc) {
  if (doc.failure.empty()) return true;
  state.SkipWithError(doc.failure.c_str());
  return false;
}

void count_bytes(benchmark::State& state, const Document& doc) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.text.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.text.size());
}

// json::parse of the whole text; the value is dropped at the end of each iteration.
void BM_Parse(benchmark::State& state, std::size_t target) {
  const Document& doc = document(target);
  if (!usable(state, doc)) return;
  for (auto _ : state) {
    auto value = json::parse(doc.text);
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state, doc);
}

// json::dump of the value parsed from the text.
void BM_Write(benchmark::State& state, std::size_t target) {
  const Document& doc = document(target);
  const std::optional<Json> value = value_of(state, doc);
  if (!value) return;
  for (auto _ : state) {
    std::string text = json::dump(*value);
    benchmark::DoNotOptimize(text);
  }
  count_bytes(state, doc);
}

// json::parse of the text, then json::dump of the value; bytes count the document once.
void BM_ParseWrite(benchmark::State& state, std::size_t target) {
  const Document& doc = document(target);
  if (!usable(state, doc)) return;
  for (auto _ : state) {
    auto value = json::parse(doc.text);
    if (!value) {
      state.SkipWithError("document does not parse");
      break;
    }
    std::string text = json::dump(*value);
    benchmark::DoNotOptimize(text);
  }
  count_bytes(state, doc);
}

// The yardstick: the parser of the library behind `Json`, with exceptions off. It has no nesting
// bound and keeps the first of two repeated keys; its errors carry no line and column.
void BM_BaselineParse(benchmark::State& state, std::size_t target) {
  const Document& doc = document(target);
  if (!usable(state, doc)) return;
  for (auto _ : state) {
    Json value = Json::parse(doc.text, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state, doc);
}

// The yardstick: the compact writer of the library behind `Json`. Its doubles take a different
// form, so its text is not byte for byte the same length.
void BM_BaselineDump(benchmark::State& state, std::size_t target) {
  const Document& doc = document(target);
  const std::optional<Json> value = value_of(state, doc);
  if (!value) return;
  for (auto _ : state) {
    std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
  count_bytes(state, doc);
}

// The 16 MiB runs take long enough per iteration that the default minimum time gives only a
// couple of iterations; a longer minimum steadies them.
#define QUELMO_JSON_SIZES(fn)                                                                 \
  QUELMO_BENCHMARK_CAPTURE(fn, 1KiB, kKiB)->Unit(benchmark::kMicrosecond);                    \
  QUELMO_BENCHMARK_CAPTURE(fn, 1MiB, kMiB)->Unit(benchmark::kMillisecond);                    \
  QUELMO_BENCHMARK_CAPTURE(fn, 16MiB, 16 * kMiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)

QUELMO_JSON_SIZES(BM_ParseWrite);
QUELMO_JSON_SIZES(BM_Parse);
QUELMO_JSON_SIZES(BM_Write);
QUELMO_JSON_SIZES(BM_BaselineParse);
QUELMO_JSON_SIZES(BM_BaselineDump);

}  // namespace
}  // namespace json_bench
