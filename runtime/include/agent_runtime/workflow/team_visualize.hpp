#pragma once

// The graph a registered team would run, rendered without running it ("registry.team_visualize"):
// the team closed over its nested teams as a run's target is, its graph derived by the same
// routine as a run's (`graph_from_closure` with the rendering's parameters: no run options, teams
// with entry or exit bindings still drawn), then written as Mermaid, DOT, the graph's JSON value
// or the indented text tree.
//
// A rendering never grows without bound: a team that lists the same sub-team many times at many
// levels names exponentially many members, and the text tree draws a node once per path that
// reaches it. Each rendering visits at most `kMaxRenderedNodes` nodes (members met by the
// closure's walk, nodes of the graph, lines of the text tree) and writes at most
// `kMaxRenderedBytes`; past either it fails with `graph_too_large` and nothing else is affected.

#include <cstddef>
#include <expected>
#include <string_view>

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/registry/registry.hpp"

namespace agent_runtime::workflow {

// The most nodes one rendering visits.
inline constexpr std::size_t kMaxRenderedNodes = 10000;
// The most bytes one rendering writes (for "json", its compact text).
inline constexpr std::size_t kMaxRenderedBytes = std::size_t{1} << 20;

// PROTO_MALFORMED_MESSAGE "team graph too large to render", no details, not retryable.
[[nodiscard]] agent_proto::FrameworkError graph_too_large();

// The graph of the registered team `team`. Errors:
// - REGISTRY_NOT_FOUND "Team '{team}' is not registered" {"team"} (also when only a worker has the
//   name);
// - `graph_too_large` when the closure's walk meets more than `kMaxRenderedNodes` members, or the
//   graph has more than `kMaxRenderedNodes` nodes;
// - the closure's other errors and those of the teams' loop endpoints, unchanged;
// - REGISTRY_NOT_FOUND "Worker '{}' resolved by the closure walker but missing from the registry";
// - DAG_VALIDATION_FAILED "Failed to derive DAG for visualization: {the derivation error's debug
//   form}".
// Reads the registry afresh at every lookup; changes nothing; never waits.
[[nodiscard]] std::expected<agent_dag::graph::DagGraph, agent_proto::FrameworkError> build_team_visualize_dag(
    const registry::Registry& registry, std::string_view team);

// "registry.team_visualize": {"team", "format", "content"} for the text parameter "team" and the
// text parameter "format" ("mermaid" when absent or not a text), "content" being the Mermaid, DOT
// or text-tree text, or for "json" the graph's JSON value. Errors, in this order:
// - PROTO_MALFORMED_MESSAGE "registry.team_visualize requires a 'team' name";
// - those of `build_team_visualize_dag`;
// - PROTO_MALFORMED_MESSAGE "registry.team_visualize: unknown format '{format}' (expected mermaid,
//   dot, json, or ascii)" {"requested_format", "supported_formats", "team"} (names compared
//   exactly);
// - `graph_too_large` when the rendering passes its bounds;
// - INTERNAL_ERROR "print_graph: {reason}" when the text tree cannot be written.
// Changes nothing; never waits.
[[nodiscard]] std::expected<agent_proto::Json, agent_proto::FrameworkError> team_visualize(
    const registry::Registry& registry, const agent_proto::Json& params);

}  // namespace agent_runtime::workflow
