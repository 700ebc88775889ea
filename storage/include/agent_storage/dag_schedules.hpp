#pragma once

// Cron schedules of workflow runs, keyed by (tenant, name). Only their last firing time changes
// after creation. The store checks none of the texts (sources, cron expressions, time zones,
// policies, the JSON input); the schedule subsystem validates them before writing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::dag_schedules {

struct DagScheduleData {
  std::string source;  // "declared" or "dynamic"
  std::string cron_expr;
  std::string tz = "UTC";  // an IANA time-zone name
  std::optional<std::string> target;  // or else `worker_list`
  std::vector<std::string> worker_list;  // stored as a JSON array, NULL when empty
  std::string input_json = "{}";  // JSON text; a NULL column reads back as "{}"
  std::uint32_t max_inflight = 1;
  std::string missed_fire_policy = "skip";  // "skip", "run_one" or "run_all"
  std::optional<std::string> description;

  friend bool operator==(const DagScheduleData&, const DagScheduleData&) = default;
};

struct CreateDagScheduleRequest {
  std::string name;
  std::string tenant_id;
  DagScheduleData data;
  std::optional<std::string> created_by_api_key_id;
};

struct DagScheduleRecord {
  std::string name;
  std::string tenant_id;  // (tenant_id, name) is the key
  DagScheduleData data;
  std::optional<agent_proto::time::Timestamp> last_fired_at;
  agent_proto::time::Timestamp created_at{};  // stamped by the store
  std::optional<std::string> created_by_api_key_id;

  friend bool operator==(const DagScheduleRecord&, const DagScheduleRecord&) = default;
};

}  // namespace agent_storage::dag_schedules
