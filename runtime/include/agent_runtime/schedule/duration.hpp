#pragma once

// Human-readable durations, as written after "@every " in a schedule's expression: runs of a
// whole number and a unit ("90s", "1h30m", "2 days", "1 week 2 days"), added up into whole seconds
// and nanoseconds. Months and years have fixed lengths (30.44 and 365.25 days), so a duration is
// an exact span of time and never a calendar step. Fractions ("1.5h") and signs are not read.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent_runtime::schedule {

// A span of time: whole seconds and the nanoseconds beyond them (always below 1e9).
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend bool operator==(const Duration&, const Duration&) = default;
};

// One unit name and its length. Names are matched exactly: "m" is a minute and "M" a month.
struct DurationUnit {
  std::string_view name;
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
};

// Every unit the reader knows. A month is 30.44 days (2630016 s), a year 365.25 days (31557600 s).
inline constexpr std::array<DurationUnit, 36> kDurationUnits{{
    {"ns", 0, 1},
    {"nsec", 0, 1},
    {"nanos", 0, 1},
    {"us", 0, 1'000},
    {"usec", 0, 1'000},
    {"micros", 0, 1'000},
    {"ms", 0, 1'000'000},
    {"msec", 0, 1'000'000},
    {"millis", 0, 1'000'000},
    {"s", 1, 0},
    {"sec", 1, 0},
    {"secs", 1, 0},
    {"second", 1, 0},
    {"seconds", 1, 0},
    {"m", 60, 0},
    {"min", 60, 0},
    {"mins", 60, 0},
    {"minute", 60, 0},
    {"minutes", 60, 0},
    {"h", 3'600, 0},
    {"hr", 3'600, 0},
    {"hrs", 3'600, 0},
    {"hour", 3'600, 0},
    {"hours", 3'600, 0},
    {"d", 86'400, 0},
    {"day", 86'400, 0},
    {"days", 86'400, 0},
    {"w", 604'800, 0},
    {"week", 604'800, 0},
    {"weeks", 604'800, 0},
    {"M", 2'630'016, 0},
    {"month", 2'630'016, 0},
    {"months", 2'630'016, 0},
    {"y", 31'557'600, 0},
    {"year", 31'557'600, 0},
    {"years", 31'557'600, 0},
}};

// parse_duration
//
// Reads `text`: white space, then one or more runs of a decimal number, optional white space and
// a unit name (ASCII letters), runs optionally separated by white space. Returns the sum of the
// runs. Errors, as texts:
//   "duration is empty"                       nothing but white space;
//   "expected a number at '{rest}'"           a run that does not start with a digit;
//   "missing time unit after '{number}'"      a number not followed by letters;
//   "unknown time unit '{unit}'; ..."         letters that name no unit of kDurationUnits (the
//                                             text goes on to list the short names);
//   "duration is too large"                   a number or the sum beyond 2^64 - 1 seconds.
// Pure; safe from any thread.
[[nodiscard]] std::expected<Duration, std::string> parse_duration(std::string_view text);

}  // namespace agent_runtime::schedule
