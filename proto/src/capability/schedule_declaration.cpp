/*
 * Maps ScheduleDeclaration's members to their JSON keys for the record codec and instantiates that
 * codec in this file, where the field list is visible. worker_list, max_inflight and
 * missed_fire_policy are marked defaulted, and only worker_list is also marked omit_if_empty.
 */
#include "agent_proto/capability/schedule_declaration.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

// Returns a new string holding "skip" on each call.
std::string default_missed_fire_policy() { return "skip"; }

template <>
struct encoding::Fields<ScheduleDeclaration> {
  using S = ScheduleDeclaration;
  static constexpr auto value = encoding::record("ScheduleDeclaration",
      encoding::field("name", &S::name),
      encoding::field("cron_expr", &S::cron_expr),
      encoding::field("tz", &S::tz),
      encoding::field("target", &S::target),
      encoding::field("worker_list", &S::worker_list).defaulted().omit_if_empty(),
      encoding::field("input", &S::input),
      encoding::field("max_inflight", &S::max_inflight).defaulted(),
      encoding::field("missed_fire_policy", &S::missed_fire_policy).defaulted(),
      encoding::field("description", &S::description));
};

// The explicit instantiation follows the Fields specialisation, because the language requires a
// specialisation to be declared before any use that would instantiate it.
template struct encoding::RecordCodec<ScheduleDeclaration>;

}  // namespace agent_proto
