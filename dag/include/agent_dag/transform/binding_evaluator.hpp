#pragma once

// Binding evaluation: the value a binding expression stands for at the moment a node is about
// to run, read from the run's node results, the workflow input, the current fan-out element and
// the state of the enclosing loop. Input assembly (input_assembly.hpp) evaluates every binding
// of a node this way. Parsing binding texts is `Binding::resolve`'s business, not this one's.
//
// No value and null differ: an expression yields a JSON value (null included) or nothing at
// all. Most missing data yields nothing; only a field reference to a node without output fails,
// and only in strict mode. Values are read where they lie and copied once, into the result.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "agent_dag/transform/loop_state.hpp"
#include "agent_dag/transform/node_results.hpp"
#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::transform {

// A copy of the value that `path` designates inside `value`, or no value. Each segment steps
// into a list by index (an optional "+", then at least one ASCII digit, leading zeros allowed,
// within the unsigned 64-bit range and below the length) or into an object by the key equal to
// it byte for byte; any other step, or a step into a null, bool, number or text, finds nothing.
// An empty path yields the whole value. Cannot fail; pure.
[[nodiscard]] std::optional<agent_proto::Json> resolve_path(const agent_proto::Json& value,
                                                            std::span<const std::string> path);

// The value of `expr` for a node about to run. The context, all borrowed for the call and never
// changed:
// - `results`: the node-results map (node_results.hpp);
// - `input`: the workflow input;
// - `element`, `index`, `count`: the element, its position from 0 and the number of elements of
//   the current fan-out instance; null and absent for any other node;
// - `loop_state`: the state of the loop the node runs in; null outside a loop;
// - `lenient`: true when a field reference to a node without output yields no value instead of
//   failing (the node's skip policy is "skip_optional").
//
// Returns a copy of the value, or no value. Kind by kind: a field reference walks the output of
// its node (the entry under the node's name); input() one top-level field of the input;
// each()/each_index()/each_count() the fan-out context (no value outside a fan-out);
// collect() the items of "{agent}#collected" (else the node's own output as a one-item list, else
// none), kept where the condition holds for the item alone and walked along the path, dropping
// items the path misses; collect_count() the length of "{agent}#collected", else 1; merge the
// objects of its sources, the last source winning a key; concat the lists of its sources;
// coalesce the first source value that is not null; default the primary, or the fallback when it
// yields nothing or null; when the branch its condition chooses (only that one is evaluated);
// on_failure() "{agent}#error", "#partial" or "#attempts"; on_complete() "{agent}#status", or the
// output or "{agent}#error" with null for a missing one; loop() the default in the first
// iteration or without a tail output, else the tail output walked along the path;
// loop_index() the iteration; loop_previous() the head output; race() and stream() never a value
// (the executor fills those fields itself).
//
// Errors, the first one ending the evaluation:
// - BINDING_MAPPING_FAILED "Output from agent '{agent}' not available": a field reference, in
//   strict mode, to a node with no entry in `results`;
// - a when() condition that cannot be decided: the condition language's error, unchanged
//   (collect() filters swallow such errors and drop the item instead);
// - BINDING_PARSE_ERROR "binding expression is nested more than 128 levels deep": an expression
//   tree deeper than the JSON nesting bound, which no reader of bindings produces.
//
// Pure: holds no lock and may run on any thread, for several nodes at once.
[[nodiscard]] std::expected<std::optional<agent_proto::Json>, agent_proto::FrameworkError> evaluate_binding(
    const agent_proto::BindingExpr& expr, const NodeResults& results, const agent_proto::Json& input,
    const agent_proto::Json* element, std::optional<std::uint64_t> index, std::optional<std::uint64_t> count,
    const LoopState* loop_state, bool lenient);

}  // namespace agent_dag::transform
