#include "value_compare.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "agent_proto/json/exact_equal.hpp"

namespace agent_proto::schema::detail {
namespace {

__extension__ typedef __int128 WideInt;

// 2^64 and -2^63 as doubles: every integer holding lies in [-2^63, 2^64).
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kMinusTwoPow63 = -9223372036854775808.0;

WideInt wide_of_integer(const Json& number) {
  if (number.is_number_unsigned()) return static_cast<WideInt>(number.get<std::uint64_t>());
  return static_cast<WideInt>(number.get<std::int64_t>());
}

std::partial_ordering compare_wide(WideInt a, WideInt b) {
  if (a < b) return std::partial_ordering::less;
  if (a > b) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

// An integer against a double, exactly: the double's floor is an integer within range whenever
// the double lies within the range of the integer holdings.
std::partial_ordering compare_integer_to_double(WideInt integer, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwoPow64) return std::partial_ordering::less;
  if (d < kMinusTwoPow63) return std::partial_ordering::greater;
  const double floor = std::floor(d);
  const auto order = compare_wide(integer, static_cast<WideInt>(floor));
  if (order != std::partial_ordering::equivalent) return order;
  return d > floor ? std::partial_ordering::less : std::partial_ordering::equivalent;
}

std::partial_ordering reversed(std::partial_ordering order) {
  if (order == std::partial_ordering::less) return std::partial_ordering::greater;
  if (order == std::partial_ordering::greater) return std::partial_ordering::less;
  return order;
}

void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::partial_ordering compare_numbers(const Json& a, const Json& b) {
  if (!a.is_number() || !b.is_number()) return std::partial_ordering::unordered;
  const bool a_integer = a.is_number_integer();
  const bool b_integer = b.is_number_integer();
  if (a_integer && b_integer) return compare_wide(wide_of_integer(a), wide_of_integer(b));
  if (a_integer) return compare_integer_to_double(wide_of_integer(a), b.get<double>());
  if (b_integer) return reversed(compare_integer_to_double(wide_of_integer(b), a.get<double>()));
  return a.get<double>() <=> b.get<double>();
}

bool is_integral(const Json& number) {
  if (number.is_number_integer()) return true;
  if (!number.is_number_float()) return false;
  const double d = number.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool is_multiple_of(const Json& value, const Json& divisor) {
  if (value.is_number_integer() && divisor.is_number_integer()) {
    const WideInt d = wide_of_integer(divisor);
    return d != 0 && wide_of_integer(value) % d == 0;
  }
  const double v = value.get<double>();
  const double d = divisor.get<double>();
  if (!std::isfinite(v) || !(d > 0.0)) return false;
  const double quotient = v / d;
  // A quotient too large for a double: the exact remainder of the two doubles decides.
  if (!std::isfinite(quotient)) return std::fmod(v, d) == 0.0;
  // Whole-number divisors divide binary values exactly.
  if (std::floor(d) == d) return std::fmod(v, d) == 0.0;
  // A decimal divisor such as 0.0001 has no exact binary form: the quotient carries a relative
  // error of a few units in the last place, which the tolerance absorbs.
  return std::fabs(quotient - std::nearbyint(quotient)) <= std::fabs(quotient) * 1e-14;
}

bool values_equal(const Json& a, const Json& b) {
  return json::equal_with(a, b, [](const Json& x, const Json& y) {
    return compare_numbers(x, y) == std::partial_ordering::equivalent;
  });
}

std::size_t value_hash(const Json& value) {
  std::size_t seed = static_cast<std::size_t>(value.is_number() ? Json::value_t::number_float : value.type());
  switch (value.type()) {
    case Json::value_t::boolean:
      hash_combine(seed, value.get<bool>() ? 1 : 2);
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // Equal numbers hash alike: a whole number within the integer holdings hashes as that
      // integer (so 3 and 3.0, or -0.0 and 0, agree), and distinct integers that round to one
      // double keep distinct hashes. Any other double hashes as itself.
      const double d = value.get<double>();
      if (value.is_number_integer() || (std::floor(d) == d && d >= kMinusTwoPow63 && d < kTwoPow64)) {
        const WideInt integer = value.is_number_integer() ? wide_of_integer(value) : static_cast<WideInt>(d);
        hash_combine(seed, std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(integer)));
        hash_combine(seed, std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(integer >> 64)));
      } else {
        hash_combine(seed, std::hash<double>{}(d));
      }
      break;
    }
    case Json::value_t::string:
      hash_combine(seed, std::hash<std::string_view>{}(value.get_ref<const Json::string_t&>()));
      break;
    case Json::value_t::array:
      for (const auto& element : value.get_ref<const Json::array_t&>()) hash_combine(seed, value_hash(element));
      break;
    case Json::value_t::object:
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        hash_combine(seed, std::hash<std::string_view>{}(key));
        hash_combine(seed, value_hash(member));
      }
      break;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return seed;
}

std::uint64_t code_point_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text) {
    // Every code point has exactly one byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace agent_proto::schema::detail
