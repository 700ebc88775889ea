#include "loop_runner.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_dag/condition/evaluator.hpp"
#include "agent_dag/transform/loop_state.hpp"
#include "dispatch.hpp"
#include "failure.hpp"
#include "input_validation.hpp"
#include "race.hpp"

namespace agent_dag::execution {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::OnMaxIterations;

namespace {

// One member's turn in an iteration: its input (with its race values), then its worker call.
// None when the run stopped during the call.
agent_async::Task<std::optional<WorkerResult>> run_member(Run& run, NodeId node, const transform::LoopState& state) {
  auto input = assemble_and_validate(run, node, std::nullopt, &state);
  if (!input) co_return WorkerResult(std::unexpected(std::move(input).error()));
  auto races = resolve_race_winners(run, node);
  if (!races) co_return WorkerResult(std::unexpected(std::move(races).error()));
  if (input->is_object()) {
    for (auto& [field, winner] : *races) (*input)[field] = std::move(winner);
  }
  co_return co_await dispatch_inline(run, node, std::move(*input));
}

// Marks `node` completed and sends its "node_completed" with its entry in the node results (null
// when it has none).
agent_async::Task<void> announce_completed(Run& run, NodeId node) {
  const std::string& name = run.name(node);
  const Json* result = run.results.find(name);
  DagEvent completed = DagEvent::NodeCompleted{name, std::nullopt, result != nullptr ? *result : Json(),
                                               run.scope_of(node)};
  if (auto full = offer_event(run, std::move(completed))) co_await send_event(run, std::move(*full));
}

// The successful end: both members completed, then one event each, head first.
agent_async::Task<void> finish(Run& run, NodeId head, NodeId tail) {
  run.scheduler.mark_completed(head);
  run.scheduler.mark_completed(tail);
  co_await announce_completed(run, head);
  co_await announce_completed(run, tail);
}

// The tail failed (or the loop ran out of iterations under "fail"): the head, whose last call
// succeeded, completes first; then the tail's failure is recorded and settles its dependents.
agent_async::Task<void> tail_failed(Run& run, NodeId head, NodeId tail, FrameworkError error) {
  run.scheduler.mark_completed(head);
  co_await announce_completed(run, head);
  co_await record_failure(run, tail, std::move(error), std::nullopt);
}

// The records of every iteration, oldest first: {"head", "iteration", "tail"}.
Json iteration_records(const std::vector<std::pair<transform::SharedJson, transform::SharedJson>>& history) {
  Json records = Json::array();
  for (std::size_t iteration = 0; iteration < history.size(); ++iteration) {
    Json record = Json::object();
    record["head"] = *history[iteration].first;
    record["iteration"] = static_cast<std::uint64_t>(iteration);
    record["tail"] = *history[iteration].second;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

agent_async::Task<void> dispatch_loop(Run& run, std::size_t loop) {
  const agent_proto::LoopConfig& config = run.graph->loops().at(loop);
  const auto head_id = run.topology->find(config.between.first);
  const auto tail_id = run.topology->find(config.between.second);
  if (!head_id || !tail_id) co_return;
  const NodeId head = *head_id;
  const NodeId tail = *tail_id;
  const std::string& head_name = run.name(head);
  const std::string& tail_name = run.name(tail);

  transform::LoopState state;
  // The outputs of every finished iteration, shared with the node results; only "return_all"
  // turns them into records.
  std::vector<std::pair<transform::SharedJson, transform::SharedJson>> history;
  for (;;) {
    auto head_result = co_await run_member(run, head, state);
    if (!head_result) co_return;
    if (!*head_result) {
      FrameworkError error = std::move(*head_result).error();
      co_await record_failure(run, head, std::move(error), std::nullopt);
      co_await record_failure_bare(run, tail, "loop head '" + head_name + "' failed");
      co_return;
    }
    auto head_output = std::make_shared<const Json>(std::move(**head_result));
    run.results.set(head_name, head_output);
    state.head_output = head_output;

    auto tail_result = co_await run_member(run, tail, state);
    if (!tail_result) co_return;
    if (!*tail_result) {
      FrameworkError error = std::move(*tail_result).error();
      co_await tail_failed(run, head, tail, std::move(error));
      co_return;
    }
    auto tail_output = std::make_shared<const Json>(std::move(**tail_result));
    run.results.set(tail_name, tail_output);
    state.tail_output = tail_output;
    history.emplace_back(std::move(head_output), std::move(tail_output));

    // A condition that cannot be decided counts as not met.
    const auto met = condition::evaluate(config.condition, run.results, *run.input);
    if (met && *met) break;
    ++state.iteration;
    if (state.iteration < config.max_iterations) continue;
    if (config.on_max == OnMaxIterations::fail) {
      FrameworkError exhausted(FrameworkErrorCode::DagTimeout, "Loop (" + head_name + " → " + tail_name + ") exhausted "
                                                                   + std::to_string(config.max_iterations)
                                                                   + " iterations without meeting condition");
      co_await tail_failed(run, head, tail, std::move(exhausted));
      co_return;
    }
    if (config.on_max == OnMaxIterations::return_all) run.results.set(tail_name, iteration_records(history));
    break;
  }
  co_await finish(run, head, tail);
}

}  // namespace agent_dag::execution
