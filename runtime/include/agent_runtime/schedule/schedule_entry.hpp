#pragma once

// One stored schedule, identified by (tenant_id, name): its behaviour, where it comes from, who
// made it, when it was created (the anchor of "@every" periods) and when it last fired. A plain
// value: a copy copies everything and shares nothing; the stores hand out copies only.

#include <optional>
#include <string>

#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/schedule/schedule_source.hpp"
#include "agent_runtime/schedule/schedule_spec.hpp"

namespace agent_runtime::schedule {

struct ScheduleEntry {
  // Unique within its tenant.
  std::string name;
  std::string tenant_id;
  ScheduleSource source = ScheduleSource::dynamic;
  ScheduleSpec spec;
  // For a declared schedule, the id of the extension that declared it.
  std::optional<std::string> owning_extension;
  // The id of the API key with which a dynamic schedule was created.
  std::optional<std::string> created_by_api_key_id;
  // When the entry was created; "@every" periods are counted from here.
  agent_proto::time::Timestamp created_at;
  // The instant of the latest dispatched fire; empty until the first.
  std::optional<agent_proto::time::Timestamp> last_fired_at;
};

}  // namespace agent_runtime::schedule
