#pragma once

// Which model endpoints a tag listing and a credential rotation keep, the same in both
// backends: a tag matches when one of the endpoint's tags equals it exactly (case and all); a
// provider matches when it equals the endpoint's provider exactly; an absent filter keeps
// every endpoint. Pure functions.

#include <algorithm>
#include <string>

#include "agent_storage/llm_endpoints.hpp"

namespace agent_storage::sql {

// True when one of `record`'s tags equals `tag` exactly.
[[nodiscard]] inline bool has_tag(const llm_endpoints::LlmEndpointRecord& record, const std::string& tag) {
  return std::find(record.tags.begin(), record.tags.end(), tag) != record.tags.end();
}

// True when `record` passes both filters of a rotation.
[[nodiscard]] inline bool matches_rotation(const llm_endpoints::LlmEndpointRecord& record,
                                           const llm_endpoints::RotateByFilterRequest& filter) {
  return (!filter.tag || has_tag(record, *filter.tag)) && (!filter.provider || record.provider == *filter.provider);
}

}  // namespace agent_storage::sql
