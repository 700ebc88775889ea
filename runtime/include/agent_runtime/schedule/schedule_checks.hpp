#pragma once

// The checks a schedule definition passes before it is stored, and the conversion of a
// schedule that an extension declares into a definition. Failures are plain message texts;
// the request handlers wrap them into errors. Nothing here touches a store or starts a task.

#include <expected>
#include <string>

#include "agent_proto/capability/schedule_declaration.hpp"
#include "agent_runtime/schedule/schedule_spec.hpp"

namespace agent_runtime::schedule {

// validate_spec
//
// Nothing when `spec` may be stored; otherwise the message of the first check that fails, in
// this order:
//   "cron_expr is empty"                         the text is empty once Unicode white space is
//                                                trimmed from both ends;
//   "max_inflight must be greater than zero"
//   "target and worker_list both set; exactly one is allowed"
//   "target or worker_list must be set"          (a target counts when present and not empty, a
//                                                worker list when it has an element);
//   "tz '{tz}' is not in the IANA database"      the zone name as given;
//   "invalid cron expression: {parser message}"  `CronSchedule::parse` of the text as stored.
// Pure; thread-safe (the zone lookup reads the time-zone database).
[[nodiscard]] std::expected<void, std::string> validate_spec(const ScheduleSpec& spec);

// declaration_to_spec
//
// The definition of `declaration`: the policy read exactly ("skip", "run_one", "run_all"),
// the cron text, worker list, limit and description copied, the zone or "UTC", the target
// unless empty, the input or an empty object. The result is not validated. Error:
// "missed_fire_policy '{text}' is not one of skip / run_one / run_all" (nothing else built). Pure.
[[nodiscard]] std::expected<ScheduleSpec, std::string> declaration_to_spec(
    const agent_proto::ScheduleDeclaration& declaration);

}  // namespace agent_runtime::schedule
