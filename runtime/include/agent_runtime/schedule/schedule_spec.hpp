#pragma once

// What one schedule does and when: its cron expression and zone, the workers or the one target
// that a fire runs, the input of every fire, its limit on fire runs in flight and its policy for
// missed fires. A plain value: a copy copies everything and shares nothing. The meaning checks
// (a parsable expression, a known zone, exactly one of target and worker list, a limit above
// zero) belong to the schedule driver, not to this record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_runtime/schedule/missed_fire_policy.hpp"

namespace agent_runtime::schedule {

struct ScheduleSpec {
  // A calendar expression of five or six fields, or "@every <duration>".
  std::string cron_expr;
  // The IANA zone in which the calendar form is evaluated; "UTC" where nobody gave one.
  std::string tz = "UTC";
  // The one worker or team that a fire runs.
  std::optional<std::string> target;
  // The workers from which a fire's workflow is derived; empty when `target` is used.
  std::vector<std::string> worker_list;
  // Placed under "input" in every fire's workflow input when it is a JSON object.
  agent_proto::Json input = agent_proto::Json::object();
  // The most fire runs of this schedule that may run at once.
  std::uint32_t max_inflight = 1;
  MissedFirePolicy missed_fire_policy = MissedFirePolicy::skip;
  // Free text shown in listings.
  std::optional<std::string> description;
};

}  // namespace agent_runtime::schedule
