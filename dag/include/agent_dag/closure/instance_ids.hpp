#pragma once

// Instance ids of a team closure and the rewriting of bindings to them. A worker with one
// instance keeps its name; a worker with several gets "{worker}@{scope joined with "/"}" per
// instance. Every binding is then rewritten so that each agent it names is the id of the
// producer instance that serves the consumer: the only instance, or the deepest one whose scope
// is within reach of the consumer's scope.

#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_dag/closure/closure.hpp"
#include "agent_dag/closure/scope.hpp"
#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_dag::closure {

// One instance of a producer worker.
struct ProducerInstance {
  Scope scope;
  std::string instance_id;
};

// Worker name to its instances, in closure order.
using ProducerTable = std::unordered_map<std::string, std::vector<ProducerInstance>>;

// Sets every node's `instance_id` and replaces its bindings with structured bindings whose
// agents are producer instance ids (or agent names that have no instance in the closure).
// Errors, the first ending the step (nodes already rewritten stay rewritten):
// - BINDING_PARSE_ERROR "Worker '{worker}' field '{field}' (rewrite pass): {text form of the
//   parse error}", no details;
// - the error of `resolve_producer_instance_id`, unchanged.
// Runs on the caller's thread.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> assign_instance_ids_and_rewrite_bindings(
    std::vector<ClosureNode>& nodes);

// The name to put in place of producer `producer` in a binding of consumer `consumer` at
// `consumer_scope`: `producer` itself when it has no instance; the id of its only instance; else
// the instance within reach with the longest scope (the first of equally long ones). Error:
// DAG_VALIDATION_FAILED "Binding from consumer '{C}' at scope {S} references multi-instance
// producer '{P}' with no in-scope instance (candidates: {scopes})." with details {"consumer",
// "consumer_scope", "producer", "candidate_scopes"}. Pure.
[[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> resolve_producer_instance_id(
    const std::string& producer, const std::string& consumer, const Scope& consumer_scope,
    const ProducerTable& table);

// `expr` with every agent it names replaced through `resolve_producer_instance_id`: the agent of
// every single-agent kind, each agent of a race, and recursively the sources of merge, concat and
// coalesce, the primary of default and both branches of when; field paths, conditions,
// accessors and defaults are kept. Error: the first of `resolve_producer_instance_id`. Recursion
// follows the expression's nesting, which the JSON reader bounds. Pure.
[[nodiscard]] std::expected<agent_proto::BindingExpr, agent_proto::FrameworkError> rewrite_expr_agents(
    agent_proto::BindingExpr expr, const std::string& consumer, const Scope& consumer_scope,
    const ProducerTable& table);

}  // namespace agent_dag::closure
