// The token estimate of a model context, as every model call computes it before the provider
// call: a context of 1 MiB (a 64 KiB system prompt and 960 messages of one 1 KiB text block),
// in bytes per second, and the heap allocations of one estimate ("allocs_per_call", counted by
// the program's own operator new), which should be 0. Beside it the same size made of tool
// calls and their results (each tool use's input is written as compact JSON to be measured).

#include <cstdint>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/llm/context_tokens.hpp"
#include "support/heap_count.hpp"
#include "support/registration.hpp"

namespace context_tokens_bench {
namespace {

using agent_proto::ContentBlock;
using agent_proto::Context;
using agent_proto::ContextMessage;
using agent_proto::Json;
using agent_proto::Role;

constexpr std::size_t kMessages = 960;

Context text_context() {
  Context context;
  context.system = std::string(64 * 1024, 's');
  for (std::size_t i = 0; i < kMessages; ++i) {
    const char letter = static_cast<char>('a' + i % 26);
    context.messages.push_back(
        ContextMessage{i % 2 == 0 ? Role::user : Role::assistant, {ContentBlock::Text{std::string(1024, letter)}}});
  }
  return context;
}

// Each pair of messages: a tool use with a 400-byte input, and its 600-byte result.
Context tool_context() {
  Context context;
  context.system = std::string(64 * 1024, 's');
  for (std::size_t i = 0; i < kMessages; i += 2) {
    context.messages.push_back(ContextMessage{
        Role::assistant,
        {ContentBlock::ToolUse{"call-" + std::to_string(i), "search", Json{{"query", std::string(380, 'q')}}}}});
    context.messages.push_back(ContextMessage{
        Role::user, {ContentBlock::ToolResult{"call-" + std::to_string(i), std::string(1640, 'r'), false}}});
  }
  return context;
}

// The bytes the estimate measures.
std::int64_t context_bytes(const Context& context) {
  std::int64_t bytes = static_cast<std::int64_t>(context.system->size());
  for (const auto& message : context.messages) {
    for (const auto& block : message.content) {
      if (const auto* text = std::get_if<ContentBlock::Text>(&block)) {
        bytes += static_cast<std::int64_t>(text->text.size());
      }
      if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block)) {
        bytes += static_cast<std::int64_t>(use->name.size() + agent_proto::json::dump(use->input).size());
      }
      if (const auto* result = std::get_if<ContentBlock::ToolResult>(&block)) {
        bytes += static_cast<std::int64_t>(result->tool_use_id.size() + result->content.size());
      }
    }
  }
  return bytes;
}

void estimate(benchmark::State& state, const Context& context) {
  static_cast<void>(quelmo_bench::begin_heap_count());
  const std::int64_t before = quelmo_bench::allocations_counted();
  benchmark::DoNotOptimize(agent_runtime::llm::estimate_context_tokens(context));
  const std::int64_t allocations = quelmo_bench::allocations_counted() - before;
  static_cast<void>(quelmo_bench::end_heap_count());

  for (auto _ : state) {
    benchmark::DoNotOptimize(agent_runtime::llm::estimate_context_tokens(context));
  }
  state.SetBytesProcessed(state.iterations() * context_bytes(context));
  state.counters["allocs_per_call"] = static_cast<double>(allocations);
  state.counters["estimate"] = static_cast<double>(agent_runtime::llm::estimate_context_tokens(context));
}

void BM_EstimateTextContext1MiB(benchmark::State& state) {
  const Context context = text_context();
  estimate(state, context);
}
QUELMO_BENCHMARK(BM_EstimateTextContext1MiB)->Unit(benchmark::kMicrosecond);

void BM_EstimateToolContext1MiB(benchmark::State& state) {
  const Context context = tool_context();
  estimate(state, context);
}
QUELMO_BENCHMARK(BM_EstimateToolContext1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace context_tokens_bench
