#pragma once

// Exact equality of JSON values, where the system compares values by their JSON meaning: the
// integer 3 and the float 3.0 are different values, while an integer held as unsigned and the
// same integer held as signed are one value. The JSON type's own `==` treats 3 and 3.0 as equal
// and must not be used where values are compared for the system's rules.

#include "agent_proto/json/json.hpp"

namespace agent_proto::json {

// True when `a` and `b` have the same kind and the same value: texts byte for byte, arrays
// element by element, objects with the same keys mapped to exactly equal values, integers by
// value whatever their sign representation, floats by `==`. An integer never equals a float.
// Recurses on the nesting of the values, which the readers of outside input bound.
[[nodiscard]] bool exact_equal(const Json& a, const Json& b);

// Equality of JSON values under the caller's rule for numbers: two numbers, whatever their
// holdings, are equal when `numbers_equal` says so; other values when they have the same kind
// and content (texts byte for byte, arrays element by element, objects with the same keys
// mapped to equal values). A number never equals a value of another kind. Recurses as
// exact_equal does.
using NumbersEqual = bool (*)(const Json&, const Json&);
[[nodiscard]] bool equal_with(const Json& a, const Json& b, NumbersEqual numbers_equal);

}  // namespace agent_proto::json
