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

namespace {

using agent_proto::Json;
namespace json = agent_proto::json;

// Documents of megabytes: freed memory stays in the heap (heap_kept.hpp).
[[maybe_unused]] const bool kHeapKept = quelmo_bench::keep_freed_memory_in_heap();

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// SplitMix64: a fixed stream of 64-bit values from a fixed seed.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool chance(std::uint64_t percent) { return below(100) < percent; }
  // A double in [0, 1) with 53 random bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

constexpr std::string_view kWords[] = {"agent",  "plan",   "tool",  "result", "context", "retry",
                                       "budget", "schema", "token", "node",   "graph",   "reply",
                                       "cache",  "stream", "error", "fanout", "worker",  "review"};
// Two-, three- and four-byte UTF-8: accented Latin, Greek, CJK and a character outside the BMP.
constexpr std::string_view kWideWords[] = {"café", "naïve", "Zürich", "λόγος", "東京", "データ", "🙂", "résumé"};
// Fragments the writer escapes: quotes, backslashes, line breaks, a tab and a control byte.
constexpr std::string_view kEscapedFragments[] = {"\"quoted\"", "C:\\tmp\\run", "line\nbreak",
                                                  "tab\tstop",  "bell\x07",     "crlf\r\n"};
constexpr std::string_view kRoles[] = {"planner", "researcher", "coder", "critic", "router"};

std::string sentence(Sequence& seq, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) out.push_back(' ');
    const std::uint64_t roll = seq.below(100);
    if (roll < 8) {
      out += seq.pick(kWideWords);
    } else if (roll < 12) {
      out += seq.pick(kEscapedFragments);
    } else {
      out += seq.pick(kWords);
    }
  }
  return out;
}

Json step(Sequence& seq, std::uint64_t index) {
  Json out(Json::value_t::object);
  out["name"] = std::string(seq.pick(kWords)) + "_" + std::to_string(index);
  out["tokens"] = seq.below(100000);
  out["cost_usd"] = seq.unit() * 0.05;
  // Small enough to be written in exponent form.
  out["weight"] = seq.unit() * 1e-7;
  out["done"] = seq.chance(70);
  out["error"] = seq.chance(80) ? Json(nullptr) : Json(sentence(seq, 3 + seq.below(5)));
  return out;
}

// One entry of an event log, as the runtime keeps for each agent action.
Json event(Sequence& seq, std::uint64_t index) {
  Json out(Json::value_t::object);
  out["id"] = "evt-" + std::to_string(index);
  out["seq"] = index;
  out["timestamp"] = 1.7e9 + static_cast<double>(index) * 0.125 + seq.unit();
  out["balance_delta"] = -static_cast<std::int64_t>(seq.below(100000)) - 1;
  out["ok"] = seq.chance(90);
  out["parent"] = index == 0 ? Json(nullptr) : Json("evt-" + std::to_string(seq.below(index)));

  Json agent(Json::value_t::object);
  agent["name"] = std::string(seq.pick(kRoles)) + "-" + std::to_string(seq.below(8));
  agent["score"] = seq.unit();
  agent["model"] = seq.chance(50) ? Json(nullptr) : Json("model-" + std::to_string(seq.below(4)));
  out["agent"] = std::move(agent);

  out["text"] = sentence(seq, 4 + seq.below(24));

  Json tags(Json::value_t::array);
  for (std::uint64_t i = seq.below(5); i > 0; --i) tags.push_back(std::string(seq.pick(kWords)));
  out["tags"] = std::move(tags);

  Json steps(Json::value_t::array);
  for (std::uint64_t i = 0, n = seq.below(4); i < n; ++i) steps.push_back(step(seq, i));
  out["steps"] = std::move(steps);
  return out;
}

// A document whose compact text is as close to `target` bytes as whole events allow: a small
// header object and an array of events.
Json generate(std::size_t target) {
  Sequence seq(0x5EED0000 + target);
  Json out(Json::value_t::object);
  out["kind"] = "event_log";
  out["version"] = 3;
  out["complete"] = true;
  out["cursor"] = nullptr;
  out["events"] = Json(Json::value_t::array);
  std::size_t size = json::dump(out).size();
  Json& events = out["events"];
  for (std::uint64_t index = 0;; ++index) {
    Json next = event(seq, index);
    const std::size_t added = json::dump(next).size() + (events.empty() ? 0 : 1);
    // Stop at whichever side of the target lies closer, keeping at least one event.
    if (size + added > target && !events.empty() && size + added - target > target - size) break;
    events.push_back(std::move(next));
    size += added;
    if (size >= target) break;
  }
  return out;
}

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
  out.text = json::dump(generate(target));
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
#define QUELMO_JSON_SIZES(fn)                                                      \
  BENCHMARK_CAPTURE(fn, 1KiB, kKiB)->Unit(benchmark::kMicrosecond);                \
  BENCHMARK_CAPTURE(fn, 1MiB, kMiB)->Unit(benchmark::kMillisecond);                \
  BENCHMARK_CAPTURE(fn, 16MiB, 16 * kMiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)

QUELMO_JSON_SIZES(BM_ParseWrite);
QUELMO_JSON_SIZES(BM_Parse);
QUELMO_JSON_SIZES(BM_Write);
QUELMO_JSON_SIZES(BM_BaselineParse);
QUELMO_JSON_SIZES(BM_BaselineDump);

}  // namespace
