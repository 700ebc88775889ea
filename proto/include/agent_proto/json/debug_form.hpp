#pragma once

// The debug form of JSON values: a structural rendering for diagnostics, used where messages and
// graph labels show values (binding expressions, schema compatibility findings). Null is
// written `Null`, a boolean `Bool(true)`, a number `Number(` its JSON text `)`, a text
// `String("...")`, a list `Array [` its members separated by ", " `]`, an object
// `Object {"key": value, ...}` in key order. It is not JSON and is never read back.

#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_proto::json {

// The debug form of `value`. Recurses on the nesting of the value, which the readers of outside
// input bound.
[[nodiscard]] std::string debug_form(const Json& value);

// The members of the list `values` in debug form, between "[" and "]" and separated by ", "
// ("[]" when empty); a value that is not a list is written as its debug form alone.
[[nodiscard]] std::string debug_list(const Json& values);

// `text` between double quotes, with a backslash, a double quote, tab, line feed, carriage
// return and NUL written as \\, \", \t, \n, \r, \0, and every other control or non-printable
// character (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than the space) as
// \u{hex} in lower-case hexadecimal. Bytes that are not UTF-8 are written as \u{fffd}.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace agent_proto::json
