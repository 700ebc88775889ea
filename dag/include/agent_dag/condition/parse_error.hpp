#pragma once

// The refusals of the condition language. A condition text that cannot be checked or decided is
// refused with a FrameworkError of code BINDING_PARSE_ERROR whose message names the first fault
// found; it carries no details and no partial output and is never retryable. Every message text
// of the language is written here and nowhere else; this header does not scan or check text.

#include <cstddef>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::condition {

// The deepest nesting of function forms (not, and, or, is_empty, len) and list literals that the
// checks and the evaluator follow. A text nested this deep is handled; one level more is refused
// with `message::too_deep()`. It is the system's one nesting bound on outside input (128).
inline constexpr std::size_t kMaxNesting = agent_proto::json::kMaxNesting;

// True when `depth` lies beyond the bound. The text of a whole condition is at depth 0; the
// argument of a function form and the items of a list literal are one level deeper than the
// text around them.
[[nodiscard]] constexpr bool exceeds_nesting(std::size_t depth) noexcept { return depth > kMaxNesting; }

// A refusal carrying `message`: code BINDING_PARSE_ERROR, no details, no partial output, not
// retryable. Cannot fail.
[[nodiscard]] agent_proto::FrameworkError parse_error(std::string_view message);

namespace message {

inline constexpr std::string_view kUnbalancedClosingParenthesis = "unbalanced parenthesis `)`";
inline constexpr std::string_view kUnbalancedClosingBracket = "unbalanced bracket `]`";
inline constexpr std::string_view kUnbalancedParenthesis = "unbalanced parenthesis";
inline constexpr std::string_view kUnbalancedBracket = "unbalanced bracket";
inline constexpr std::string_view kUnterminatedString = "unterminated string literal";
inline constexpr std::string_view kEmptyCondition = "condition expression is empty";
inline constexpr std::string_view kMissingLeftSide = "comparison is missing its left-hand side";
inline constexpr std::string_view kMissingRightSide = "comparison is missing its right-hand side";
inline constexpr std::string_view kExistsWithoutReference = "`exists` requires a left-hand reference";
inline constexpr std::string_view kEmptyOperand = "operand is empty";
inline constexpr std::string_view kUnescapedMatchingQuote = "string literal contains an unescaped matching quote";
inline constexpr std::string_view kInputPathWithoutSegments = "`$.` reference requires a path";
inline constexpr std::string_view kListNotBracketed = "list literal must be enclosed in `[...]`";

// "expected exactly two arguments, got {count}".
[[nodiscard]] std::string expected_two_arguments(std::size_t count);
// "unknown function `{name}` (known: not, and, or, is_empty, len)".
[[nodiscard]] std::string unknown_function(std::string_view name);
// "unknown function `{name}` in operand position (only `len` is allowed here)".
[[nodiscard]] std::string unknown_operand_function(std::string_view name);
// "invalid `$.` path segment `{segment}`".
[[nodiscard]] std::string invalid_input_path_segment(std::string_view segment);
// "invalid operand `{operand}`".
[[nodiscard]] std::string invalid_operand(std::string_view operand);
// "invalid path segment `{segment}` in operand `{operand}`".
[[nodiscard]] std::string invalid_path_segment(std::string_view segment, std::string_view operand);
// "condition is nested more than 128 levels deep" (the bound is `kMaxNesting`).
[[nodiscard]] std::string too_deep();

}  // namespace message
}  // namespace agent_dag::condition
