#pragma once

// Coercion of a field's value to the type its schema declares, as the `coerce` validation policy
// applies it: texts to numbers, integers and booleans, numbers to booleans, values to one-element
// lists, and texts to the enum member they equal without regard to case.

#include <optional>

#include "agent_proto/json/json.hpp"

namespace agent_proto::schema {

// `value` converted to the type that the sub-schema's "type" names (a text; a list of types or
// no "type" gives none):
//   number → "boolean": true unless zero; number → "array": [number]; number → other: none;
//   text → "array": [text]; text → "number": the text read as a 64-bit float (sign, fraction,
//   exponent; inf, infinity and nan in any case), a non-finite result giving null, no reading
//   giving none; text → "integer": a signed 64-bit decimal (optional "+" or "-", digits only);
//   text → "boolean": lower-cased (full Unicode), "1"/"true"/"yes" true, "0"/"false"/"no" false;
//   text → any other type: the first string member of the sub-schema's "enum" equal to the text
//   when both are lower-cased, as written in the list; list → "array": none; null, boolean or
//   object → "array": [value]; anything else: none. Nothing is trimmed. Pure; cannot fail.
[[nodiscard]] std::optional<Json> coerce_value(const Json& value, const Json& sub_schema);

}  // namespace agent_proto::schema
