/*
 * Parses one cron field into a set of allowed values between the field's lower and upper bounds.
 * parse_field splits the text on commas, trims each element and passes it to add_element.
 * add_element reads an optional step after '/', then '*', a single value or a dash range, and
 * reads each value with parse_number_or_alias as either a three-letter name (any letter case) or a
 * decimal up to 255. normalise_dow rewrites a weekday number 7 to 0 before that text is parsed,
 * and is_full reports whether every value within the bounds is set.
 */
#include "agent_runtime/schedule/cron_field.hpp"

#include <optional>

#include "schedule/ascii_chars.hpp"

namespace agent_runtime::schedule {
namespace {


// An unsigned 8-bit decimal: an optional "+", then one or more digits, value at most 255.
std::optional<std::uint8_t> read_u8(std::string_view text) {
  // Only one leading '+' is skipped, so "++5" fails on the second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never grows past 2559 and cannot wrap. Leading zeros
    // are accepted, but "0000300" fails on reaching 300.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string empty_element(std::string_view field) { return "cron field has empty list element: " + quoted(field); }

std::string invalid_step(std::string_view step, std::string_view element) {
  return "invalid step value " + quoted(step) + " in " + quoted(element);
}

std::string zero_step(std::string_view element) { return "cron step must be > 0 in " + quoted(element); }

std::string invalid_token(std::string_view token) { return "invalid cron token " + quoted(token); }

std::string out_of_range(std::string_view range, std::uint8_t lower, std::uint8_t upper) {
  return "cron field value out of range " + quoted(range) + " (expected " + std::to_string(lower) +
         "..=" + std::to_string(upper) + ")";
}

// Adds the values of one element (already trimmed and not empty) to `field`.
std::expected<void, std::string> add_element(CronField& field, std::string_view element, std::span<const CronName> names) {
  std::string_view range = element;
  std::uint8_t step = 1;
  // Only the first '/' splits the element, and everything after it must read as the step, so
  // "1/2/3" fails as an invalid step.
  if (const auto slash = element.find('/'); slash != std::string_view::npos) {
    const std::string_view step_text = element.substr(slash + 1);
    const auto read = read_u8(step_text);
    if (!read) return std::unexpected(invalid_step(step_text, element));
    if (*read == 0) return std::unexpected(zero_step(element));
    step = *read;
    range = element.substr(0, slash);
  }

  unsigned start = field.lower;
  unsigned end = field.upper;
  if (range != "*") {
    // Only the first dash splits the range, so in "1-2-3" the text "2-3" must read as the last
    // value, and it fails as an invalid token.
    if (const auto dash = range.find('-'); dash != std::string_view::npos) {
      const auto first = parse_number_or_alias(range.substr(0, dash), names);
      if (!first) return std::unexpected(first.error());
      const auto last = parse_number_or_alias(range.substr(dash + 1), names);
      if (!last) return std::unexpected(last.error());
      start = *first;
      end = *last;
    } else {
      const auto value = parse_number_or_alias(range, names);
      if (!value) return std::unexpected(value.error());
      start = *value;
      end = *value;
    }
  }
  // A reversed range such as "5-1" is rejected here rather than wrapped around.
  if (start > end || end > field.upper || start < field.lower) {
    return std::unexpected(out_of_range(range, field.lower, field.upper));
  }
  // The step counts from start and stops at end: "10-20/4" sets 10, 14 and 18.
  for (unsigned value = start; value <= end; value += step) field.allowed.set(value);
  return {};
}

}  // namespace

bool CronField::is_full() const {
  for (unsigned value = lower; value <= upper; ++value) {
    if (!allowed[value]) return false;
  }
  return true;
}

std::expected<CronField, std::string> parse_field(std::string_view text, std::uint8_t lower, std::uint8_t upper,
                                                  std::span<const CronName> names) {
  CronField field;
  field.lower = lower;
  field.upper = upper;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view element = trim_ascii_space(rest.substr(0, comma));
    // A leading, trailing or doubled comma gives an empty element, which fails the whole field,
    // and the message quotes the full field text.
    if (element.empty()) return std::unexpected(empty_element(text));
    if (auto added = add_element(field, element, names); !added) return std::unexpected(std::move(added).error());
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return field;
}

std::expected<std::uint8_t, std::string> parse_number_or_alias(std::string_view token, std::span<const CronName> names) {
  const std::string_view trimmed = trim_ascii_space(token);
  // Names are tried only for tokens of exactly three characters after trimming. A token that
  // matches no name falls through to the numeric read.
  if (trimmed.size() == 3) {
    std::string lowered(trimmed);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const CronName& name : names) {
      if (name.name == lowered) return name.value;
    }
  }
  // The numeric read uses the untrimmed token, so a space beside a dash, as in "1 - 5", makes that
  // value an invalid token.
  if (const auto value = read_u8(token)) return *value;
  return std::unexpected(invalid_token(token));
}

std::string normalise_dow(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    std::size_t end = i;
    unsigned value = 0;
    while (end < text.size() && is_ascii_digit(text[end])) {
      // Saturates above 7: only the value 7 itself matters.
      value = value > 7 ? value : value * 10 + static_cast<unsigned>(text[end] - '0');
      ++end;
    }
    // Only a digit run whose value is exactly 7 becomes "0". "07" also reads as 7 and becomes "0",
    // while "17" and "70" stay as written.
    if (value == 7) {
      out.push_back('0');
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace agent_runtime::schedule
