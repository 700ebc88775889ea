#pragma once

// The scanners of the condition language, shared by the checks (parser.hpp) and the evaluator
// (evaluator.hpp). Conditions are never turned into a syntax tree: both sides read the text again
// with these functions each time. A text is examined byte by byte; a single or double quote
// opens a quoted stretch that runs to the next occurrence of the same character, with no escapes
// and nothing special inside it; "(" and ")" move the parenthesis depth and "[" and "]" the
// bracket depth, kept apart. A position is at top level when it is outside quotes and both depths
// are exactly zero (a stray closing character takes a depth below zero, and positions stay off
// top level until it is back). Operators and separators are ASCII, so a multi-byte character is
// never taken for one and never cut. The scanners return views into the text they were given;
// they are pure, keep no state and may run on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/error/framework_error.hpp"

namespace agent_dag::condition {

// The comparison operators, each written as its text: "==", "!=", ">", "<", ">=", "<=", and " in "
// (a space, in, a space) for membership in a list.
enum class CompareOp : std::uint8_t { Eq, Ne, Gt, Lt, Ge, Le, In };

// A condition cut at its comparison operator. Both sides are views into the text, untrimmed.
struct ComparisonSplit {
  std::string_view left;
  CompareOp op = CompareOp::Eq;
  std::string_view right;

  friend bool operator==(const ComparisonSplit&, const ComparisonSplit&) = default;
};

// The two arguments of and(...) and or(...), views into the argument text, untrimmed.
using ArgumentPair = std::pair<std::string_view, std::string_view>;

// The text of `op` as it is written ("==", " in ", ...).
[[nodiscard]] std::string_view to_text(CompareOp op) noexcept;

// The leftmost top-level operator of `text`, or nothing when there is none. At each top-level
// position the two-byte operators "==", "!=", ">=", "<=" are tried first, then "<" and ">", then
// " in "; the first position with an operator wins.
[[nodiscard]] std::optional<ComparisonSplit> split_comparison(std::string_view text);

// `text` cut at every top-level ",". The pieces are untrimmed and never fewer than one: an empty
// text gives one empty piece and a trailing comma a trailing empty piece. Braces are not tracked.
[[nodiscard]] std::vector<std::string_view> split_top_level_commas(std::string_view text);

// The two top-level pieces of `text`. Fails with BINDING_PARSE_ERROR "expected exactly two
// arguments, got {n}" when `text` has n ≠ 2 pieces (an empty text has one).
[[nodiscard]] std::expected<ArgumentPair, agent_proto::FrameworkError> split_two_args(std::string_view text);

// The argument of `text` when it is a call form of `keyword`, or nothing. `text` is expected
// trimmed. It is a call form when it starts with `keyword`, the rest after the keyword with its
// leading white space removed is at least two bytes long and starts with "(", and `text` ends
// with ")". The argument is the text between that "(" and the final ")", untrimmed. The
// parentheses are not matched against each other.
[[nodiscard]] std::optional<std::string_view> call_form_argument(std::string_view text, std::string_view keyword);

// The name of a call of a function that `known` does not list, as an owned copy, or nothing.
// `text` is trimmed first. It is a call when it starts with a non-empty run of ASCII letters,
// digits and "_" directly followed by "(", and the ")" that closes that "(" (quoted stretches
// skipped, parentheses counted) is its last byte. Names compare exactly: foo(x) and NOT(x) are
// reported, foo (x) and f(a) + g(b) are not calls.
[[nodiscard]] std::optional<std::string> leading_unknown_call_name(std::string_view text,
                                                                   std::span<const std::string_view> known);

// True when `text` is an ASCII identifier: a letter or "_", then letters, digits or "_".
[[nodiscard]] bool is_identifier(std::string_view text) noexcept;

// True when `text` is a non-empty run of ASCII digits.
[[nodiscard]] bool is_digit_run(std::string_view text) noexcept;

// True when `c` is the single or the double quote character.
[[nodiscard]] constexpr bool is_quote(char c) noexcept { return c == '\'' || c == '"'; }

// Where a scan of a whole text ended: the parenthesis and bracket depths, the first position at
// which either went below zero, and whether a quoted stretch was left open.
struct BalanceScan {
  std::int64_t parenthesis_depth = 0;
  std::int64_t bracket_depth = 0;
  // Set at the first ")" that took the parenthesis depth below zero, or the first "]" that took
  // the bracket depth below zero, whichever came first; the closing character found there.
  std::optional<char> first_stray_closer;
  bool open_quote = false;
};

// Scans the whole of `text` with the rules above.
[[nodiscard]] BalanceScan scan_balance(std::string_view text) noexcept;

}  // namespace agent_dag::condition
