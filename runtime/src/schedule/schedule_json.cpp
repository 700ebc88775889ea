/*
 * Declares the field lists of the schedule records for the record codec, instantiates those codecs
 * once, and fills the records from schedule entries. Optional fields marked null_if_absent are
 * written as null when empty. entry_to_json builds a listing view, compose_input_envelope builds
 * the input of a fire's run, and instant_text gives the text form of an instant used in log
 * fields.
 */
#include "agent_runtime/schedule/schedule_json.hpp"

#include <utility>

#include "agent_proto/encoding/record_impl.hpp"
#include "schedule/schedule_records.hpp"

namespace agent_proto::encoding {

using namespace agent_runtime::schedule;

// Six optional fields here may be written as null; every other key always carries a value.
template <>
struct Fields<ScheduleView> {
  static constexpr auto value = record("ScheduleView",
      field("name", &ScheduleView::name),
      field("tenant_id", &ScheduleView::tenant_id),
      field("source", &ScheduleView::source),
      field("cron_expr", &ScheduleView::cron_expr),
      field("tz", &ScheduleView::tz),
      field("target", &ScheduleView::target).null_if_absent(),
      field("worker_list", &ScheduleView::worker_list),
      field("input", &ScheduleView::input),
      field("max_inflight", &ScheduleView::max_inflight),
      field("missed_fire_policy", &ScheduleView::missed_fire_policy),
      field("description", &ScheduleView::description).null_if_absent(),
      field("owning_extension", &ScheduleView::owning_extension).null_if_absent(),
      field("created_at", &ScheduleView::created_at),
      field("last_fired_at", &ScheduleView::last_fired_at).null_if_absent(),
      field("created_by_api_key_id", &ScheduleView::created_by_api_key_id).null_if_absent(),
      field("next_fire_at", &ScheduleView::next_fire_at).null_if_absent()).objects_only();
};

// scheduled_for is the cron instant and fired_at is the clock reading when the loop fired. These
// can differ when the wake-up or the store read runs late.
template <>
struct Fields<ScheduledFire> {
  static constexpr auto value = record("ScheduledFire",
      field("name", &ScheduledFire::name),
      field("tenant_id", &ScheduledFire::tenant_id),
      field("fired_at", &ScheduledFire::fired_at),
      field("scheduled_for", &ScheduledFire::scheduled_for),
      field("missed_fires_in_catch_up", &ScheduledFire::missed_fires_in_catch_up),
      field("source", &ScheduledFire::source)).objects_only();
};

template <>
struct Fields<FireInput> {
  // The run sees the fire's description beside the schedule's own input, under separate keys, so
  // the two never collide.
  static constexpr auto value = record("FireInput",
      field("scheduled_fire", &FireInput::scheduled_fire),
      field("input", &FireInput::input)).objects_only();
};

template <>
struct Fields<ScheduleFiredPayload> {
  static constexpr auto value = record("ScheduleFiredPayload",
      field("schedule", &ScheduleFiredPayload::schedule),
      field("tenant_id", &ScheduleFiredPayload::tenant_id),
      field("fired_at", &ScheduleFiredPayload::fired_at),
      field("scheduled_for", &ScheduleFiredPayload::scheduled_for),
      field("manual", &ScheduleFiredPayload::manual)).objects_only();
};

template <>
struct Fields<ScheduleDispatchedPayload> {
  static constexpr auto value = record("ScheduleDispatchedPayload",
      field("schedule", &ScheduleDispatchedPayload::schedule),
      field("tenant_id", &ScheduleDispatchedPayload::tenant_id),
      field("dag_id", &ScheduleDispatchedPayload::dag_id),
      field("outcome", &ScheduleDispatchedPayload::outcome),
      field("manual", &ScheduleDispatchedPayload::manual)).objects_only();
};

template <>
struct Fields<ScheduleSkippedPayload> {
  // The schedule loop sends the reason max_inflight_exceeded when the handle's in-flight count has
  // reached the stored max_inflight.
  static constexpr auto value = record("ScheduleSkippedPayload",
      field("schedule", &ScheduleSkippedPayload::schedule),
      field("tenant_id", &ScheduleSkippedPayload::tenant_id),
      field("scheduled_for", &ScheduleSkippedPayload::scheduled_for),
      field("reason", &ScheduleSkippedPayload::reason)).objects_only();
};

template <>
struct Fields<CatchUpTruncatedPayload> {
  static constexpr auto value = record("CatchUpTruncatedPayload",
      field("schedule", &CatchUpTruncatedPayload::schedule),
      field("tenant_id", &CatchUpTruncatedPayload::tenant_id),
      field("cap", &CatchUpTruncatedPayload::cap)).objects_only();
};

template <>
struct Fields<CatchUpStartedPayload> {
  static constexpr auto value = record("CatchUpStartedPayload",
      field("schedule", &CatchUpStartedPayload::schedule),
      field("tenant_id", &CatchUpStartedPayload::tenant_id),
      field("missed_count", &CatchUpStartedPayload::missed_count),
      field("policy", &CatchUpStartedPayload::policy)).objects_only();
};

template <>
struct Fields<CatchUpCompletedPayload> {
  static constexpr auto value = record("CatchUpCompletedPayload",
      field("schedule", &CatchUpCompletedPayload::schedule),
      field("tenant_id", &CatchUpCompletedPayload::tenant_id),
      field("policy", &CatchUpCompletedPayload::policy)).objects_only();
};

// Explicit instantiations matching the extern declarations in the header, so each codec is
// compiled here and not in every file that includes it.
template struct RecordCodec<ScheduleView>;
template struct RecordCodec<ScheduledFire>;
template struct RecordCodec<FireInput>;
template struct RecordCodec<ScheduleFiredPayload>;
template struct RecordCodec<ScheduleDispatchedPayload>;
template struct RecordCodec<ScheduleSkippedPayload>;
template struct RecordCodec<CatchUpTruncatedPayload>;
template struct RecordCodec<CatchUpStartedPayload>;
template struct RecordCodec<CatchUpCompletedPayload>;

}  // namespace agent_proto::encoding

namespace agent_runtime::schedule {

using agent_proto::Json;
using agent_proto::time::Timestamp;

// A missing next_fire or last_fired_at leaves that key null. Times are wrapped as ReplyInstant so
// they are written with +00:00 and a fraction only when nonzero.
Json entry_to_json(const ScheduleEntry& entry, std::optional<Timestamp> next_fire) {
  ScheduleView view;
  view.name = entry.name;
  view.tenant_id = entry.tenant_id;
  view.source = entry.source;
  view.cron_expr = entry.spec.cron_expr;
  view.tz = entry.spec.tz;
  view.target = entry.spec.target;
  view.worker_list = entry.spec.worker_list;
  view.input = entry.spec.input;
  view.max_inflight = entry.spec.max_inflight;
  view.missed_fire_policy = entry.spec.missed_fire_policy;
  view.description = entry.spec.description;
  view.owning_extension = entry.owning_extension;
  view.created_at = ReplyInstant{entry.created_at};
  if (entry.last_fired_at) view.last_fired_at = ReplyInstant{*entry.last_fired_at};
  view.created_by_api_key_id = entry.created_by_api_key_id;
  if (next_fire) view.next_fire_at = ReplyInstant{*next_fire};
  return agent_proto::encoding::to_json(view);
}

// Each missed instant is wrapped in order, so the run sees them as the caller listed them.
Json compose_input_envelope(const ScheduleEntry& entry, Timestamp fired_at, Timestamp scheduled_for,
                            const std::vector<Timestamp>& missed_fires) {
  FireInput fire;
  fire.scheduled_fire.name = entry.name;
  fire.scheduled_fire.tenant_id = entry.tenant_id;
  fire.scheduled_fire.fired_at = ReplyInstant{fired_at};
  fire.scheduled_fire.scheduled_for = ReplyInstant{scheduled_for};
  fire.scheduled_fire.missed_fires_in_catch_up.reserve(missed_fires.size());
  for (const Timestamp missed : missed_fires) fire.scheduled_fire.missed_fires_in_catch_up.push_back(ReplyInstant{missed});
  fire.scheduled_fire.source = entry.source;
  // Input that is not an object is replaced, so the run always gets an object. For example, a
  // stored input of 5 reaches the run as {}.
  fire.input = entry.spec.input.is_object() ? entry.spec.input : Json::object();
  return agent_proto::encoding::to_json(fire);
}

// Matches the ReplyInstant form: a whole-second instant is written with no fractional part and
// ends in +00:00.
std::string instant_text(Timestamp instant) {
  return agent_proto::time::format_rfc3339(instant, agent_proto::time::Fraction::when_nonzero,
                                           agent_proto::time::UtcMark::plus_zero);
}

}  // namespace agent_runtime::schedule
