// Speed of node input assembly: assembling the input of a node with twenty bindings of every
// common kind, collecting the results of a 1000-instance fan-out (with and without a where
// filter), dispatching every instance of a fan-out from a fresh snapshot of the node results,
// and the snapshot itself. Node outputs carry 10 KiB each, so that any copy of an output shows
// in the times; bindings are parsed afresh on every assembly, as every dispatch does.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "agent_dag/transform/input_assembly.hpp"
#include "agent_dag/transform/node_results.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/registration.hpp"

namespace assembly_bench {
namespace {

using agent_dag::transform::assemble_input_with_mode;
using agent_dag::transform::BindingMap;
using agent_dag::transform::LoopState;
using agent_dag::transform::NodeResults;
using agent_dag::transform::SharedJson;
using agent_proto::Json;

constexpr std::size_t kPayloadBytes = 10 * 1024;

Json read(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  return value ? std::move(*value) : Json();
}

BindingMap bindings(std::string_view text) {
  auto map = agent_proto::encoding::from_text<BindingMap>(text);
  return map ? std::move(*map) : BindingMap();
}

// An output of about 10 KiB beside the fields the bindings read.
SharedJson output(std::int64_t score) {
  Json value = read(R"({"score": 0, "tags": ["a", "b"], "meta": {"owner": "ops", "region": "eu"}})");
  value["score"] = score;
  value["payload"] = std::string(kPayloadBytes, 'p');
  return std::make_shared<const Json>(std::move(value));
}

// A list of `instances` outputs, as a fan-in records it.
SharedJson collected(std::int64_t instances) {
  Json::array_t items;
  items.reserve(static_cast<std::size_t>(instances));
  for (std::int64_t i = 0; i < instances; ++i) items.push_back(*output(i % 100));
  return std::make_shared<const Json>(Json(std::move(items)));
}

const Json& workflow_input() {
  static const Json input = read(R"({"job": "j1", "threshold": 50, "region": "eu", "extra": [1, 2, 3]})");
  return input;
}

// Twenty bindings: field references, input, literal, fan-out, collect, failure and completion
// records, loop state and the structured combinations.
constexpr std::string_view kTwentyBindings = R"j({
  "f01": "a.score",
  "f02": "a.meta.owner",
  "f03": "b.tags.1",
  "f04": "input(job)",
  "f05": "literal({\"mode\": \"fast\", \"retries\": 3})",
  "f06": "each('plan.items')",
  "f07": "each_index()",
  "f08": "each_count()",
  "f09": "collect('w.score', where=w.score > 50)",
  "f10": "collect_count(w)",
  "f11": "on_failure('f').error",
  "f12": "on_failure('f').attempt_count",
  "f13": "on_complete('a').status",
  "f14": "loop('t.score', default=0)",
  "f15": "loop_index()",
  "f16": "loop_previous()",
  "f17": {"type": "merge", "sources": [{"type": "field_ref", "agent": "a", "field_path": ["meta"]},
                                       {"type": "literal", "value": {"extra": true}}]},
  "f18": {"type": "coalesce", "sources": [{"type": "field_ref", "agent": "a", "field_path": ["missing"]},
                                          {"type": "field_ref", "agent": "b", "field_path": ["score"]}]},
  "f19": {"type": "default", "primary": {"type": "input", "field": "absent"}, "fallback": "none"},
  "f20": {"type": "when", "condition": "a.score > $.threshold",
          "then_expr": {"type": "field_ref", "agent": "a", "field_path": ["tags"]},
          "else_expr": {"type": "field_ref", "agent": "b", "field_path": ["tags"]}}
})j";

NodeResults twenty_binding_results() {
  NodeResults results;
  results.set("a", output(75));
  results.set("a#status", Json("completed"));
  results.set("b", output(20));
  results.set("w", collected(10));
  results.set("w#collected", results.share("w"));
  results.set("f#error", read(R"({"code": "WORKER_EXECUTION_ERROR", "message": "boom", "retryable": false})"));
  results.set("f#attempts", Json(3));
  results.set("f#status", Json("failed"));
  return results;
}

void BM_AssembleTwentyBindings(benchmark::State& state) {
  const BindingMap node = bindings(kTwentyBindings);
  const NodeResults results = twenty_binding_results();
  const Json element = read(R"({"id": "x", "size": 3})");
  LoopState loop_state;
  loop_state.tail_output = output(60);
  loop_state.head_output = output(40);
  loop_state.iteration = 2;
  auto first = assemble_input_with_mode(node, results, workflow_input(), &element, 1, 3, &loop_state, false);
  if (node.size() != 20 || !first || first->size() != 24) {
    state.SkipWithError("the twenty-binding node does not assemble to 20 fields and the input's 4");
    return;
  }
  for (auto _ : state) {
    auto input = assemble_input_with_mode(node, results, workflow_input(), &element, 1, 3, &loop_state, false);
    benchmark::DoNotOptimize(input);
  }
}
QUELMO_BENCHMARK(BM_AssembleTwentyBindings);

// collect() over the results of a fan-out of range(0) instances: the scores of those above the
// threshold (each item decided by the where condition, only the scores copied), or every whole
// result (every 10 KiB item copied into the input once).
void collect_over_fan_out(benchmark::State& state, std::string_view node_bindings) {
  const auto instances = state.range(0);
  NodeResults results;
  const SharedJson list = collected(instances);
  results.set("work", list);
  results.set("work#collected", list);
  const BindingMap node = bindings(node_bindings);
  for (auto _ : state) {
    auto input = assemble_input_with_mode(node, results, workflow_input(), nullptr, std::nullopt, std::nullopt,
                                          nullptr, false);
    benchmark::DoNotOptimize(input);
  }
  state.SetItemsProcessed(state.iterations() * instances);
}

void BM_CollectWhereOverFanOut(benchmark::State& state) {
  collect_over_fan_out(state, R"j({"high": "collect('work.score', where=work.score > $.threshold)"})j");
}
QUELMO_BENCHMARK(BM_CollectWhereOverFanOut)->Arg(100)->Arg(1000);

void BM_CollectWholeResultsOverFanOut(benchmark::State& state) {
  collect_over_fan_out(state, R"j({"all": "collect(work)", "count": "collect_count(work)"})j");
}
QUELMO_BENCHMARK(BM_CollectWholeResultsOverFanOut)->Arg(100)->Arg(1000);

// Every instance of a range(0)-way fan-out dispatched in turn: a snapshot of the node results,
// the instance's input (its element, index, count and a field of a 10 KiB upstream output), and
// the instance's 10 KiB result recorded under "{node}#{index}" before the next dispatch, so the
// map grows as the fan-out proceeds. The time per instance stays flat when nothing is copied
// per entry.
void BM_FanOutDispatchFromSnapshots(benchmark::State& state) {
  const auto instances = state.range(0);
  const BindingMap node = bindings(R"j({"item": "each('plan.items')", "i": "each_index()", "n": "each_count()",
                                       "owner": "plan.meta.owner"})j");
  const SharedJson result = output(1);
  Json::array_t elements;
  for (std::int64_t i = 0; i < instances; ++i) elements.push_back(Json{{"id", i}});
  for (auto _ : state) {
    NodeResults results;
    results.set("plan", output(0));
    for (std::int64_t i = 0; i < instances; ++i) {
      const NodeResults snapshot = results;
      const auto index = static_cast<std::uint64_t>(i);
      auto input = assemble_input_with_mode(node, snapshot, workflow_input(), &elements[index], index,
                                            static_cast<std::uint64_t>(instances), nullptr, false);
      benchmark::DoNotOptimize(input);
      results.set("work#" + std::to_string(i), result);
    }
  }
  state.SetItemsProcessed(state.iterations() * instances);
}
QUELMO_BENCHMARK(BM_FanOutDispatchFromSnapshots)->Arg(100)->Arg(1000);

// A snapshot of a map of range(0) entries followed by one new entry, against copying an ordinary
// map of the same shared values.
void BM_SnapshotAndSet(benchmark::State& state) {
  NodeResults results;
  const SharedJson value = output(1);
  for (std::int64_t i = 0; i < state.range(0); ++i) results.set("node" + std::to_string(i), value);
  for (auto _ : state) {
    NodeResults snapshot = results;
    snapshot.set("late", value);
    benchmark::DoNotOptimize(snapshot);
  }
}
QUELMO_BENCHMARK(BM_SnapshotAndSet)->Arg(2000);

void BM_SnapshotAndSetOrdinaryMap(benchmark::State& state) {
  std::map<std::string, SharedJson, std::less<>> results;
  const SharedJson value = output(1);
  for (std::int64_t i = 0; i < state.range(0); ++i) results.emplace("node" + std::to_string(i), value);
  for (auto _ : state) {
    auto snapshot = results;
    snapshot.insert_or_assign("late", value);
    benchmark::DoNotOptimize(snapshot);
  }
}
QUELMO_BENCHMARK(BM_SnapshotAndSetOrdinaryMap)->Arg(2000);

}  // namespace
}  // namespace assembly_bench
