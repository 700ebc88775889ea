/*
 * Converts between schedule specs and the storage layer's schedule records. Enums are stored as
 * their text form and input as JSON text. Reading back never fails: an unknown source becomes
 * dynamic, an unknown policy becomes skip, and unparsable input becomes an empty object.
 */
#include "agent_runtime/schedule/schedule_record.hpp"

#include <utility>

#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/schedule/missed_fire_policy.hpp"

namespace agent_runtime::schedule {

using agent_storage::dag_schedules::CreateDagScheduleRequest;
using agent_storage::dag_schedules::DagScheduleRecord;

// spec and the strings are taken by value and moved into the request, so callers pass copies or
// move in values they no longer need.
CreateDagScheduleRequest to_create_request(std::string tenant_id, std::string name, ScheduleSource source,
                                           ScheduleSpec spec, std::optional<std::string> created_by_api_key_id) {
  CreateDagScheduleRequest request;
  request.name = std::move(name);
  request.tenant_id = std::move(tenant_id);
  auto& data = request.data;
  data.source = std::string(agent_proto::encoding::text_of(source));
  data.cron_expr = std::move(spec.cron_expr);
  data.tz = std::move(spec.tz);
  data.target = std::move(spec.target);
  data.worker_list = std::move(spec.worker_list);
  data.input_json = write_input_json(spec.input);
  data.max_inflight = spec.max_inflight;
  data.missed_fire_policy = std::string(agent_proto::encoding::text_of(spec.missed_fire_policy));
  data.description = std::move(spec.description);
  request.created_by_api_key_id = std::move(created_by_api_key_id);
  return request;
}

ScheduleEntry record_to_entry(DagScheduleRecord record, std::optional<std::string> owning_extension) {
  ScheduleEntry entry;
  entry.name = std::move(record.name);
  entry.tenant_id = std::move(record.tenant_id);
  auto& data = record.data;
  // Any text other than declared, including an empty or misspelled one, reads as dynamic.
  entry.source = data.source == "declared" ? ScheduleSource::declared : ScheduleSource::dynamic;
  entry.spec.cron_expr = std::move(data.cron_expr);
  entry.spec.tz = std::move(data.tz);
  entry.spec.target = std::move(data.target);
  entry.spec.worker_list = std::move(data.worker_list);
  entry.spec.input = read_input_json(data.input_json);
  entry.spec.max_inflight = data.max_inflight;
  // A stored policy text that no longer parses falls back to skip. For example, "run_every" would
  // be read as skip rather than rejected.
  entry.spec.missed_fire_policy = parse_missed_fire_policy(data.missed_fire_policy).value_or(MissedFirePolicy::skip);
  entry.spec.description = std::move(data.description);
  entry.owning_extension = std::move(owning_extension);
  entry.created_by_api_key_id = std::move(record.created_by_api_key_id);
  entry.created_at = record.created_at;
  entry.last_fired_at = record.last_fired_at;
  return entry;
}

std::string write_input_json(const agent_proto::Json& input) { return agent_proto::json::dump(input); }

// A parse failure yields an empty object, not an error, so a damaged row still loads.
agent_proto::Json read_input_json(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  if (!value) return agent_proto::Json::object();
  return std::move(*value);
}

}  // namespace agent_runtime::schedule
