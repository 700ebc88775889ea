/*
 * Makes an object input match a checked shape. Members absent from the shape are dropped and the
 * shape's values overwrite the rest, while excluded fields keep their value in the input
 * untouched.
 */
#include "agent_dag/execution/input_shape.hpp"

#include <vector>

namespace agent_dag::execution {

using agent_proto::Json;

void merge_shape_into_real(Json& real, const Json& shape, const std::set<std::string>& excluded) {
  if (!real.is_object() || !shape.is_object()) return;
  auto& members = real.get_ref<Json::object_t&>();
  for (auto member = members.begin(); member != members.end();) {
    if (!shape.contains(member->first) && !excluded.contains(member->first)) {
      member = members.erase(member);
    } else {
      ++member;
    }
  }
  for (const auto& [name, value] : shape.items()) {
    if (!excluded.contains(name)) real[name] = value;
  }
}

}  // namespace agent_dag::execution
