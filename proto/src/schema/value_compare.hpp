#pragma once

// How the schema checks compare instance values: numbers by their mathematical value whatever
// their holding (the integer 1 equals the float 1.0, as JSON Schema asks for "enum", "const" and
// "uniqueItems"), and everything else by kind and content. This is deliberately not the system's
// exact equality (json/exact_equal.hpp), which keeps 1 and 1.0 apart.

#include <compare>
#include <cstddef>
#include <cstdint>

#include "agent_proto/json/json.hpp"

namespace agent_proto::schema::detail {

// The order of two numbers by value, exact for every pair of holdings (no rounding of large
// integers through doubles). Unordered when either is not a number or is NaN.
[[nodiscard]] std::partial_ordering compare_numbers(const Json& a, const Json& b);

// True for an integer holding, and for a finite float without a fractional part.
[[nodiscard]] bool is_integral(const Json& number);

// True when `value` is an integer multiple of `divisor` (a number greater than zero). Integers
// are divided exactly; a float quotient counts as whole when it lies within a few units of
// rounding error of a whole number, so that 0.0075 is a multiple of 0.0001.
[[nodiscard]] bool is_multiple_of(const Json& value, const Json& divisor);

// JSON Schema equality: numbers by value, texts byte for byte, arrays element by element,
// objects with the same keys mapped to equal values. A boolean never equals a number.
// Recurses on the nesting of the values, which the readers of outside input bound.
[[nodiscard]] bool values_equal(const Json& a, const Json& b);

// A hash consistent with `values_equal`: equal values hash alike.
[[nodiscard]] std::size_t value_hash(const Json& value);

// The number of Unicode code points of a UTF-8 text.
[[nodiscard]] std::uint64_t code_point_count(std::string_view text);

}  // namespace agent_proto::schema::detail
