// Speed of the condition language on one condition of ten clauses (comparisons of every kind,
// membership, presence, emptiness and len under nested and/or/not): checking the text, and
// deciding it against node outputs held directly and held shared. Conditions are read afresh
// on every decision, so these times are what each gated node and each loop pass pays.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "agent_dag/condition/evaluator.hpp"
#include "agent_dag/condition/parser.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/registration.hpp"

namespace condition_bench {
namespace {

using agent_proto::Json;

constexpr std::string_view kCondition =
    "and(and(and(a.n == 3, a.s != 'x'), and(len(a.l) >= 2, b in [1, 2, 3])), "
    "and(and(not(is_empty(a.s)), $.x < 10), and(or(c exists, a.f == false), "
    "and(a.score > '0.5', $.tags.0 == 'red'))))";

Json read(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  return value ? std::move(*value) : Json();
}

// Node a's output carries a 10 KiB text beside the fields the condition reads, so that copying
// an output would show in the times.
Json output_a() {
  Json a = read(R"({"n": 3, "s": "h\u00e9llo", "l": [1, 2, 3], "f": false, "score": 0.75})");
  a["payload"] = std::string(10 * 1024, 'p');
  return a;
}

const Json& workflow_input() {
  static const Json input = read(R"({"x": 4, "tags": ["red", "green"]})");
  return input;
}

void BM_ParseTenClauses(benchmark::State& state) {
  for (auto _ : state) {
    auto checked = agent_dag::condition::parse(kCondition);
    benchmark::DoNotOptimize(checked);
  }
}
QUELMO_BENCHMARK(BM_ParseTenClauses);

void BM_EvaluateTenClauses(benchmark::State& state) {
  const std::map<std::string, Json> outputs = {{"a", output_a()}, {"b", Json(2)}};
  if (auto holds = agent_dag::condition::evaluate(kCondition, outputs, workflow_input()); !holds || !*holds) {
    state.SkipWithError("the condition does not hold");
    return;
  }
  for (auto _ : state) {
    auto holds = agent_dag::condition::evaluate(kCondition, outputs, workflow_input());
    benchmark::DoNotOptimize(holds);
  }
}
QUELMO_BENCHMARK(BM_EvaluateTenClauses);

void BM_EvaluateTenClausesSharedOutputs(benchmark::State& state) {
  const std::map<std::string, std::shared_ptr<const Json>, std::less<>> outputs = {
      {"a", std::make_shared<const Json>(output_a())}, {"b", std::make_shared<const Json>(2)}};
  for (auto _ : state) {
    auto holds = agent_dag::condition::evaluate(kCondition, outputs, workflow_input());
    benchmark::DoNotOptimize(holds);
  }
}
QUELMO_BENCHMARK(BM_EvaluateTenClausesSharedOutputs);

void BM_ParseThenEvaluateTenClauses(benchmark::State& state) {
  const std::map<std::string, Json> outputs = {{"a", output_a()}, {"b", Json(2)}};
  for (auto _ : state) {
    auto checked = agent_dag::condition::parse(kCondition);
    auto holds = agent_dag::condition::evaluate(kCondition, outputs, workflow_input());
    benchmark::DoNotOptimize(checked);
    benchmark::DoNotOptimize(holds);
  }
}
QUELMO_BENCHMARK(BM_ParseThenEvaluateTenClauses);

}  // namespace
}  // namespace condition_bench
