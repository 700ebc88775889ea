#pragma once

// A cron schedule that an extension declares: a name, a cron expression with an optional time
// zone, what each fire runs (one target, or a workflow derived from a list of workers, with an
// optional input), how many fire runs may overlap, what to do with fires missed while the
// runtime was down, and a description. The reader checks types and required keys only; the
// schedule driver checks the meaning when it registers the schedule.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

// The missed-fire policy of a declaration that does not name one: a new text "skip".
std::string default_missed_fire_policy();

struct ScheduleDeclaration {
  std::string name;
  std::string cron_expr;
  std::optional<std::string> tz;
  std::optional<std::string> target;
  std::vector<std::string> worker_list;
  // The input of every fire; JSON null reads as absent.
  std::optional<Json> input;
  std::uint32_t max_inflight = 1;
  // Kept as text; the schedule driver accepts only the policies it knows.
  std::string missed_fire_policy = default_missed_fire_policy();
  std::optional<std::string> description;

  friend bool operator==(const ScheduleDeclaration&, const ScheduleDeclaration&) = default;
};

// `name` and `cron_expr` are required; `worker_list` (empty), `max_inflight` (1) and
// `missed_fire_policy` ("skip") take their defaults when missing; `tz`, `target`, `input` and
// `description` are absent when missing or null. Written: `name`, `cron_expr`, `max_inflight`
// and `missed_fire_policy` always, `worker_list` when not empty, the rest when present. Array
// form: nine elements ("struct ScheduleDeclaration with 9 elements").
template <>
struct encoding::Codec<ScheduleDeclaration> : encoding::RecordCodec<ScheduleDeclaration> {};
extern template struct encoding::RecordCodec<ScheduleDeclaration>;

}  // namespace agent_proto
