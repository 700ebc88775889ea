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

// The same with a default in place of an absent or mistyped member.
[[nodiscard]] std::string text_or(const agent_proto::Json& value, std::string_view key, std::string_view fallback);
[[nodiscard]] std::uint64_t integer_or(const agent_proto::Json& value, std::string_view key, std::uint64_t fallback);
[[nodiscard]] double number_or(const agent_proto::Json& value, std::string_view key, double fallback);

// `number` rounded to `decimals` digits after the point ("0.5000" for 0.5 with four).
[[nodiscard]] std::string fixed(double number, int decimals);

}  // namespace agent_cli::reply
