/*
 * Checks a schedule spec and builds a spec from a declaration. declaration_to_spec only maps
 * fields and checks the policy text. It does not call validate_spec, so its result still has to
 * pass validate_spec separately.
 */
#include "agent_runtime/schedule/schedule_checks.hpp"

#include <utility>

#include "agent_proto/text/white_space.hpp"
#include "agent_runtime/schedule/cron_schedule.hpp"
#include "agent_runtime/schedule/missed_fire_policy.hpp"
#include "agent_runtime/schedule/time_zone.hpp"

namespace agent_runtime::schedule {

// Runs the checks in a fixed order and returns the first failure: blank cron text (whitespace
// alone counts as blank), zero max_inflight, target and worker_list both set or neither set, an
// unknown zone, then an unparsable cron expression.
std::expected<void, std::string> validate_spec(const ScheduleSpec& spec) {
  if (agent_proto::text::trim_white_space(spec.cron_expr).empty()) return std::unexpected("cron_expr is empty");
  if (spec.max_inflight == 0) return std::unexpected("max_inflight must be greater than zero");
  // An empty target string counts as unset, so a target of "" with an empty worker_list fails as
  // "neither set".
  const bool has_target = spec.target && !spec.target->empty();
  const bool has_workers = !spec.worker_list.empty();
  if (has_target && has_workers) return std::unexpected("target and worker_list both set; exactly one is allowed");
  if (!has_target && !has_workers) return std::unexpected("target or worker_list must be set");
  if (!TimeZone::find(spec.tz)) return std::unexpected("tz '" + spec.tz + "' is not in the IANA database");
  auto parsed = CronSchedule::parse(spec.cron_expr);
  if (!parsed) return std::unexpected("invalid cron expression: " + parsed.error());
  return {};
}

std::expected<ScheduleSpec, std::string> declaration_to_spec(const agent_proto::ScheduleDeclaration& declaration) {
  // The policy text is the only field checked here; every other value is copied as given.
  const std::optional<MissedFirePolicy> policy = parse_missed_fire_policy(declaration.missed_fire_policy);
  if (!policy) {
    return std::unexpected("missed_fire_policy '" + declaration.missed_fire_policy +
                           "' is not one of skip / run_one / run_all");
  }
  ScheduleSpec spec;
  spec.missed_fire_policy = *policy;
  spec.cron_expr = declaration.cron_expr;
  // An absent tz becomes UTC and an absent input becomes an empty object, so the spec always has
  // both.
  spec.tz = declaration.tz.value_or("UTC");
  // An empty target is dropped here, the same rule validate_spec applies.
  if (declaration.target && !declaration.target->empty()) spec.target = declaration.target;
  spec.worker_list = declaration.worker_list;
  spec.input = declaration.input.value_or(agent_proto::Json::object());
  spec.max_inflight = declaration.max_inflight;
  spec.description = declaration.description;
  return spec;
}

}  // namespace agent_runtime::schedule
