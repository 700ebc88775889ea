#pragma once

// The checks of the condition language. Workflows gate nodes and end loops with short condition
// texts; `parse` tells whether such a text is well formed and, if not, names the first fault. It
// builds and keeps nothing: the evaluator (evaluator.hpp) reads the text again each time it
// decides it. The graph derivation checks each worker's condition with `parse`; loop conditions
// and the conditions inside bindings reach the evaluator unchecked, and it accepts any text.
//
// A condition is one of: not(C); and(C1, C2); or(C1, C2); is_empty(O); O1 op O2 with op one of
// "==", "!=", ">", "<", ">=", "<="; O in [L]; O exists (white space before exists); or an operand
// O standing alone. An operand is len(O); a text between two single or two double quotes (no
// escapes); a list literal [O1, O2, ...]; a workflow-input path "$." followed by "."-separated
// segments; true, false or null; a decimal number text (decimal_number.hpp); or a node output
// reference, an identifier followed by "."-separated segments. Segments after the first are
// identifiers or digit runs. Parentheses only delimit function arguments; there is no grouping
// and no infix boolean operator.
//
// Every refusal is a BINDING_PARSE_ERROR FrameworkError with one of the messages of
// parse_error.hpp. Function forms and list literals may nest `kMaxNesting` levels deep; a
// deeper text is refused with "condition is nested more than 128 levels deep". All functions are
// pure, keep no state and may run on any thread.

#include <expected>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_dag::condition {

// Checks a whole condition text: first that its parentheses, brackets and quotes balance, then
// its trimmed text as a condition (`parse_bool`). Refusals, the first fault found:
// "unbalanced parenthesis `)`" / "unbalanced bracket `]`" at the first closing character without
// an opener; at the end, in this order, "unbalanced parenthesis", "unbalanced bracket",
// "unterminated string literal"; then any refusal of `parse_bool`.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> parse(std::string_view text);

// Checks that `text`, trimmed, is a condition. Refusals: "condition expression is empty" (an
// empty text, not() or an empty and/or argument); "expected exactly two arguments, got {n}";
// "unknown function `{name}` (known: not, and, or, is_empty, len)"; "comparison is missing its
// left-hand side" / "... right-hand side"; "`exists` requires a left-hand reference"; a refusal of
// `parse_operand` or `parse_list_literal` for a side of a comparison; the nesting refusal.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> parse_bool(std::string_view text);

// Checks that `text`, trimmed, is an operand. Refusals: "operand is empty"; "unknown function
// `{name}` in operand position (only `len` is allowed here)"; "unterminated string literal";
// "string literal contains an unescaped matching quote"; "`$.` reference requires a path";
// "invalid `$.` path segment `{segment}`"; "invalid operand `{operand}`"; "invalid path segment
// `{segment}` in operand `{operand}`"; a refusal of `parse_list_literal`; the nesting refusal.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> parse_operand(std::string_view text);

// Checks that `text`, trimmed, is a list literal: "[", operands separated by top-level commas,
// "]"; "[]" and "[ ]" are empty lists. Refusals: "list literal must be enclosed in `[...]`", the
// first refusal of `parse_operand` for an item (an empty item gives "operand is empty"), the
// nesting refusal.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> parse_list_literal(std::string_view text);

}  // namespace agent_dag::condition
