#pragma once

// Looking up one keyword of a schema held as a JSON value, for the checks that read schemas
// directly rather than through a compiled validator.

#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_proto::schema::detail {

// The value of the member `name` when `schema` is an object that has it; null otherwise.
[[nodiscard]] inline const Json* keyword_of(const Json& schema, std::string_view name) {
  if (!schema.is_object()) return nullptr;
  const auto& members = schema.get_ref<const Json::object_t&>();
  const auto found = members.find(name);
  return found == members.end() ? nullptr : &found->second;
}

}  // namespace agent_proto::schema::detail
