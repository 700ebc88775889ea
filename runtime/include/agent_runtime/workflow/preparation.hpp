#pragma once

// Preparation turns a run request's source into a graph ready to execute: it looks the named
// workers (and for a target the teams around them) up in the live registry, derives the graph,
// applies the run's options, attaches each node's validation policies with the level that set
// them ("worker:{name}", "submission", or the team levels of a closure), and finalises the
// execution. It does not wait, registers nothing and starts nothing: a failed preparation leaves
// no trace.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/workflow/prepared_execution.hpp"
#include "agent_runtime/workflow/run_request.hpp"

namespace agent_runtime::workflow {

// The worker-list preparation of the run `run_id`: the graph derived directly from `workers` with
// the options' binding overrides, loops and node overrides (keyed by worker name); each listed
// worker's node gets the worker's declared policies, then the "validation_policies" of its
// "node_overrides" entry (level "submission") over them. Errors: WORKER_NOT_FOUND "Worker '{}' is
// not registered" for the first unregistered name; DAG_VALIDATION_FAILED "Failed to derive DAG:
// {the derivation error's debug form}". Runs of the same declarations whose options leave the
// graph as derived (no overrides, loops or skip policies) share one graph, topology and set of
// node plans, kept in the server's run layouts; the first of them derives it. `server` must not
// be null. Never waits.
[[nodiscard]] std::expected<PreparedExecution, agent_proto::FrameworkError> prepare_workflow_execution(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, const std::vector<std::string>& workers,
    agent_proto::Json input, const DagRunOptions& options);

// Whether preparing `source` with `options` copies large worker declarations and derives a
// graph from them (`registry::Registry::worker_is_large`), work whose cost grows with the
// declarations, so that a caller on an I/O thread prepares on a pool: a worker list naming a
// large worker whose runs do not find a shared layout already derived, or a target while any
// registered worker is large (its closure is known only once walked). One look-up when no
// large worker is registered. Never waits.
[[nodiscard]] bool preparation_is_costly(const server::RuntimeServer& server, const SubmissionSource& source,
                                         const DagRunOptions& options);

// The target preparation of the run `run_id`: the target closed over nested teams, one node per
// worker instance (named by its instance id, reaching its registered worker), with the options
// looked up by instance id first and then by worker name, and the teams' loops rewritten to
// instance ids. Errors, in the order checked:
// - REGISTRY_NOT_FOUND "Submission target '{}' is neither a registered worker nor a registered
//   team." {"target"};
// - DAG_VALIDATION_FAILED "Target name '{}' is ambiguous, a worker AND a team share this name.
//   Rename one before submitting." {"matches": ["worker", "team"], "target"};
// - the closure's errors and a registration policy's refusal, unchanged;
// - DAG_VALIDATION_FAILED for a team with entry or exit bindings {"entry_bindings_count",
//   "exit_bindings_count", "team"};
// - the errors of `resolve_loop_endpoint`;
// - REGISTRY_NOT_FOUND "Worker '{}' was resolved by the closure walker but disappeared from the
//   registry before DAG derivation";
// - DAG_VALIDATION_FAILED "Failed to derive DAG: {}".
// `server` must not be null. Never waits.
[[nodiscard]] std::expected<PreparedExecution, agent_proto::FrameworkError> prepare_workflow_execution_from_target(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, const std::string& target,
    agent_proto::Json input, const DagRunOptions& options);

// A worker's instances in closure order, each as (scope path, instance id).
using InstanceTable = std::map<std::string, std::vector<std::pair<std::vector<std::string>, std::string>>, std::less<>>;

// The node name for the loop endpoint `worker` of a loop that team `team` declares at
// `declaring_scope`: the text unchanged when the worker has no instance; its instance when it has
// one; otherwise the instance whose scope path is the longest prefix of `declaring_scope` (the
// earlier one on a tie). Error: DAG_VALIDATION_FAILED "Team '{team}' declares a loop_config
// referencing worker '{worker}' which has multiple instances but no in-scope match for the team's
// path. Candidate scopes: {[["t", ...], ...]}" {"candidate_scopes", "declaring_scope", "producer",
// "team"}. Pure.
[[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> resolve_loop_endpoint(
    std::string_view worker, std::string_view team, const std::vector<std::string>& declaring_scope,
    const InstanceTable& instances);

}  // namespace agent_runtime::workflow
