#pragma once

// The text layouts of `schedules list|describe|trigger`, as pure functions of the runtime's
// reply, and the choice of the entry that `describe` shows. A layout never fails: a member that
// a reply or an entry lacks, or holds with another JSON type, takes its default or leaves its
// line out, and a reply that is no object (JSON null included) reads as an empty one. Every line
// ends with "\n", and every text of a reply is shown with its control characters escaped
// (control_escape.hpp). Connecting and asking belong to schedule_commands.hpp.

#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_cli {

// render_schedules_text()
//
// The whole "schedule.list" reply: "Schedules ({n}):" with the number of elements of "schedules"
// (every element counts), then per element
// "  - [{source}] {name}  cron='{cron_expr}' tz={tz}  target={target}  policy={missed_fire_policy}  next_fire_at={next_fire_at}",
// the target following run_target_text(), "tz" defaulting to "UTC", the policy to "skip" and the
// other texts to "?".
[[nodiscard]] std::string render_schedules_text(const agent_proto::Json& reply);

// find_schedule()
//
// The entry `describe` shows: the first element of the reply's "schedules", in array order, that
// is an object whose "name" is a string equal to `name` byte for byte (letter case counts, no
// trimming). Null when none is; the pointer refers into `reply`.
[[nodiscard]] const agent_proto::Json* find_schedule(const agent_proto::Json& reply, std::string_view name);

// render_schedule_describe_text()
//
// One schedule entry: "Schedule: {name}", then one labelled line per field, each value starting
// in the 24th column: "tenant_id" (when a string, even empty), "source", "cron_expr", "tz"
// ("UTC"), "target" (when a string, even empty), "worker_list" as "[{a}, {b}]" (when an array
// with at least one element; only its strings shown), "max_inflight" (an integer from 0 to
// 2^64-1, else 1), "missed_fire_policy" ("skip"), "next_fire_at" ("?"), "last_fired_at" and
// "description" (each when a string).
[[nodiscard]] std::string render_schedule_describe_text(const agent_proto::Json& entry);

// render_schedule_trigger_text()
//
// The one line of a "schedule.trigger" reply for the schedule `name`:
// "Schedule '{name}' triggered. dag_id={dag_id}", the reply's "name" (when a string, even an
// empty one) standing for `name`, and "?" for a missing run id.
[[nodiscard]] std::string render_schedule_trigger_text(const agent_proto::Json& reply, std::string_view name);

}  // namespace agent_cli
