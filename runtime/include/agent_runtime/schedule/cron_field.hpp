#pragma once

// One field of a cron expression (seconds, minutes, hours, days of month, months or days of
// week): the set of values it allows within its fixed bounds, and the reader of a field's text
// ("*", "1-5", "*/15", "1,15,30", "jan-mar", "mon-fri"). The field knows nothing of calendars:
// which field is which, and how the two day fields combine, belong to CronSchedule.

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace agent_runtime::schedule {

struct CronField {
  // Bit n is set when value n is allowed.
  std::bitset<128> allowed;
  std::uint8_t lower = 0;
  std::uint8_t upper = 0;

  // Whether `value` lies within the bounds and is in the set.
  [[nodiscard]] bool allows(unsigned value) const { return value >= lower && value <= upper && allowed[value]; }

  // Whether every value from lower to upper is allowed, however the text said so ("*", "1-31",
  // "*/1", "sun-sat").
  [[nodiscard]] bool is_full() const;

  friend bool operator==(const CronField&, const CronField&) = default;
};

// A name that a field accepts for a value ("jan" for 1 in the months field).
struct CronName {
  std::string_view name;
  std::uint8_t value;
};

inline constexpr std::array<CronName, 12> kMonthNames{{{"jan", 1},
                                                       {"feb", 2},
                                                       {"mar", 3},
                                                       {"apr", 4},
                                                       {"may", 5},
                                                       {"jun", 6},
                                                       {"jul", 7},
                                                       {"aug", 8},
                                                       {"sep", 9},
                                                       {"oct", 10},
                                                       {"nov", 11},
                                                       {"dec", 12}}};

inline constexpr std::array<CronName, 7> kWeekdayNames{
    {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}}};

// parse_field
//
// Reads a field's text: elements separated by ",", each "*", a value, or a range "a-b", any of
// them optionally followed by "/step" (a single value with a step allows only that value).
// `lower` and `upper` are the field's bounds (upper at most 127); `names` the names it accepts
// (empty for none). Returns the union of the elements' values. Errors, as texts, for the first
// failing element in text order:
//   "cron field has empty list element: '{field}'"                 an empty element;
//   "invalid step value '{step}' in '{element}'"                   a step that is not an unsigned
//                                                                  8-bit decimal;
//   "cron step must be > 0 in '{element}'"                         a step of 0;
//   "invalid cron token '{token}'"                                 a value that is neither a name
//                                                                  nor an unsigned 8-bit decimal;
//   "cron field value out of range '{range}' (expected {lower}..={upper})"
//                                                                  start above end, or a value
//                                                                  outside the bounds.
// The step is read before the range, so an element wrong in both reports its step. Pure.
[[nodiscard]] std::expected<CronField, std::string> parse_field(std::string_view text, std::uint8_t lower,
                                                                std::uint8_t upper, std::span<const CronName> names);

// parse_number_or_alias
//
// Reads one value: `token` trimmed and lower-cased names one of `names` exactly (so "JAN" and
// "Jan" are January), or `token` as written is an unsigned 8-bit decimal (digits, an optional
// leading "+", at most 255; "05" and "+5" are 5). Otherwise fails with "invalid cron token
// '{token}'" (the token as written). Pure.
[[nodiscard]] std::expected<std::uint8_t, std::string> parse_number_or_alias(std::string_view token,
                                                                            std::span<const CronName> names);

// normalise_dow
//
// Returns the days-of-week text with every maximal run of digits whose value is 7 ("7", "07")
// replaced by "0", so that 7 means Sunday wherever it stands ("0-7" becomes "0-0", "5-7"
// becomes "5-0" and is then out of range, "*/7" becomes "*/0" and is then a zero step). Pure.
[[nodiscard]] std::string normalise_dow(std::string_view text);

}  // namespace agent_runtime::schedule
