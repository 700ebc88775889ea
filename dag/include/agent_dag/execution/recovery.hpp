#pragma once

// Recovery bindings: a node that reads an upstream node's failure record or completion status
// (on_failure(), on_complete()) is meant to run when that node fails, so failure propagation
// leaves it pending instead of skipping it. These tests decide which nodes that are.

#include <string>
#include <string_view>
#include <vector>

#include "agent_dag/graph/dag_node_info.hpp"
#include "agent_proto/binding/binding_expr.hpp"

namespace agent_dag::execution {

// True when `expr` reads a recovery of `upstream`: an on_failure() or on_complete() naming it
// exactly (whatever the accessor), or such an expression among the sources of a merge, concat
// or coalesce, in the primary of a default (not its fallback) or in either branch of a when (not
// its condition), at any depth. Every other kind is no recovery. Pure; no recursion.
[[nodiscard]] bool expr_mentions_recovery_for(const agent_proto::BindingExpr& expr, std::string_view upstream);

// The nodes `expr` reads a recovery of, in the order met, duplicates kept.
[[nodiscard]] std::vector<std::string> recovery_agents(const agent_proto::BindingExpr& expr);

// True when one of `node`'s bindings resolves to an expression that mentions a recovery of
// `upstream`; a binding that does not parse counts as none. Pure.
[[nodiscard]] bool node_has_recovery_for(const graph::DagNodeInfo& node, std::string_view upstream);

}  // namespace agent_dag::execution
