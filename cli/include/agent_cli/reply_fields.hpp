#pragma once

// Reading the members of a runtime's reply for a text layout. A layout never fails on a reply:
// a member that is missing, or of another JSON type than a line needs, leaves the line out or
// takes a default. "Integer" means a number written as a non-negative integer that fits in 64
// bits, without fraction, exponent or sign (5.0, -1 and 1e3 are none); "number" is any JSON
// number, an integer taken as its decimal value. Every function is pure and never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_cli::reply {

// The member `key` of `value`, or null when `value` is no object or lacks it.
[[nodiscard]] const agent_proto::Json* member(const agent_proto::Json& value, std::string_view key);

// The member as a text, when it is a JSON string.
[[nodiscard]] std::optional<std::string> text(const agent_proto::Json& value, std::string_view key);
// The member as an integer, when it is one.
[[nodiscard]] std::optional<std::uint64_t> integer(const agent_proto::Json& value, std::string_view key);
// The member as a number, when it is one.
[[nodiscard]] std::optional<double> number(const agent_proto::Json& value, std::string_view key);
// The member's elements, when it is an array; null otherwise.
[[nodiscard]] const agent_proto::Json* array(const agent_proto::Json& value, std::string_view key);

// The same with a default in place of an absent or mistyped member.
[[nodiscard]] std::string text_or(const agent_proto::Json& value, std::string_view key, std::string_view fallback);
[[nodiscard]] std::uint64_t integer_or(const agent_proto::Json& value, std::string_view key, std::uint64_t fallback);
[[nodiscard]] double number_or(const agent_proto::Json& value, std::string_view key, double fallback);
// The member when it is a JSON boolean, else `fallback` ("true" given as a text is no boolean).
[[nodiscard]] bool boolean_or(const agent_proto::Json& value, std::string_view key, bool fallback);

// The string elements of the array member `key`, in order, joined with `separator`; elements of
// other types are skipped, so an array without strings gives an empty text. None when the
// member is no array.
[[nodiscard]] std::optional<std::string> joined_texts(const agent_proto::Json& value, std::string_view key,
                                                      std::string_view separator);

// `number` rounded to `decimals` digits after the point ("0.5000" for 0.5 with four).
[[nodiscard]] std::string fixed(double number, int decimals);

// `number` in plain decimal notation, never with an exponent, with the fewest digits that read
// back as the same value: "0", "2", "0.5", "0.125", "1000000". NaN and the infinities, which no
// JSON text holds, are "NaN", "inf" and "-inf".
[[nodiscard]] std::string plain_decimal(double number);

}  // namespace agent_cli::reply
