#pragma once

// Decimal number texts of the condition language: an optional sign "+" or "-", then either one
// of the words inf, infinity or nan in any mix of ASCII upper and lower case, or digits with at
// most one "." and at least one digit in all (5, 5., .5, 5.25), optionally followed by an
// exponent ("e" or "E", an optional sign, at least one digit). Nothing else: no white space, no
// "_", no hexadecimal. Number literals of conditions and texts compared as numbers are read with
// this one rule. This header does not decide what a number means in a comparison. The functions
// are pure and may run on any thread.

#include <optional>
#include <string_view>

namespace agent_dag::condition {

// True when the whole of `text` is a decimal number text.
[[nodiscard]] bool is_decimal_number_text(std::string_view text) noexcept;

// The value of `text` as a 64-bit floating-point number, or nothing when `text` is not a decimal
// number text. The words give infinity and NaN; a numeral too large for the type gives an
// infinity of its sign, and one too small to tell from zero gives a zero of its sign. Otherwise
// the value is the nearest double.
[[nodiscard]] std::optional<double> decimal_number_value(std::string_view text) noexcept;

}  // namespace agent_dag::condition
