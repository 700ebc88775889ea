/*
 * Renders a skill source as a short label for logs. An extension source shows its extension name
 * quoted, and a kind outside the four cases reads as "User".
 */
#include "agent_skills/registry/skill_source.hpp"

#include "agent_proto/json/read_error.hpp"

namespace agent_skills::registry {

std::string SkillSource::to_text() const {
  switch (kind_) {
    case SkillSourceKind::BuiltIn:
      return "BuiltIn";
    case SkillSourceKind::User:
      return "User";
    case SkillSourceKind::Project:
      return "Project";
    case SkillSourceKind::Package:
      return "Package(" + agent_proto::json::quote_debug(extension_) + ")";
  }
  return "User";
}

}  // namespace agent_skills::registry
