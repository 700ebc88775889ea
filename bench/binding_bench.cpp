// Speed of the binding forms that run at every dispatch of a node: parsing binding texts (every
// use parses again, nothing is cached), resolving a structured binding (a full copy), reading a
// structured binding from its JSON value, and rendering the display form.

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "agent_proto/binding/binding.hpp"
#include "agent_proto/binding/display.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/registration.hpp"

namespace agent_proto {
namespace binding_bench {
namespace {

void parse_text(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto expr = BindingExpr::parse(text);
    benchmark::DoNotOptimize(expr);
  }
}

QUELMO_BENCHMARK_CAPTURE(parse_text, FieldRef, std::string_view("fetch.items.0"));
QUELMO_BENCHMARK_CAPTURE(parse_text, Input, std::string_view("  input('user_name')  "));
QUELMO_BENCHMARK_CAPTURE(parse_text, Collect, std::string_view("collect('score.items', where=score > 3)"));
QUELMO_BENCHMARK_CAPTURE(parse_text, OnFailure, std::string_view("on_failure('fetch').partial_output"));
QUELMO_BENCHMARK_CAPTURE(parse_text, Literal, std::string_view(R"(literal({"lang":"en","limit":10,"tags":["a","b"]}))"));
QUELMO_BENCHMARK_CAPTURE(parse_text, Refused, std::string_view("unknown_form"));

constexpr std::string_view kStructured =
    R"({"type":"merge","sources":[{"type":"field_ref","agent":"a","field_path":["x","y"]},)"
    R"({"type":"default","primary":["input","lang"],"fallback":"en"},)"
    R"({"type":"when","condition":"a.ok == true","then_expr":{"type":"each_index"},)"
    R"("else_expr":{"type":"on_failure","agent":"b","accessor":"error"}}]})";

void ReadStructuredBinding(benchmark::State& state) {
  const Json value = *json::parse(kStructured);
  for (auto _ : state) {
    auto binding = encoding::from_json<Binding>(value);
    benchmark::DoNotOptimize(binding);
  }
}
QUELMO_BENCHMARK(ReadStructuredBinding);

void ResolveStructuredBinding(benchmark::State& state) {
  const Binding binding = *encoding::from_json<Binding>(*json::parse(kStructured));
  for (auto _ : state) {
    auto expr = binding.resolve();
    benchmark::DoNotOptimize(expr);
  }
}
QUELMO_BENCHMARK(ResolveStructuredBinding);

void DisplayStructuredBinding(benchmark::State& state) {
  const BindingExpr expr = *encoding::from_json<Binding>(*json::parse(kStructured))->resolve();
  for (auto _ : state) {
    auto text = binding::display(expr);
    benchmark::DoNotOptimize(text);
  }
}
QUELMO_BENCHMARK(DisplayStructuredBinding);

}  // namespace
}  // namespace binding_bench
}  // namespace agent_proto
