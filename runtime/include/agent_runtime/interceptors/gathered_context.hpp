#pragma once

// The context that the context providers gave for one gather call, folded in answer order: the
// system-prompt texts, the extra messages and the skill names. The language-model call merges it
// into its context and the "context.gather" request answers with its JSON form; what the parts
// mean to a model is theirs.

#include <string>
#include <vector>

#include "agent_proto/json/json.hpp"

namespace agent_runtime::interceptors {

struct GatheredContext {
  // The non-empty "system" texts, in answer order.
  std::vector<std::string> system_parts;
  // Every element of every "messages" array, in answer order, whatever its type.
  std::vector<agent_proto::Json> messages;
  // Skill names, each once, in order of first appearance.
  std::vector<std::string> skills;

  // Folds one provider's answer in: a non-empty text "system" is appended to `system_parts`; the
  // elements of an array "messages" are appended to `messages`; the text elements of an array
  // "skills" that are not yet in `skills` (compared byte for byte) are appended. Anything else
  // of the answer, and an answer that is not an object, changes nothing. Cannot fail.
  void merge(agent_proto::Json answer);

  // {"messages": [...], "skills": [...], "system": the system parts joined by two line feeds}
  // ("" with no system part); all three members always present. Cannot fail.
  [[nodiscard]] agent_proto::Json to_json() const;

  friend bool operator==(const GatheredContext&, const GatheredContext&) = default;
};

}  // namespace agent_runtime::interceptors
