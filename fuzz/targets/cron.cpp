// Cron expressions and their next fire in a time zone. The input is an expression, a NUL, a zone
// name (a name the database does not hold picks one of a few zones with odd offsets and
// daylight-saving rules), a NUL and the starting instant in seconds (decimal; the present era
// when absent or unreadable). Each fire is strictly later than the instant before it, for five
// fires in a row; an interval's fires stand a whole number of periods from the anchor.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_runtime/schedule/cron_schedule.hpp"
#include "agent_runtime/schedule/time_zone.hpp"
#include "agent_proto/text/utf8.hpp"
#include "support/fuzz_input.hpp"

namespace {

using agent_runtime::schedule::CronSchedule;
using agent_runtime::schedule::TimeZone;
using agent_runtime::schedule::Timestamp;
using quelmo_fuzz::check;

constexpr std::string_view kZones[] = {"UTC",           "Europe/London",      "America/New_York", "Australia/Lord_Howe",
                                       "Pacific/Chatham", "America/Sao_Paulo", "Asia/Kolkata",     "Pacific/Apia",
                                       "Europe/Berlin",  "America/St_Johns",  "Africa/Casablanca", "Asia/Tehran"};

TimeZone zone_of(std::string_view name) {
  if (auto zone = TimeZone::find(name)) return *zone;
  std::size_t hash = 0;
  for (const unsigned char c : name) hash = hash * 31 + c;
  return *TimeZone::find(kZones[hash % std::size(kZones)]);
}

Timestamp instant_of(std::string_view text) {
  std::int64_t seconds = 1'767'225'600;  // 2026-01-01T00:00:00Z
  std::int64_t read = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), read);
  // Within the range of instants, with room for five years of fires on either side.
  if (ec == std::errc{} && end != text.data() && read > -9'000'000'000 && read < 9'000'000'000) seconds = read;
  return Timestamp{std::chrono::seconds{seconds}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = quelmo_fuzz::split_parts(quelmo_fuzz::as_text(data, size), 3);
  auto schedule = CronSchedule::parse(parts[0]);
  if (!schedule) {
    if (agent_proto::text::is_valid_utf8(parts[0])) {
      check(agent_proto::text::is_valid_utf8(schedule.error()), "refusal is valid UTF-8", schedule.error());
    }
    return 0;
  }
  const TimeZone zone = zone_of(parts.size() > 1 ? parts[1] : std::string_view{});
  const Timestamp start = instant_of(parts.size() > 2 ? parts[2] : std::string_view{});
  const Timestamp anchor = start - std::chrono::seconds{7};
  Timestamp after = start;
  for (int fire = 0; fire < 5; ++fire) {
    auto next = schedule->next_after(after, zone, anchor);
    if (!next) return 0;
    check(*next > after, "the next fire is later than the instant before it", parts[0]);
    const auto* interval = schedule->interval();
    if (interval != nullptr && interval->period.seconds < 9'000'000'000) {
      const std::int64_t period =
          static_cast<std::int64_t>(interval->period.seconds) * 1'000'000'000 + interval->period.nanoseconds;
      const std::int64_t since = (*next - anchor).count();
      check(since % period == 0, "an interval fires whole periods from its anchor", parts[0]);
    }
    after = *next;
  }
  return 0;
}
