#pragma once

// Instants and their RFC 3339 text. The system keeps times as UTC instants with nanosecond
// resolution, as 64-bit counts of nanoseconds since 1970 (from 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z; reading and writing share that range), and writes them in a
// few fixed shapes: envelopes with exactly three fraction digits and "Z"; records and stores
// with a fraction only when it is not zero (3, 6 or 9 digits, the fewest that hold it), ending in
// "Z" or in "+00:00". Reading accepts any RFC 3339 offset and converts it to UTC. This header
// does not know about time zones other than numeric offsets; named zones belong to the schedule
// code.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent_proto::time {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// How the fraction of a second is written.
enum class Fraction : std::uint8_t {
  milliseconds,  // always ".mmm", truncated (never rounded)
  when_nonzero,  // none on a whole second; else 3, 6 or 9 digits, the fewest that hold it
};

// How the UTC offset is written.
enum class UtcMark : std::uint8_t {
  z,          // "Z"
  plus_zero,  // "+00:00"
};

// The current UTC time at nanosecond resolution (the system clock). Thread-safe.
[[nodiscard]] Timestamp now();

// Writes `t` as "YYYY-MM-DDTHH:MM:SS", the fraction as `fraction` says, then the mark. Cannot
// fail: every Timestamp, the first and the last included, has its text.
[[nodiscard]] std::string format_rfc3339(Timestamp t, Fraction fraction, UtcMark mark);

// The same as format_rfc3339 with the date and the time of day apart, as times appear inside
// messages: "YYYY-MM-DD HH:MM:SS[.fff] UTC" (fraction when not zero).
[[nodiscard]] std::string format_in_message(Timestamp t);

// Reads an RFC 3339 date-time: "YYYY-MM-DD", then "T", "t" or a space, then "HH:MM:SS", an
// optional fraction of one or more digits (kept to the nanosecond, further digits dropped), then
// "Z", "z" or an offset "+HH:MM" / "-HH:MM", converted to UTC. Nothing may follow. Errors, as
// texts: "premature end of input", "input contains invalid characters" (a character out of
// place), "input is out of range" (a field beyond its range, a day the month does not have, or
// an instant before the first or after the last Timestamp), "trailing input". Every Timestamp
// is read from the text format_rfc3339 writes for it.
[[nodiscard]] std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace agent_proto::time
