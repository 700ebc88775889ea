// Speed of the next-fire computation of cron expressions: every second, daily at midnight in UTC
// and in a zone with clock changes (right after a fire, the common case of a schedule's loop), the
// leap day (a walk over years of months and days) and an expression that never matches (the
// whole four-year window walked to its end).

#include <cstdlib>
#include <string_view>

#include <benchmark/benchmark.h>

#include "agent_runtime/schedule/cron_schedule.hpp"
#include "support/registration.hpp"

namespace schedule_bench {
namespace {

using agent_runtime::schedule::CronSchedule;
using agent_runtime::schedule::TimeZone;
using agent_runtime::schedule::Timestamp;

Timestamp instant(std::string_view text) {
  auto t = agent_proto::time::parse_rfc3339(text);
  if (!t) std::abort();
  return *t;
}

void next_after(benchmark::State& state, std::string_view expression, std::string_view zone, std::string_view after) {
  const auto schedule = CronSchedule::parse(expression);
  const auto tz = TimeZone::find(zone);
  if (!schedule || !tz) {
    state.SkipWithError("expression or zone refused");
    return;
  }
  const Timestamp from = instant(after);
  for (auto _ : state) {
    auto next = schedule->next_after(from, *tz, from);
    benchmark::DoNotOptimize(next);
  }
}

QUELMO_BENCHMARK_CAPTURE(next_after, every_second_utc, "* * * * * *", "UTC", "2025-01-06T10:07:30Z");
QUELMO_BENCHMARK_CAPTURE(next_after, midnight_utc, "0 0 * * *", "UTC", "2025-01-06T00:00:00Z");
QUELMO_BENCHMARK_CAPTURE(next_after, midnight_berlin, "0 0 * * *", "Europe/Berlin", "2025-01-05T23:00:00Z");
QUELMO_BENCHMARK_CAPTURE(next_after, leap_day_utc, "0 0 29 2 *", "UTC", "2025-01-01T00:00:00Z");
QUELMO_BENCHMARK_CAPTURE(next_after, never_utc, "0 0 30 2 *", "UTC", "2025-01-01T00:00:00Z");

}  // namespace
}  // namespace schedule_bench
