#pragma once

// The display form of a binding expression: its text rendering, used wherever an expression is
// shown as text (the label of a graph edge, the "binding_expression" detail of a mapping
// failure). Kinds with a text form are rendered in it (`agent.path`, `input("f")`,
// `literal(1)`, `each("a.items")`, `on_failure("a").Error`, ...); the others (merge, concat,
// coalesce, default, when, race, stream) fall back to their debug form. Names and path
// segments are inserted as they are, without escaping, so parsing the rendering gives the
// expression back only for some kinds and values; it is a rendering, not a writer.

#include <string>

#include "agent_proto/binding/binding_expr.hpp"

namespace agent_proto::binding {

// The display form of `expr`. Parses back to an equal expression for input, literal,
// each_index, each_count, collect_count, loop_index and loop_previous always; for field_ref,
// each, collect and loop when the path (or, for collect, the agent) holds no "." (nor a "," for
// collect and loop), collect has no condition and loop has a null default, and a field_ref
// has a non-empty path that the earlier grammar forms do not catch; never for on_failure and
// on_complete (the accessor is shown by its variant name) or for the debug-form kinds.
// Cannot fail.
std::string display(const BindingExpr& expr);

}  // namespace agent_proto::binding
