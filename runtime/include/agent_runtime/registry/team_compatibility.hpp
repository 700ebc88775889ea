#pragma once

// Team compatibility analysis: whether a team still fits the workers registered now. Teams are
// declared once and run against whatever workers are registered at the time; a worker that is
// re-registered with another schema, or leaves, can break them. The analysis lists every such
// problem with a description, the bindings concerned and a suggested fix. It reads declarations
// through a `RegistryView` (the live registry, for registration warnings and health checks) and
// changes nothing; it never fails.

#include <string_view>
#include <vector>

#include "agent_dag/closure/registry_view.hpp"
#include "agent_proto/capability/team_health_report.hpp"

namespace agent_runtime::registry {

// The incompatibilities of `team`, in the order found; empty when `view` has no such team.
//
// When the team's closure (`compute_closure` with `view`) fails, exactly one structural finding
// with empty bindings and scope, chosen from the error's details: a missing member worker
// ("Team '{R}' lists member worker '{W}' which is not registered"), else a missing sub-team
// ("Sub-team '{S}' referenced by '{R}' is not registered"), else a cycle listed under
// "team_cycle" or "cycle" ("Dependency cycle detected: {names joined by " -> "}"), else the
// error's own message.
//
// Otherwise, for each closure node in closure order (scope: the node's scope path): the node's
// worker gone since the walk ("Worker deregistered between closure walk and health check");
// then for each text in its input schema's "required" list: no binding ("New required field
// '{F}' added to input schema"); a plain field reference whose source worker is gone ("Binding
// source worker '{A}' is no longer registered"), whose source field the source's output schema
// no longer describes ("Source field '{P}' no longer exists in '{A}' output schema"), or whose
// source field's schema does not fit the target field's ("Type mismatch on '{F}': {reason}").
// Bindings of other kinds, bindings that do not parse and required fields the worker's input
// schema does not describe are passed over. A and P are the binding's node name and dotted path
// as written.
//
// Reads `view` afresh at every step and holds nothing between steps. Runs on the caller's thread.
[[nodiscard]] std::vector<agent_proto::TeamIncompatibility> team_incompatibilities(
    const agent_dag::closure::RegistryView& view, std::string_view team);

}  // namespace agent_runtime::registry
