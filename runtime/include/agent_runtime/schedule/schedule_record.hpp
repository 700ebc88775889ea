#pragma once

// The conversion between a schedule entry and the rows of the "dag_schedules" table, as the
// database form of the schedule store writes and reads them. Writing keeps every text as it is
// and writes the input as compact JSON with its object keys in ascending order. Reading is
// lenient, so that a row written by hand or by another version never stops the store: only
// exactly "declared" reads as a declared source, only exactly "run_one" or "run_all" as those
// policies (every other text as skip), and an input text that is not exactly one JSON value
// within the nesting bound reads as an empty object. The table has no column for the owning
// extension: the reader takes it from its caller.

#include <optional>
#include <string>

#include "agent_proto/json/json.hpp"
#include "agent_runtime/schedule/schedule_entry.hpp"
#include "agent_storage/dag_schedules.hpp"

namespace agent_runtime::schedule {

// The insert request of a new entry: the name and tenant id, the source as "declared" or
// "dynamic", the `ScheduleSpec`'s texts and limit unchanged, the worker list as a list, the input as
// `write_input_json` gives it, the policy as "skip", "run_one" or "run_all", and the API-key id.
// `created_at` and `last_fired_at` are the storage backend's. Pure; cannot fail.
[[nodiscard]] agent_storage::dag_schedules::CreateDagScheduleRequest to_create_request(
    std::string tenant_id, std::string name, ScheduleSource source, ScheduleSpec spec,
    std::optional<std::string> created_by_api_key_id);

// The entry of a stored row (moved in), with `owning_extension` as its owner: every field
// unchanged but the source, the policy and the input, read leniently as above. Pure; cannot
// fail.
[[nodiscard]] ScheduleEntry record_to_entry(agent_storage::dag_schedules::DagScheduleRecord record,
                                            std::optional<std::string> owning_extension);

// The stored text of an input: compact JSON (no white space), object members in ascending key
// order; JSON null is the text "null". Pure.
[[nodiscard]] std::string write_input_json(const agent_proto::Json& input);

// The input of a stored text: the one JSON value the whole text holds, or an empty object when
// the text holds no value, more than one, a syntax error, or nesting deeper than the JSON
// reader's bound. Pure.
[[nodiscard]] agent_proto::Json read_input_json(std::string_view text);

}  // namespace agent_runtime::schedule
