/*
 * Builds the four kinds of skill parse error and renders each as one message. Each factory stores
 * its text as the subject. Only read_error also keeps a cause, and text() joins the two as "Failed
 * to read file <path>: <cause>".
 */
#include "agent_skills/parser/skill_parse_error.hpp"

#include <utility>

namespace agent_skills::parser {

SkillParseError SkillParseError::missing_skill_md(std::string directory) {
  return SkillParseError(SkillParseErrorKind::MissingSkillMd, std::move(directory), {});
}

SkillParseError SkillParseError::read_error(std::string path, std::string error) {
  return SkillParseError(SkillParseErrorKind::ReadError, std::move(path), std::move(error));
}

SkillParseError SkillParseError::invalid_format(std::string message) {
  return SkillParseError(SkillParseErrorKind::InvalidFormat, std::move(message), {});
}

SkillParseError SkillParseError::invalid_frontmatter(std::string message) {
  return SkillParseError(SkillParseErrorKind::InvalidFrontmatter, std::move(message), {});
}

std::string SkillParseError::text() const {
  switch (kind_) {
    case SkillParseErrorKind::MissingSkillMd:
      return "SKILL.md not found in directory: " + subject_;
    case SkillParseErrorKind::ReadError:
      return "Failed to read file " + subject_ + ": " + error_;
    case SkillParseErrorKind::InvalidFormat:
      return "Invalid SKILL.md format: " + subject_;
    case SkillParseErrorKind::InvalidFrontmatter:
      return "Invalid frontmatter: " + subject_;
  }
  // Reached only for a kind value outside the four cases; the bare subject is returned then.
  return subject_;
}

}  // namespace agent_skills::parser
