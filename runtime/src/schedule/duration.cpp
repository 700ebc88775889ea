/*
 * Parses text such as "1h 30m" into a Duration of whole seconds plus nanoseconds, summing
 * number-and-unit pairs from left to right. Units are matched against `kDurationUnits` by exact,
 * case-sensitive name, so "m" and "M" are different units. Each multiplication and addition is
 * checked first, and any overflow is reported as "duration is too large" instead of wrapping.
 */
#include "agent_runtime/schedule/duration.hpp"

#include <algorithm>
#include <limits>

#include "schedule/ascii_chars.hpp"

namespace agent_runtime::schedule {
namespace {

constexpr std::uint64_t kUnitNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string too_large() { return "duration is too large"; }

std::string unknown_unit(std::string_view unit) {
  return "unknown time unit '" + std::string(unit) + "'; units are ns, us, ms, s, m, h, d, w, M, y and their long names";
}

// Adds `count` units to `total`; false when the sum passes 2^64 - 1 seconds.
bool add_units(Duration& total, std::uint64_t count, const DurationUnit& unit) {
  std::uint64_t seconds = 0;
  std::uint64_t nanos = 0;
  if (unit.seconds != 0) {
    // The check comes before the multiplication; for example, a unit of 3600 seconds accepts
    // counts up to floor((2^64 - 1) / 3600).
    if (count > kMaxU64 / unit.seconds) return false;
    seconds = count * unit.seconds;
  } else {
    // Sub-second units: whole seconds first, so that no product overflows.
    const std::uint64_t per_second = kUnitNanosPerSecond / unit.nanoseconds;
    // For a unit of 1,000,000 ns, per_second is 1000, so a count of 2500 gives 2 seconds and 500 ×
    // 1,000,000 = 500,000,000 ns.
    seconds = count / per_second;
    nanos = count % per_second * unit.nanoseconds;
  }
  // Both parts are below 10^9, so their sum is below 2·10^9 and carries at most one extra second.
  nanos += total.nanoseconds;
  seconds += nanos / kUnitNanosPerSecond;  // cannot wrap: a sub-second count gives at most 2^64 / 1000 seconds
  // The check runs against the remaining headroom; on false, `total` is left exactly as it was.
  if (seconds > kMaxU64 - total.seconds) return false;
  total.seconds += seconds;
  total.nanoseconds = static_cast<std::uint32_t>(nanos % kUnitNanosPerSecond);
  return true;
}

}  // namespace

std::expected<Duration, std::string> parse_duration(std::string_view text) {
  std::string_view rest = trim_ascii_space(text);
  if (rest.empty()) return std::unexpected(std::string("duration is empty"));

  Duration total;
  while (!rest.empty()) {
    if (!is_ascii_digit(rest.front())) return std::unexpected("expected a number at '" + std::string(rest) + "'");
    std::size_t digits = 0;
    std::uint64_t count = 0;
    bool overflow = false;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) {
      const auto digit = static_cast<std::uint64_t>(rest[digits] - '0');
      if (count > (kMaxU64 - digit) / 10) overflow = true;
      count = count * 10 + digit;
      ++digits;
    }
    if (overflow) return std::unexpected(too_large());
    const std::string_view number = rest.substr(0, digits);
    // Spaces may sit between a number and its unit, as in "5 m".
    rest = trim_ascii_space_front(rest.substr(digits));

    std::size_t letters = 0;
    while (letters < rest.size() && is_letter(rest[letters])) ++letters;
    // A bare number such as "10" is refused.
    if (letters == 0) return std::unexpected("missing time unit after '" + std::string(number) + "'");
    const std::string_view name = rest.substr(0, letters);
    const auto* unit =
        std::find_if(kDurationUnits.begin(), kDurationUnits.end(), [name](const DurationUnit& u) { return u.name == name; });
    if (unit == kDurationUnits.end()) return std::unexpected(unknown_unit(name));
    if (!add_units(total, count, *unit)) return std::unexpected(too_large());
    // Spaces between pairs are skipped, but pairs may also abut, as in "1h30m".
    rest = trim_ascii_space_front(rest.substr(letters));
  }
  return total;
}

}  // namespace agent_runtime::schedule
