// Speed of `summarize_params`, run on the parameters of every request the runtime answers before
// its audit entry is recorded: redaction and compact writing cut at the default limit of 4096
// bytes. On a 1 KiB value (an event log the size of a typical tool call) and on two 16 MiB
// values, one long text and an event log of many small members; the summary stops writing at
// the limit, so the large values should cost about what the small one does. Beside them, writing
// the whole 16 MiB event log as compact text shows what the summary does not pay. Bytes per
// second count the value's own compact text.

#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/audit/params_summary.hpp"
#include "support/event_log.hpp"
#include "support/registration.hpp"

namespace audit_summary_bench {
namespace {

using agent_proto::Json;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

enum class Shape : std::int64_t { event_log = 0, long_text = 1 };

// The parameters of a request of about `bytes` bytes of compact text.
Json params_of(Shape shape, std::size_t bytes) {
  if (shape == Shape::long_text) {
    return Json::object({{"model", "claude-x"}, {"api_key", "sk-live"}, {"prompt", std::string(bytes, 'p')}});
  }
  return Json::object({{"api_key", "sk-live"}, {"input", agent_proto::bench_support::event_log(bytes)}});
}

void SummarizeParams(benchmark::State& state) {
  const Json params = params_of(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto text_bytes = static_cast<std::int64_t>(agent_proto::json::dump(params).size());
  for (auto _ : state) {
    std::string summary = agent_runtime::audit::summarize_params(params, 4096);
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text_bytes);
}
QUELMO_BENCHMARK(SummarizeParams)
    ->ArgNames({"long_text", "bytes"})
    ->Args({static_cast<std::int64_t>(Shape::event_log), kKiB})
    ->Args({static_cast<std::int64_t>(Shape::event_log), 16 * kMiB})
    ->Args({static_cast<std::int64_t>(Shape::long_text), 16 * kMiB})
    ->Unit(benchmark::kMicrosecond);

// The whole 16 MiB event log written as compact text: what summarising it would cost if the
// summary were cut from the whole text.
void DumpWholeValue(benchmark::State& state) {
  const Json params = params_of(Shape::event_log, 16 * kMiB);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = agent_proto::json::dump(params);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
QUELMO_BENCHMARK(DumpWholeValue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace audit_summary_bench
