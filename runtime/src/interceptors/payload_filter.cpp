/*
 * Decides whether an optional declared filter selects a payload.
 */
#include "agent_runtime/interceptors/payload_filter.hpp"

#include "agent_proto/json/exact_equal.hpp"

namespace agent_runtime::interceptors {

bool filter_matches(const std::optional<agent_proto::Json>& filter, const agent_proto::Json& payload) {
  if (!filter) return true;
  // A non-object filter must equal the whole payload. An object filter needs each of its keys
  // present and exactly equal, and extra payload keys are ignored. An empty object {} matches any
  // payload, even a non-object one.
  if (!filter->is_object()) return agent_proto::json::exact_equal(*filter, payload);
  for (const auto& [name, wanted] : filter->items()) {
    if (!payload.is_object()) return false;
    const auto found = payload.find(name);
    if (found == payload.end() || !agent_proto::json::exact_equal(*found, wanted)) return false;
  }
  return true;
}

}  // namespace agent_runtime::interceptors
