#pragma once

// How a run's binding overrides combine with a worker's own bindings: field by field, the
// override wins. Graph derivation uses it for every node, in both of its passes.

#include <optional>

#include "agent_dag/graph/dag_node_info.hpp"

namespace agent_dag::derive {

// A copy of `base` in which every entry of `overrides` (when given) replaces the entry of the
// same field or is added. Without overrides the result equals `base`. Borrows both arguments for
// the call; cannot fail; pure.
[[nodiscard]] graph::BindingMap merge_bindings(const graph::BindingMap& base, const graph::BindingMap* overrides);

}  // namespace agent_dag::derive
