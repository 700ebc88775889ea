#pragma once

// Node input assembly: the whole input object of a node about to be dispatched (an ordinary
// node, each fan-out instance, each call of a loop's head or tail). Every field the node binds
// is evaluated (binding_evaluator.hpp); the fields of the workflow input that the node does not
// bind pass through unchanged. Validating the result against the worker's schema, stream
// references and race winners are the executor's business, done after assembly.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "agent_dag/transform/loop_state.hpp"
#include "agent_dag/transform/node_results.hpp"
#include "agent_proto/binding/binding.hpp"
#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::transform {

// A node's bindings after all overrides: input field name to binding, in ascending byte order
// of the names.
using BindingMap = std::map<std::string, agent_proto::Binding>;

// The input object of a node with `bindings`, in the context of `evaluate_binding` (the node
// results, the workflow input, the fan-out element, index and count, the loop state and the
// lenient flag, passed to every evaluation unchanged; all borrowed for the call).
//
// Fields are evaluated in ascending order of their names, so the error reported among several is
// always the same one. A binding that yields a value (null included) sets its field; one that
// yields nothing leaves it out, and the workflow input's field of that name is not used instead.
// When the workflow input is an object, each of its members whose name no binding names is
// copied in; any other input adds nothing. race() and stream() fields are always absent: the
// executor fills them. Keys of the result are in ascending byte order.
//
// Errors, the first one ending the assembly (no partial object is returned):
// - a binding text that does not parse: its BINDING_PARSE_ERROR, unchanged;
// - any error of `evaluate_binding`, unchanged: a strict field reference to a node without
//   output (BINDING_MAPPING_FAILED "Output from agent '{agent}' not available"), a when()
//   condition that cannot be decided.
//
// Pure: reads its arguments only, holds no lock and may run on any thread, for several nodes at
// once; the node results are a snapshot the caller took.
[[nodiscard]] std::expected<agent_proto::Json, agent_proto::FrameworkError> assemble_input_with_mode(
    const BindingMap& bindings, const NodeResults& results, const agent_proto::Json& input,
    const agent_proto::Json* element, std::optional<std::uint64_t> index, std::optional<std::uint64_t> count,
    const LoopState* loop_state, bool lenient);

// A binding resolved ahead of assembly: the field it sets (a key of the node's binding map) and
// its expression, or the error its text failed to parse with.
using ResolvedBinding =
    std::pair<const std::string*, std::expected<agent_proto::BindingExpr, agent_proto::FrameworkError>>;

// As `assemble_input_with_mode`, with every binding of `bindings` resolved already: `resolved`
// holds them in the map's order, one per binding, so no binding text is parsed again. The
// result and the errors are those of `assemble_input_with_mode`.
[[nodiscard]] std::expected<agent_proto::Json, agent_proto::FrameworkError> assemble_resolved_input(
    const BindingMap& bindings, std::span<const ResolvedBinding> resolved, const NodeResults& results,
    const agent_proto::Json& input, const agent_proto::Json* element, std::optional<std::uint64_t> index,
    std::optional<std::uint64_t> count, const LoopState* loop_state, bool lenient);

}  // namespace agent_dag::transform
