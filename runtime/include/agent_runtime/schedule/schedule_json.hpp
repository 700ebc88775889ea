#pragma once

// The JSON forms the schedule driver hands out: the view of a stored schedule that listings show,
// and the input of the workflow run a fire starts. Instants in them are RFC 3339 texts with the
// offset "+00:00" and a fraction of 3, 6 or 9 digits only when the instant has one; objects keep
// their keys in ascending byte order. Nothing here reads a store or a clock.

#include <optional>
#include <string>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/schedule/schedule_entry.hpp"

namespace agent_runtime::schedule {

// entry_to_json
//
// The view of `entry` with its 16 keys: "name", "tenant_id", "source" ("declared" or "dynamic"),
// "cron_expr", "tz", "target", "worker_list", "input" (as stored), "max_inflight",
// "missed_fire_policy" ("skip", "run_one" or "run_all"), "description", "owning_extension",
// "created_at", "last_fired_at", "created_by_api_key_id" and "next_fire_at" (`next_fire`); an
// absent optional value is null. Pure; cannot fail.
[[nodiscard]] agent_proto::Json entry_to_json(const ScheduleEntry& entry,
                                              std::optional<agent_proto::time::Timestamp> next_fire);

// compose_input_envelope
//
// The input of a fire's run, exactly two keys: "scheduled_fire", the object {"name",
// "tenant_id", "fired_at", "scheduled_for", "missed_fires_in_catch_up" (the instants of
// `missed_fires` in the order given), "source"}; and "input", the entry's input when it is a
// JSON object (copied, also when empty), else an empty object. Pure; cannot fail.
[[nodiscard]] agent_proto::Json compose_input_envelope(const ScheduleEntry& entry,
                                                       agent_proto::time::Timestamp fired_at,
                                                       agent_proto::time::Timestamp scheduled_for,
                                                       const std::vector<agent_proto::time::Timestamp>& missed_fires);

// The text of `instant` in these forms ("2025-03-01T09:00:00+00:00",
// "2025-03-01T09:00:00.120+00:00"). Pure.
[[nodiscard]] std::string instant_text(agent_proto::time::Timestamp instant);

}  // namespace agent_runtime::schedule
