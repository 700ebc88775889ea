#pragma once

// What a planning model is shown of the registry: every registered worker and team with its
// name, description and input and output schemas, as one JSON value. It reads the registry as it
// is during the call; it does not hold the registry still.

#include "agent_proto/json/json.hpp"
#include "agent_runtime/registry/registry.hpp"

namespace agent_runtime::orchestrator {

// {"teams": [...], "workers": [...]}: one entry {"description", "input_schema", "name",
// "output_schema"} (the schemas as declared) per worker, then per team, that is still registered
// when it is looked up after the names were listed; each list in ascending byte order of the
// names. A worker or team removed between the listing and the lookup is left out; one registered
// meanwhile may be missing. Never fails; takes no lock across the two passes.
[[nodiscard]] agent_proto::Json format_registry_snapshot(const registry::Registry& registry);

}  // namespace agent_runtime::orchestrator
