#include "agent_dag/condition/decimal_number.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

namespace agent_dag::condition {
namespace {

enum class NumberForm : std::uint8_t { infinity, nan, numeral };

// A decimal number text taken apart: its sign, its form and, for a numeral, the text without
// the sign and where its digits lie.
struct DecimalParts {
  NumberForm form = NumberForm::numeral;
  bool negative = false;
  std::string_view unsigned_text;
  std::string_view integer_digits;
  std::string_view fraction_digits;
  bool exponent_negative = false;
  std::string_view exponent_digits;
};

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool equals_word_ignoring_case(std::string_view text, std::string_view lower_word) noexcept {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

std::size_t count_digits(std::string_view text, std::size_t from) noexcept {
  std::size_t i = from;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  return i - from;
}

std::optional<DecimalParts> take_apart(std::string_view text) noexcept {
  DecimalParts parts;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    parts.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  parts.unsigned_text = text;
  if (equals_word_ignoring_case(text, "inf") || equals_word_ignoring_case(text, "infinity")) {
    parts.form = NumberForm::infinity;
    return parts;
  }
  if (equals_word_ignoring_case(text, "nan")) {
    parts.form = NumberForm::nan;
    return parts;
  }
  std::size_t i = 0;
  const std::size_t integer_count = count_digits(text, i);
  parts.integer_digits = text.substr(i, integer_count);
  i += integer_count;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fraction_count = count_digits(text, i);
    parts.fraction_digits = text.substr(i, fraction_count);
    i += fraction_count;
  }
  if (parts.integer_digits.empty() && parts.fraction_digits.empty()) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      parts.exponent_negative = text[i] == '-';
      ++i;
    }
    const std::size_t exponent_count = count_digits(text, i);
    if (exponent_count == 0) return std::nullopt;
    parts.exponent_digits = text.substr(i, exponent_count);
    i += exponent_count;
  }
  if (i != text.size()) return std::nullopt;
  return parts;
}

// True when a numeral that the reader found out of range is too large rather than too small:
// the power of ten of its first non-zero digit, plus its exponent, is positive. Out-of-range
// numerals lie beyond 1e308 or below 1e-323, so the sign of that sum decides; it is summed with
// saturation so that an exponent of any length is safe.
bool overflows(const DecimalParts& parts) noexcept {
  constexpr std::int64_t kCap = 1'000'000'000;
  std::int64_t magnitude = 0;
  const std::size_t first_integer = parts.integer_digits.find_first_not_of('0');
  if (first_integer != std::string_view::npos) {
    magnitude = static_cast<std::int64_t>(std::min<std::size_t>(parts.integer_digits.size() - first_integer, kCap));
  } else {
    const std::size_t first_fraction = parts.fraction_digits.find_first_not_of('0');
    magnitude = -static_cast<std::int64_t>(std::min<std::size_t>(first_fraction, kCap));
  }
  std::int64_t exponent = 0;
  for (char c : parts.exponent_digits) {
    exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), kCap);
  }
  return magnitude + (parts.exponent_negative ? -exponent : exponent) > 0;
}

}  // namespace

bool is_decimal_number_text(std::string_view text) noexcept { return take_apart(text).has_value(); }

std::optional<double> decimal_number_value(std::string_view text) noexcept {
  const auto parts = take_apart(text);
  if (!parts) return std::nullopt;
  const double sign = parts->negative ? -1.0 : 1.0;
  switch (parts->form) {
    case NumberForm::infinity:
      return sign * std::numeric_limits<double>::infinity();
    case NumberForm::nan:
      return std::numeric_limits<double>::quiet_NaN();
    case NumberForm::numeral:
      break;
  }
  const std::string_view digits = parts->unsigned_text;
  double value = 0.0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) {
    return overflows(*parts) ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
  }
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return sign * value;
}

}  // namespace agent_dag::condition
