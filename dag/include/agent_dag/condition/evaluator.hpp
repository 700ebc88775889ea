#pragma once

// Deciding conditions. `evaluate` tells whether a condition text (parser.hpp gives the language)
// holds for the data of a running workflow: the outputs of the finished nodes and the workflow
// input. The text is read afresh on every call with the shared scanners (scanner.hpp); nothing
// is kept between calls. Evaluation is lenient: a name without an output, a path that leads
// nowhere and values that cannot be compared give a missing value or false. It refuses only an
// and(...) or or(...) without exactly two arguments, and a text nested deeper than `kMaxNesting`
// function forms; both are BINDING_PARSE_ERROR FrameworkErrors (parse_error.hpp).
//
// Operand values: missing (not the same as null), or a JSON value. Number literals of a condition
// are floating point; len(...) gives a non-negative integer. `==` and `!=` compare numbers by
// value (3 equals 3.0) and everything else exactly; `in` and the items of lists and objects
// compare exactly, so the integer 3 and the float 3.0 differ there.
//
// All functions are pure, hold no lock and may run on any thread; the caller keeps the context
// unchanged for the length of a call.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_dag/condition/node_outputs.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::condition {

// What a condition reads, borrowed for one call and never changed: the node outputs by name and
// the workflow input, which "$." paths read.
struct EvalContext {
  NodeOutputs outputs;
  const agent_proto::Json& input;
};

// Decides the condition `text` (surrounding white space ignored) against `outputs` and `input`.
// Returns true or false. Fails with BINDING_PARSE_ERROR "expected exactly two arguments, got {n}"
// for an and/or that is decided and has n ≠ 2 top-level arguments, and with "condition is nested
// more than 128 levels deep" when the function forms decided go deeper than that. Branches that
// and/or never decide are never read, so their faults are not reported.
[[nodiscard]] std::expected<bool, agent_proto::FrameworkError> evaluate(std::string_view text, NodeOutputs outputs,
                                                                        const agent_proto::Json& input);

// Decides `text`, trimmed, in `context`; the same results and errors as `evaluate`. Binding
// evaluation calls it with contexts of its own.
[[nodiscard]] std::expected<bool, agent_proto::FrameworkError> eval_bool(std::string_view text,
                                                                         const EvalContext& context);

// The value of the operand `text`, trimmed, in `context`: a copy of the value, or nothing when it
// is missing. Fails only with the nesting refusal for len(...) nested deeper than the bound.
[[nodiscard]] std::expected<std::optional<agent_proto::Json>, agent_proto::FrameworkError> eval_value(
    std::string_view text, const EvalContext& context);

// The value reached from `value` by taking `segments` in order, or null when the walk leads
// nowhere. On a list a segment selects an item by index ("+" allowed before the digits, leading
// zeros allowed, no "-", below the length); on an object it selects the member with exactly that
// key; on anything else nothing is selected. No segments give `value` itself. The result points
// into `value` and lives as long as it does; callers copy it where they keep it.
[[nodiscard]] const agent_proto::Json* resolve_path(const agent_proto::Json& value,
                                                    std::span<const std::string_view> segments);
// The same walk along segments held as texts (the field paths of binding expressions).
[[nodiscard]] const agent_proto::Json* resolve_path(const agent_proto::Json& value,
                                                    std::span<const std::string> segments);

// Equality of two operand values, each null when missing: two missing values are equal and a
// missing one equals nothing else; two numbers are equal when their 64-bit floating-point values
// are (an integer beyond 2^53 is rounded first); other values are equal when they are exactly
// equal (same kind, texts byte by byte, lists and objects item by item with numbers compared by
// representation).
[[nodiscard]] bool loose_eq(const agent_proto::Json* a, const agent_proto::Json* b);

}  // namespace agent_dag::condition
