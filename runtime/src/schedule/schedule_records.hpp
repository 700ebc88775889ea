#pragma once

// The records behind the schedule driver's JSON: the view of a stored schedule, the input of a
// fire's run and the payloads of the "schedule" events, each declared once with the record codec.
// Their instants are `ReplyInstant`s, written with the offset "+00:00" and a fraction only when
// there is one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/timestamp_codec.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/schedule/missed_fire_policy.hpp"
#include "agent_runtime/schedule/schedule_source.hpp"

namespace agent_runtime::schedule {

// An instant as replies and events of schedules write it.
struct ReplyInstant {
  agent_proto::time::Timestamp at;
};

// How a fire's run ended: with a result, or with an error.
enum class FireOutcome : std::uint8_t { completed, failed };

// A stored schedule as listings show it.
struct ScheduleView {
  std::string name;
  std::string tenant_id;
  ScheduleSource source = ScheduleSource::dynamic;
  std::string cron_expr;
  std::string tz;
  std::optional<std::string> target;
  std::vector<std::string> worker_list;
  agent_proto::Json input;
  std::uint32_t max_inflight = 1;
  MissedFirePolicy missed_fire_policy = MissedFirePolicy::skip;
  std::optional<std::string> description;
  std::optional<std::string> owning_extension;
  ReplyInstant created_at;
  std::optional<ReplyInstant> last_fired_at;
  std::optional<std::string> created_by_api_key_id;
  std::optional<ReplyInstant> next_fire_at;
};

// What a fire's run learns of the fire.
struct ScheduledFire {
  std::string name;
  std::string tenant_id;
  ReplyInstant fired_at;
  ReplyInstant scheduled_for;
  std::vector<ReplyInstant> missed_fires_in_catch_up;
  ScheduleSource source = ScheduleSource::dynamic;
};

// The input of a fire's run.
struct FireInput {
  ScheduledFire scheduled_fire;
  agent_proto::Json input;
};

// The payload of "schedule_fired".
struct ScheduleFiredPayload {
  std::string schedule;
  std::string tenant_id;
  ReplyInstant fired_at;
  ReplyInstant scheduled_for;
  bool manual = false;
};

// The payload of "schedule_dispatched"; `dag_id` is the fire id.
struct ScheduleDispatchedPayload {
  std::string schedule;
  std::string tenant_id;
  std::string dag_id;
  FireOutcome outcome = FireOutcome::completed;
  bool manual = false;
};

// The payload of "schedule_skipped".
struct ScheduleSkippedPayload {
  std::string schedule;
  std::string tenant_id;
  ReplyInstant scheduled_for;
  std::string reason;
};

// The payload of "schedule_catch_up_truncated".
struct CatchUpTruncatedPayload {
  std::string schedule;
  std::string tenant_id;
  std::uint32_t cap = 0;
};

// The payload of "schedule_catch_up_started".
struct CatchUpStartedPayload {
  std::string schedule;
  std::string tenant_id;
  std::uint64_t missed_count = 0;
  MissedFirePolicy policy = MissedFirePolicy::skip;
};

// The payload of "schedule_catch_up_completed".
struct CatchUpCompletedPayload {
  std::string schedule;
  std::string tenant_id;
  MissedFirePolicy policy = MissedFirePolicy::skip;
};

}  // namespace agent_runtime::schedule

namespace agent_proto::encoding {

template <>
struct EnumTexts<agent_runtime::schedule::FireOutcome> {
  static constexpr std::array<std::string_view, 2> texts{"completed", "failed"};
};

// An RFC 3339 text, read with the one timestamp reader; written "+00:00", a fraction only when
// there is one.
template <>
struct Codec<agent_runtime::schedule::ReplyInstant> {
  using Shape = TimestampCodec<time::Fraction::when_nonzero, time::UtcMark::plus_zero>;
  using Value = agent_runtime::schedule::ReplyInstant;

  static json::Result<Value> read(ValueIn in) {
    auto at = Shape::read(in);
    if (!at) return std::unexpected(std::move(at).error());
    return Value{*at};
  }
  static json::Result<Value> read(TextIn in) {
    auto at = Shape::read(in);
    if (!at) return std::unexpected(std::move(at).error());
    return Value{*at};
  }
  static Json to_json(const Value& value) { return Shape::to_json(value.at); }
  static void write(const Value& value, json::TextWriter& writer) { Shape::write(value.at, writer); }
};

// Objects only; every key is written, an absent optional value as null.
template <>
struct Codec<agent_runtime::schedule::ScheduleView> : RecordCodec<agent_runtime::schedule::ScheduleView> {};
extern template struct RecordCodec<agent_runtime::schedule::ScheduleView>;
template <>
struct Codec<agent_runtime::schedule::ScheduledFire> : RecordCodec<agent_runtime::schedule::ScheduledFire> {};
extern template struct RecordCodec<agent_runtime::schedule::ScheduledFire>;
template <>
struct Codec<agent_runtime::schedule::FireInput> : RecordCodec<agent_runtime::schedule::FireInput> {};
extern template struct RecordCodec<agent_runtime::schedule::FireInput>;
template <>
struct Codec<agent_runtime::schedule::ScheduleFiredPayload>
    : RecordCodec<agent_runtime::schedule::ScheduleFiredPayload> {};
extern template struct RecordCodec<agent_runtime::schedule::ScheduleFiredPayload>;
template <>
struct Codec<agent_runtime::schedule::ScheduleDispatchedPayload>
    : RecordCodec<agent_runtime::schedule::ScheduleDispatchedPayload> {};
extern template struct RecordCodec<agent_runtime::schedule::ScheduleDispatchedPayload>;
template <>
struct Codec<agent_runtime::schedule::ScheduleSkippedPayload>
    : RecordCodec<agent_runtime::schedule::ScheduleSkippedPayload> {};
extern template struct RecordCodec<agent_runtime::schedule::ScheduleSkippedPayload>;
template <>
struct Codec<agent_runtime::schedule::CatchUpTruncatedPayload>
    : RecordCodec<agent_runtime::schedule::CatchUpTruncatedPayload> {};
extern template struct RecordCodec<agent_runtime::schedule::CatchUpTruncatedPayload>;
template <>
struct Codec<agent_runtime::schedule::CatchUpStartedPayload>
    : RecordCodec<agent_runtime::schedule::CatchUpStartedPayload> {};
extern template struct RecordCodec<agent_runtime::schedule::CatchUpStartedPayload>;
template <>
struct Codec<agent_runtime::schedule::CatchUpCompletedPayload>
    : RecordCodec<agent_runtime::schedule::CatchUpCompletedPayload> {};
extern template struct RecordCodec<agent_runtime::schedule::CatchUpCompletedPayload>;

}  // namespace agent_proto::encoding
