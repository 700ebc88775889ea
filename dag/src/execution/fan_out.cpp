#include "fan_out.hpp"

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_dag/condition/evaluator.hpp"
#include "dispatch.hpp"
#include "failure.hpp"
#include "input_validation.hpp"

namespace agent_dag::execution {

using agent_proto::FrameworkError;
using agent_proto::Json;

namespace {

std::string instance_label(const std::string& node, std::uint64_t index) {
  return node + "#" + std::to_string(index);
}

// Stores `collected` as the node's result and its "#collected" entry, one shared value for both.
void store_collected(Run& run, NodeId node, Json collected) {
  const std::string& name = run.name(node);
  auto shared = std::make_shared<const Json>(std::move(collected));
  run.results.set(companion_key(name, "collected"), shared);
  run.results.set(name, std::move(shared));
}

// Ends a fan-out node whose instances are all accounted for: completed when none failed, else
// failed with the error of the lowest failed index.
agent_async::Task<void> end_fan_out(Run& run, NodeId node) {
  auto found = run.fan_out_states().find(node);
  if (found == run.fan_out_states().end() || !found->second.mark_ended()) co_return;
  FanOutState& state = found->second;
  store_collected(run, node, state.take_collected());
  if (const FrameworkError* failure = state.lowest_failure()) {
    // The instance events have told of every failure; the node itself gets no further event.
    const FrameworkError error = *failure;
    record_failed_state(run, node, error, std::nullopt);
    co_await skip_downstream(run, node);
    co_return;
  }
  run.scheduler.mark_completed(node);
  const std::string& name = run.name(node);
  DagEvent completed = DagEvent::NodeCompleted{name, std::nullopt, *run.results.find(name), run.scope_of(node)};
  if (auto full = offer_event(run, std::move(completed))) co_await send_event(run, std::move(*full));
}

// A source that gives nothing to fan out over completes the node with no instance.
agent_async::Task<void> complete_empty(Run& run, NodeId node) {
  store_collected(run, node, Json::array());
  run.scheduler.mark_completed(node);
  DagEvent completed = DagEvent::NodeCompleted{run.name(node), std::nullopt, Json::array(), run.scope_of(node)};
  if (auto full = offer_event(run, std::move(completed))) co_await send_event(run, std::move(*full));
}

}  // namespace

agent_async::Task<void> dispatch_fan_out(Run& run, NodeId node) {
  const NodePlan::Each& each = *run.plans[node].each;
  // The source entry alone is read, in place; holding it keeps it alive while instances start.
  const transform::SharedJson source = run.results.share(each.agent);
  const Json* array = source ? condition::resolve_path(*source, each.field_path) : nullptr;
  if (array == nullptr || !array->is_array() || array->empty()) {
    co_await complete_empty(run, node);
    co_return;
  }
  const std::uint64_t count = array->size();
  run.fan_out_states().insert_or_assign(node, FanOutState(count));
  const std::string& name = run.name(node);
  for (std::uint64_t index = 0; index < count; ++index) {
    const ElementContext element{&(*array)[index], index, count};
    auto input = assemble_and_validate(run, node, element, nullptr);
    std::string label = instance_label(name, index);
    if (input) {
      DagEvent started = DagEvent::NodeStarted{name, label, run.scope_of(node)};
      if (auto full = offer_event(run, std::move(started))) co_await send_event(run, std::move(*full));
      spawn_worker(run, node, FanOutInstance{std::move(label), index}, std::move(*input));
      continue;
    }
    FrameworkError error = std::move(input).error();
    FanOutState& state = run.fan_out_states().at(node);
    state.record_failure(index, error);
    const bool complete = state.is_complete();
    DagEvent failed = DagEvent::NodeFailed{name, std::move(label), std::move(error), run.scope_of(node)};
    if (auto full = offer_event(run, std::move(failed))) co_await send_event(run, std::move(*full));
    // Complete here only when every element failed its assembly: no instance has run yet.
    if (complete) co_await end_fan_out(run, node);
  }
}

agent_async::Task<void> apply_fan_out_outcome(Run& run, CompletionOutcome outcome) {
  const NodeId node = outcome.node;
  const std::string& name = run.name(node);
  const FanOutInstance& instance = *outcome.instance;
  auto found = run.fan_out_states().find(node);
  FanOutState* state = found == run.fan_out_states().end() ? nullptr : &found->second;
  DagEvent event;
  if (outcome.result) {
    event = DagEvent::NodeCompleted{name, instance.label, *outcome.result, run.scope_of(node)};
    if (state != nullptr) state->record_success(instance.index, std::move(*outcome.result));
  } else {
    if (state != nullptr) state->record_failure(instance.index, outcome.result.error());
    event = DagEvent::NodeFailed{name, instance.label, std::move(outcome.result).error(), run.scope_of(node)};
  }
  const bool complete = state != nullptr && state->is_complete();
  if (auto full = offer_event(run, std::move(event))) co_await send_event(run, std::move(*full));
  if (complete) co_await end_fan_out(run, node);
}

}  // namespace agent_dag::execution
