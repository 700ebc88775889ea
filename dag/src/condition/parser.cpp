/*
 * Checks the syntax of a condition expression without building anything: each check returns
 * success or a BindingParseError. parse first scans the whole text for balanced parentheses,
 * brackets and quotes. check_bool then descends through not/and/or/is_empty calls, comparisons and
 * "exists" forms down to check_operand. check_operand peels len() layers and tells quoted texts,
 * lists, $. paths, literals, numbers and output references apart. A depth counter travels along
 * every recursive step, and each level tests it with exceeds_nesting, so a deeply nested text is
 * refused with the too_deep message.
 */
#include "agent_dag/condition/parser.hpp"

#include <array>
#include <cstddef>

#include "agent_dag/condition/decimal_number.hpp"
#include "agent_dag/condition/parse_error.hpp"
#include "agent_dag/condition/scanner.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_dag::condition {
namespace {

using agent_proto::text::trim_white_space;
using Checked = std::expected<void, agent_proto::FrameworkError>;

// Names allowed directly before "(" in condition position; a call form with any other name is
// refused as unknown.
constexpr std::array<std::string_view, 5> kConditionFunctions = {"not", "and", "or", "is_empty", "len"};
// In operand position only len may be called.
constexpr std::array<std::string_view, 1> kOperandFunctions = {"len"};

Checked refuse(std::string_view text) { return std::unexpected(parse_error(text)); }

Checked check_operand(std::string_view text, std::size_t depth);

Checked check_list(std::string_view text, std::size_t depth) {
  if (exceeds_nesting(depth)) return refuse(message::too_deep());
  text = trim_white_space(text);
  // An empty or all-white-space list is accepted. Otherwise each top-level comma piece must be an
  // operand one level deeper, so "[1,]" fails on its empty last piece.
  if (!text.starts_with('[') || !text.ends_with(']')) return refuse(message::kListNotBracketed);
  const std::string_view inside = text.substr(1, text.size() - 2);
  if (trim_white_space(inside).empty()) return {};
  // "[1, 'a,b']" splits into "1" and " 'a,b'", because the quoted comma is not at top level.
  for (const std::string_view item : split_top_level_commas(inside)) {
    auto checked = check_operand(item, depth + 1);
    if (!checked) return checked;
  }
  return {};
}

// A "$." path: every segment after "$." is an identifier or a digit run.
Checked check_input_path(std::string_view text) {
  // "$." alone has no segment. "$.a..b" fails later because its empty segment is neither an
  // identifier nor a digit run.
  if (text == "$.") return refuse(message::kInputPathWithoutSegments);
  // check_operand sends only texts that start with "$." here, so dropping two bytes stays in
  // range; "$.items.0.name" gives the segments items, 0 and name.
  std::string_view rest = text.substr(2);
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    if (!is_identifier(segment) && !is_digit_run(segment)) return refuse(message::invalid_input_path_segment(segment));
    if (dot == std::string_view::npos) return {};
    rest.remove_prefix(dot + 1);
  }
}

// A node output reference: an identifier, then segments that are identifiers or digit runs.
Checked check_output_reference(std::string_view text) {
  const std::size_t first_dot = text.find('.');
  // The head must be an identifier, so "1a.b" or ".x" is refused as a whole operand, while a bad
  // later segment is named on its own.
  if (!is_identifier(text.substr(0, first_dot))) return refuse(message::invalid_operand(text));
  if (first_dot == std::string_view::npos) return {};
  std::string_view rest = text.substr(first_dot + 1);
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    if (!is_identifier(segment) && !is_digit_run(segment)) {
      return refuse(message::invalid_path_segment(segment, text));
    }
    if (dot == std::string_view::npos) return {};
    rest.remove_prefix(dot + 1);
  }
}

// A quoted text: the same quote at both ends and nowhere between them.
Checked check_quoted(std::string_view text) {
  // text is not empty here, because check_operand refused empty text first. A lone quote has size
  // 1 and is reported unterminated. The other quote kind may appear inside, so "\"it's\"" passes.
  const char quote = text.front();
  if (text.size() < 2 || text.back() != quote) return refuse(message::kUnterminatedString);
  if (text.substr(1, text.size() - 2).find(quote) != std::string_view::npos) {
    return refuse(message::kUnescapedMatchingQuote);
  }
  return {};
}

Checked check_operand(std::string_view text, std::size_t depth) {
  if (exceeds_nesting(depth)) return refuse(message::too_deep());
  text = trim_white_space(text);
  if (text.empty()) return refuse(message::kEmptyOperand);
  // len(...) nests without recursion: each layer is peeled off in turn.
  while (const auto argument = call_form_argument(text, "len")) {
    if (exceeds_nesting(++depth)) return refuse(message::too_deep());
    text = trim_white_space(*argument);
    if (text.empty()) return refuse(message::kEmptyOperand);
  }
  // Tested after len is peeled, so "len(foo(x))" reports foo as unknown in operand position.
  if (const auto name = leading_unknown_call_name(text, kOperandFunctions)) {
    return refuse(message::unknown_operand_function(*name));
  }
  // Numbers are tried before output references because "1.5" would fail there: its head 1 is not
  // an identifier.
  if (is_quote(text.front())) return check_quoted(text);
  // The list keeps this depth; check_list adds one for each item.
  if (text.starts_with('[')) return check_list(text, depth);
  if (text.starts_with("$.")) return check_input_path(text);
  if (text == "true" || text == "false" || text == "null") return {};
  if (is_decimal_number_text(text)) return {};
  return check_output_reference(text);
}

Checked check_bool(std::string_view text, std::size_t depth);

Checked check_two_conditions(std::string_view argument, std::size_t depth) {
  // The arguments are split at the one top-level comma; "and(a, b, c)" gives three pieces and is
  // refused as expected_two_arguments(3).
  const auto pieces = split_two_args(argument);
  if (!pieces) return std::unexpected(pieces.error());
  auto first = check_bool(pieces->first, depth + 1);
  if (!first) return first;
  return check_bool(pieces->second, depth + 1);
}

Checked check_comparison(const ComparisonSplit& split, std::size_t depth) {
  const std::string_view left = trim_white_space(split.left);
  const std::string_view right = trim_white_space(split.right);
  if (left.empty()) return refuse(message::kMissingLeftSide);
  if (right.empty()) return refuse(message::kMissingRightSide);
  auto checked = check_operand(left, depth);
  if (!checked) return checked;
  // in takes a bracketed list on its right and every other operator takes a single operand: "x in
  // [1,2]" checks "x" as an operand and "[1,2]" as a list.
  return split.op == CompareOp::In ? check_list(right, depth) : check_operand(right, depth);
}

Checked check_bool(std::string_view text, std::size_t depth) {
  if (exceeds_nesting(depth)) return refuse(message::too_deep());
  text = trim_white_space(text);
  if (text.empty()) return refuse(message::kEmptyCondition);
  if (const auto argument = call_form_argument(text, "not")) return check_bool(*argument, depth + 1);
  if (const auto argument = call_form_argument(text, "and")) return check_two_conditions(*argument, depth);
  if (const auto argument = call_form_argument(text, "or")) return check_two_conditions(*argument, depth);
  if (const auto argument = call_form_argument(text, "is_empty")) return check_operand(*argument, depth + 1);
  // A known name not matched above, such as "len(x)", falls through and is finally checked as an
  // operand.
  if (const auto name = leading_unknown_call_name(text, kConditionFunctions)) {
    return refuse(message::unknown_function(*name));
  }
  // A comparison is looked for only after every call form, so "not(a == b)" is taken as a not
  // call; its "==" is not at top level anyway.
  if (const auto split = split_comparison(text)) return check_comparison(*split, depth);
  // "O exists" needs white space before the word; without it the word is part of an operand,
  // as in a field named exists.
  if (text.ends_with("exists")) {
    // 6 is the length of "exists". "a.b exists" leaves "a.b " whose trailing white space sends it
    // to the operand check. "a.exists" leaves "a." with no such space and is checked whole as a
    // reference. "exists" alone leaves nothing and is refused.
    const std::string_view before = text.substr(0, text.size() - 6);
    if (before.empty()) return refuse(message::kExistsWithoutReference);
    if (agent_proto::text::trailing_white_space_length(before) > 0) return check_operand(before, depth);
  }
  return check_operand(text, depth);
}

}  // namespace

std::expected<void, agent_proto::FrameworkError> parse(std::string_view text) {
  const BalanceScan balance = scan_balance(text);
  // Stray closers are tested first: for ")(" the final parenthesis depth is 0, so only this check
  // catches it.
  if (balance.first_stray_closer == ')') return refuse(message::kUnbalancedClosingParenthesis);
  if (balance.first_stray_closer == ']') return refuse(message::kUnbalancedClosingBracket);
  if (balance.parenthesis_depth > 0) return refuse(message::kUnbalancedParenthesis);
  if (balance.bracket_depth > 0) return refuse(message::kUnbalancedBracket);
  if (balance.open_quote) return refuse(message::kUnterminatedString);
  return check_bool(trim_white_space(text), 0);
}

// These entry points skip the balance scan, so unbalanced text reaches the structural checks
// directly.
std::expected<void, agent_proto::FrameworkError> parse_bool(std::string_view text) { return check_bool(text, 0); }

std::expected<void, agent_proto::FrameworkError> parse_operand(std::string_view text) {
  return check_operand(text, 0);
}

std::expected<void, agent_proto::FrameworkError> parse_list_literal(std::string_view text) {
  return check_list(text, 0);
}

}  // namespace agent_dag::condition
