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

}  // namespace agent_proto::json
