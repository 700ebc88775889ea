/*
 * Scans condition text byte by byte for the parser: finds top-level comparison operators and
 * commas, recognises call forms, identifiers and digit runs, and measures parenthesis, bracket and
 * quote balance. ScanState is the shared tracker, and each splitting function consults it before
 * feeding it the next byte. Quotes have no escapes: a quote ends at the next byte equal to the one
 * that opened it.
 */
#include "agent_dag/condition/scanner.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "agent_dag/condition/parse_error.hpp"
#include "agent_proto/binding/lexer.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_dag::condition {
namespace {

// The state of a scan: the open quote character (0 outside quotes) and the two depths. Feeding
// it the bytes of a text in order tells, before each byte, whether that position is at top level.
class ScanState {
 public:
  bool at_top_level() const noexcept { return quote_ == 0 && parenthesis_ == 0 && bracket_ == 0; }
  bool in_quote() const noexcept { return quote_ != 0; }
  std::int64_t parenthesis_depth() const noexcept { return parenthesis_; }
  std::int64_t bracket_depth() const noexcept { return bracket_; }

  // Inside quotes only the matching quote byte counts, so in "'(]'" neither depth changes. Stray
  // closers drive a depth below zero, which scan_balance relies on, and a negative depth is never
  // top level.
  void take(char c) noexcept {
    if (quote_ != 0) {
      if (c == quote_) quote_ = 0;
      return;
    }
    switch (c) {
      case '\'':
      case '"':
        quote_ = c;
        break;
      case '(':
        ++parenthesis_;
        break;
      case ')':
        --parenthesis_;
        break;
      case '[':
        ++bracket_;
        break;
      case ']':
        --bracket_;
        break;
      default:
        break;
    }
  }

 private:
  char quote_ = 0;
  std::int64_t parenthesis_ = 0;
  std::int64_t bracket_ = 0;
};

struct OperatorText {
  std::string_view text;
  CompareOp op;
};

// In the order they are tried at one position: two-byte operators before one-byte ones, and
// " in " last.
constexpr std::array<OperatorText, 7> kOperators = {{
    {"==", CompareOp::Eq},
    {"!=", CompareOp::Ne},
    {">=", CompareOp::Ge},
    {"<=", CompareOp::Le},
    {"<", CompareOp::Lt},
    {">", CompareOp::Gt},
    {" in ", CompareOp::In},
}};

// ASCII only: any byte outside these ranges is no name character.
bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit_byte(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_name_character(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit_byte(c) || c == '_'; }

// True when the "(" at `open` is closed by the last byte of `text`: the first ")" that brings
// the count of open parentheses back to zero, quoted stretches skipped, is the last byte.
bool closes_at_end(std::string_view text, std::size_t open) noexcept {
  // For "f(a)(b)" with open at 1, the count returns to zero at index 3, which is not the last
  // byte, so the result is false. A text whose parenthesis never closes also gives false.
  std::int64_t count = 0;
  char quote = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (is_quote(c)) {
      quote = c;
    } else if (c == '(') {
      ++count;
    } else if (c == ')' && --count == 0) {
      return i + 1 == text.size();
    }
  }
  return false;
}

}  // namespace

// A value absent from kOperators yields an empty view.
std::string_view to_text(CompareOp op) noexcept {
  for (const auto& entry : kOperators) {
    if (entry.op == op) return entry.text;
  }
  return {};
}

std::optional<ComparisonSplit> split_comparison(std::string_view text) {
  ScanState state;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The test comes before byte i is taken, so the position's own byte has not yet changed the
    // state.
    if (state.at_top_level()) {
      const std::string_view rest = text.substr(i);
      // The first top-level match from the left wins, and at one position the table order decides.
      // For "a>=b", ">=" matches before ">", giving left "a" and right "b". " in " needs a space
      // on both sides, so "index" is never split.
      for (const auto& entry : kOperators) {
        if (rest.starts_with(entry.text)) {
          return ComparisonSplit{text.substr(0, i), entry.op, rest.substr(entry.text.size())};
        }
      }
    }
    state.take(text[i]);
  }
  return std::nullopt;
}

std::vector<std::string_view> split_top_level_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  ScanState state;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A top-level comma only ends a piece and is not fed to the state. Empty input yields one
    // empty piece, and "a,b," yields three, the last one empty.
    if (text[i] == ',' && state.at_top_level()) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
      continue;
    }
    state.take(text[i]);
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::expected<ArgumentPair, agent_proto::FrameworkError> split_two_args(std::string_view text) {
  const auto pieces = split_top_level_commas(text);
  if (pieces.size() != 2) return std::unexpected(parse_error(message::expected_two_arguments(pieces.size())));
  return ArgumentPair{pieces[0], pieces[1]};
}

std::optional<std::string_view> call_form_argument(std::string_view text, std::string_view keyword) {
  // The call must close at the very end: no white space may follow its ')'.
  if (!text.ends_with(')')) return std::nullopt;
  return agent_proto::binding::call_argument(text, keyword);
}

std::optional<std::string> leading_unknown_call_name(std::string_view text, std::span<const std::string_view> known) {
  text = agent_proto::text::trim_white_space(text);
  std::size_t name_length = 0;
  while (name_length < text.size() && is_name_character(text[name_length])) ++name_length;
  // The name is the leading run of name bytes and must be followed directly by "(": "foo (x)" and
  // a bare "foo" yield nothing.
  if (name_length == 0 || name_length == text.size() || text[name_length] != '(') return std::nullopt;
  // The call must span the rest of the text: "f(a)(b)" and "f(a) == 1" yield nothing.
  if (!closes_at_end(text, name_length)) return std::nullopt;
  const std::string_view name = text.substr(0, name_length);
  if (std::find(known.begin(), known.end(), name) != known.end()) return std::nullopt;
  return std::string(name);
}

bool is_identifier(std::string_view text) noexcept {
  // "_a1" is an identifier and "1a" is not; the empty text is not.
  if (text.empty() || !(is_ascii_letter(text.front()) || text.front() == '_')) return false;
  return std::all_of(text.begin() + 1, text.end(), is_name_character);
}

bool is_digit_run(std::string_view text) noexcept {
  // Empty text is not a digit run, so empty path segments are refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit_byte);
}

BalanceScan scan_balance(std::string_view text) noexcept {
  BalanceScan result;
  ScanState state;
  for (const char c : text) {
    state.take(c);
    // Only the first stray closer is kept, but every byte is still taken so that the final depths
    // and quote state cover the whole text. For "a)]" the result records ')'.
    if (result.first_stray_closer) continue;
    if (state.parenthesis_depth() < 0) {
      result.first_stray_closer = ')';
    } else if (state.bracket_depth() < 0) {
      result.first_stray_closer = ']';
    }
  }
  result.parenthesis_depth = state.parenthesis_depth();
  result.bracket_depth = state.bracket_depth();
  result.open_quote = state.in_quote();
  return result;
}

}  // namespace agent_dag::condition
