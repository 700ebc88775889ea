/*
 * Converts a JSON value that does not match its subschema's single "type" into one that might.
 * coerce_value reads the type name and sends strings to coerce_text. coerce_text parses numbers,
 * integers or booleans from the text, wraps the text in a one-element array, or matches it against
 * the subschema's "enum" without regard to case. Numbers can become booleans or one-element
 * arrays; other non-array values can only become arrays. Every path returns std::nullopt when no
 * conversion applies.
 */
#include "agent_proto/schema/coercion.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "agent_proto/text/case.hpp"
#include "schema_keyword.hpp"

namespace agent_proto::schema {
namespace {

// Reading past the range of a double: an overflow gives ±infinity, an underflow ±0, by the
// decimal exponent of the first significant digit.
double out_of_range_value(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::int64_t exponent = 0;
  const auto e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool exponent_negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      exponent_negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (const char c : digits) {
      // The cap of 2^40 keeps a long run of exponent digits from overflowing the 64-bit sum, and
      // it stays far beyond any exponent a double can reach.
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (exponent_negative) exponent = -exponent;
  }
  const std::string_view mantissa = text.substr(0, e);
  const auto point = mantissa.find('.');
  const auto first_significant = mantissa.find_first_of("123456789");
  // An all-zero mantissa such as "0.000e999" is zero whatever its exponent.
  if (first_significant == std::string_view::npos) return negative ? -0.0 : 0.0;
  const auto integer_end = point == std::string_view::npos ? mantissa.size() : point;
  // The power of ten of the first significant digit.
  const std::int64_t magnitude =
      first_significant < integer_end
          ? static_cast<std::int64_t>(integer_end - first_significant) - 1
          : -static_cast<std::int64_t>(first_significant - integer_end);
  // Example: "0.001e-320" has its first significant digit three places after the point, so
  // magnitude is -3, the sum is -323 and the result is 0; "12e400" has magnitude 1, the sum is 401
  // and the result is infinity.
  const double result = exponent + magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// The decimal float syntax: optional sign, digits with an optional fraction (at least one digit
// in all), an optional exponent; or inf, infinity, nan in any letter case after the sign.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A sign before nan is dropped.
  if (iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars would also take "infinity" and "nan(...)" forms; only plain decimals get here.
  if (body.empty() || body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
  // A second sign, as in "+-1", is refused here, since from_chars would itself read the "-".
  if (body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing text makes the whole text invalid; in "1e" only "1" is read.
  if (end != body.data() + body.size()) return std::nullopt;
  // from_chars leaves value unchanged on this error, so the value is rebuilt from the text as
  // infinity or zero.
  if (ec == std::errc::result_out_of_range) {
    value = out_of_range_value(body);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  // One optional sign, then digits only. from_chars reads a "-" itself but no "+".
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // A leading "+" is skipped because from_chars would stop at it; a "-" stays for from_chars to
  // read.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<Json> coerce_text(const std::string& text, std::string_view type, const Json& sub_schema) {
  // Any text is accepted for an array, as its only member.
  if (type == "array") return Json::array({Json(text)});
  if (type == "number") {
    const auto number = parse_float(text);
    if (!number) return std::nullopt;
    // Infinite or NaN results, as from "inf" or "nan", become JSON null, since JSON has no such
    // numbers.
    return std::isfinite(*number) ? Json(*number) : Json(nullptr);
  }
  if (type == "integer") {
    const auto number = parse_integer(text);
    if (!number) return std::nullopt;
    return Json(*number);
  }
  // Booleans and enum members are compared in lower case, so "YES" and "True" both count.
  const std::string lowered = text::lower_case(text);
  if (type == "boolean") {
    if (lowered == "1" || lowered == "true" || lowered == "yes") return Json(true);
    if (lowered == "0" || lowered == "false" || lowered == "no") return Json(false);
    return std::nullopt;
  }
  // Every other type, "string" included, converts only to an enum member, returned as the schema
  // writes it: "RED" against ["red", "blue"] gives "red".
  const Json* members = detail::keyword_of(sub_schema, "enum");
  if (members == nullptr || !members->is_array()) return std::nullopt;
  for (const auto& member : *members) {
    if (member.is_string() && text::lower_case(member.get_ref<const std::string&>()) == lowered) return member;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> coerce_value(const Json& value, const Json& sub_schema) {
  const Json* type_member = detail::keyword_of(sub_schema, "type");
  // A list of types, or no type at all, gives no conversion.
  if (type_member == nullptr || !type_member->is_string()) return std::nullopt;
  const std::string_view type = type_member->get_ref<const std::string&>();
  if (value.is_number()) {
    // Nonzero is true: 2.5 gives true and 0 gives false.
    if (type == "boolean") return Json(value.get<double>() != 0.0);
    if (type == "array") return Json::array({value});
    return std::nullopt;
  }
  if (value.is_string()) return coerce_text(value.get_ref<const std::string&>(), type, sub_schema);
  if (value.is_array()) return std::nullopt;
  // Null, booleans and objects convert only by being wrapped.
  if (type == "array") return Json::array({value});
  return std::nullopt;
}

}  // namespace agent_proto::schema
