/*
 * Builds registry errors of three kinds and renders each as a message. not_found and load_error
 * carry the skill name, and max_activated only the cap. load_error also carries a cause, which
 * text() appends after the name.
 */
#include "agent_skills/registry/skill_registry_error.hpp"

namespace agent_skills::registry {

SkillRegistryError SkillRegistryError::not_found(std::string name) {
  return SkillRegistryError(SkillRegistryErrorKind::NotFound, std::move(name), 0, {});
}

SkillRegistryError SkillRegistryError::max_activated(std::size_t maximum) {
  return SkillRegistryError(SkillRegistryErrorKind::MaxActivated, {}, maximum, {});
}

SkillRegistryError SkillRegistryError::load_error(std::string name, std::string message) {
  return SkillRegistryError(SkillRegistryErrorKind::LoadError, std::move(name), 0, std::move(message));
}

std::string SkillRegistryError::text() const {
  switch (kind_) {
    case SkillRegistryErrorKind::NotFound:
      return "Skill '" + name_ + "' not found";
    case SkillRegistryErrorKind::MaxActivated:
      return "Maximum activated skills (" + std::to_string(maximum_) + ") reached, deactivate a skill first";
    case SkillRegistryErrorKind::LoadError:
      return "Failed to load skill '" + name_ + "': " + message_;
  }
  // Reached only for a kind value outside the three cases.
  return message_;
}

}  // namespace agent_skills::registry
