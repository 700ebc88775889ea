/*
 * Lenient readers of reply JSON. Each looks up a key only when the value is an object, and returns
 * nothing or a fallback when the key is missing or holds the wrong type, instead of failing on
 * shape. member is the lookup all the others build on. The *_or forms give the defaults the
 * layouts print. fixed and plain_decimal turn numbers into text.
 */
#include "agent_cli/reply_fields.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace agent_cli::reply {

using agent_proto::Json;

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  // A missing key and a non-object value both give nullptr, so callers handle them the same way.
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> text(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> integer(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr) return std::nullopt;
  // Read replies hold non-negative integers as unsigned numbers and "5.0" or "1e3" as floats; a
  // value built in code may hold a non-negative integer as a signed one.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // A negative signed integer such as -3 gives nullopt instead of wrapping to a huge unsigned
  // value. Floats such as 5.0 fall through to nullopt as well.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<double> number(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_number()) return std::nullopt;
  // Any numeric kind is accepted, so an unsigned 7 reads as 7.0. Integers above 2^53 can lose
  // precision in the conversion to double.
  return found->get<double>();
}

const Json* array(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_array() ? found : nullptr;
}

std::string text_or(const Json& value, std::string_view key, std::string_view fallback) {
  auto found = text(value, key);
  return found ? std::move(*found) : std::string(fallback);
}

std::uint64_t integer_or(const Json& value, std::string_view key, std::uint64_t fallback) {
  return integer(value, key).value_or(fallback);
}

double number_or(const Json& value, std::string_view key, double fallback) {
  return number(value, key).value_or(fallback);
}

bool boolean_or(const Json& value, std::string_view key, bool fallback) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

std::optional<std::string> joined_texts(const Json& value, std::string_view key, std::string_view separator) {
  const Json* elements = array(value, key);
  if (elements == nullptr) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& element : *elements) {
    // Non-string elements are skipped without leaving a separator, so ["a", 1, "b"] joined with
    // "," gives "a,b".
    if (!element.is_string()) continue;
    if (!first) joined += separator;
    joined += element.get_ref<const std::string&>();
    first = false;
  }
  // An array with no strings gives an empty string. nullopt only means the key holds no array.
  return joined;
}

// `decimals` sets the digits after the point: fixed(3.0, 2) gives "3.00".
std::string fixed(double number, int decimals) { return fmt::format("{:.{}f}", number, decimals); }

std::string plain_decimal(double number) {
  // NaN and the infinities get fixed spellings here; only finite values reach to_chars.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  // The longest shortest fixed form of a finite double (the smallest subnormal) has 327
  // characters with its sign.
  std::array<char, 400> text{};
  // With no precision, to_chars writes the shortest fixed form that reads back to the same double:
  // 0.1 gives "0.1" and 1e20 gives "100000000000000000000". The 400-byte buffer is larger than the
  // 327-character worst case, so written.ptr marks the end.
  const auto written = std::to_chars(text.data(), text.data() + text.size(), number, std::chars_format::fixed);
  return std::string(text.data(), written.ptr);
}

}  // namespace agent_cli::reply
