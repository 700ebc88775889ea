#pragma once

// Why a directory cannot be read as a skill: it has no "SKILL.md", its "SKILL.md" cannot be read
// as UTF-8 text, the text lacks its front-matter delimiters, or the front matter does not decode.
// Plain data made of texts: the parser builds it, callers print its text or wrap it. It carries
// no position of its own; a front-matter fault carries the YAML reader's place inside its message.

#include <cstdint>
#include <string>
#include <utility>

namespace agent_skills::parser {

enum class SkillParseErrorKind : std::uint8_t {
  MissingSkillMd,      // no "SKILL.md" in the directory, or the directory itself is missing
  ReadError,           // "SKILL.md" exists but cannot be read as UTF-8 text
  InvalidFormat,       // the text does not have the "---" delimiters of a front matter
  InvalidFrontmatter,  // the front matter is not the YAML mapping a skill needs
};

class SkillParseError {
 public:
  // "SKILL.md not found in directory: {directory}"
  static SkillParseError missing_skill_md(std::string directory);
  // "Failed to read file {path}: {error}", `error` being the operating system's text or the
  // reason a file was refused.
  static SkillParseError read_error(std::string path, std::string error);
  // "Invalid SKILL.md format: {message}"
  static SkillParseError invalid_format(std::string message);
  // "Invalid frontmatter: {message}"
  static SkillParseError invalid_frontmatter(std::string message);

  SkillParseErrorKind kind() const { return kind_; }
  // The directory (MissingSkillMd), the file path (ReadError) or the message (the other kinds).
  const std::string& subject() const { return subject_; }
  // The operating system's text of a ReadError; empty for the other kinds.
  const std::string& error() const { return error_; }
  // The one-line text of the table above.
  std::string text() const;

  friend bool operator==(const SkillParseError&, const SkillParseError&) = default;

 private:
  SkillParseError(SkillParseErrorKind kind, std::string subject, std::string error)
      : kind_(kind), subject_(std::move(subject)), error_(std::move(error)) {}

  SkillParseErrorKind kind_;
  std::string subject_;
  std::string error_;
};

}  // namespace agent_skills::parser
