/*
 * Accumulates context providers' answers and renders them as one object, joining system parts with
 * blank lines.
 */
#include "agent_runtime/interceptors/gathered_context.hpp"

#include <algorithm>
#include <utility>

#include "agent_proto/text/join.hpp"

namespace agent_runtime::interceptors {

using agent_proto::Json;

void GatheredContext::merge(Json answer) {
  // An answer that is not an object adds nothing. Within an object, a key of the wrong type is
  // skipped while the other keys still merge.
  if (!answer.is_object()) return;
  if (const auto system = answer.find("system"); system != answer.end() && system->is_string()) {
    auto text = system->get<std::string>();
    // Empty system strings add no part, so the join gets no extra blank separators.
    if (!text.empty()) system_parts.push_back(std::move(text));
  }
  if (const auto found = answer.find("messages"); found != answer.end() && found->is_array()) {
    for (Json& message : *found) messages.push_back(std::move(message));
  }
  if (const auto found = answer.find("skills"); found != answer.end() && found->is_array()) {
    for (const Json& skill : *found) {
      if (!skill.is_string()) continue;
      const auto& name = skill.get_ref<const std::string&>();
      // Duplicate skill names are dropped, and the first-seen order is kept.
      if (std::find(skills.begin(), skills.end(), name) == skills.end()) skills.push_back(name);
    }
  }
}

Json GatheredContext::to_json() const {
  Json out = Json::object();
  out["messages"] = Json(messages);
  out["skills"] = Json(skills);
  out["system"] = agent_proto::text::join(system_parts, "\n\n");
  return out;
}

}  // namespace agent_runtime::interceptors
