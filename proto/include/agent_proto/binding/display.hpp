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

// The display form of `expr`. Cannot fail. Parsing it gives an equal expression back:
// - always for input, literal, each_index, each_count, collect_count, loop_index, loop_previous;
// - for field_ref when the path is not empty, no name or segment holds a ".", the agent has no
//   leading and the last segment no trailing white space, and no earlier grammar form takes the
//   text (a field reference whose agent is "each('a" renders as each('a.b'), an each);
// - for each when the path is not empty and no name or segment holds a ".";
// - for collect when it has no condition (never rendered) and no name or segment holds a "."
//   or a ","; for loop when its default is null (never rendered), its path is not empty and
//   the same holds;
// - never for on_failure and on_complete (the accessor shows its variant name, which the
//   grammar refuses) nor for the kinds rendered in their debug form.
std::string display(const BindingExpr& expr);

}  // namespace agent_proto::binding
