#pragma once

// Why the registry refuses to activate a skill (`SkillRegistryError`), and why it cannot scan a
// directory of skills (`SkillScanError`). Plain data: callers print the text or answer with it.
// Retrying helps only after something changes: a skill deactivated (MaxActivated), a skill
// registered (NotFound), the skill's files repaired (LoadError), the directory made readable
// (a scan error).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace agent_skills::registry {

enum class SkillRegistryErrorKind : std::uint8_t {
  NotFound,      // no skill of that name is registered
  MaxActivated,  // the activated list is full and the skill is not in it
  LoadError,     // the skill's body had to be read and could not be
};

class SkillRegistryError {
 public:
  // "Skill '{name}' not found"
  static SkillRegistryError not_found(std::string name);
  // "Maximum activated skills ({maximum}) reached, deactivate a skill first"
  static SkillRegistryError max_activated(std::size_t maximum);
  // "Failed to load skill '{name}': {message}"
  static SkillRegistryError load_error(std::string name, std::string message);

  SkillRegistryErrorKind kind() const { return kind_; }
  // The skill's name (NotFound, LoadError); empty for MaxActivated.
  const std::string& name() const { return name_; }
  // The maximum of MaxActivated; 0 for the other kinds.
  std::size_t maximum() const { return maximum_; }
  // The message of LoadError; empty for the other kinds.
  const std::string& message() const { return message_; }
  std::string text() const;

  friend bool operator==(const SkillRegistryError&, const SkillRegistryError&) = default;

 private:
  SkillRegistryError(SkillRegistryErrorKind kind, std::string name, std::size_t maximum, std::string message)
      : kind_(kind), name_(std::move(name)), maximum_(maximum), message_(std::move(message)) {}

  SkillRegistryErrorKind kind_;
  std::string name_;
  std::size_t maximum_;
  std::string message_;
};

// A directory of skills that exists but cannot be listed.
struct SkillScanError {
  // The directory as displayed.
  std::string directory;
  // The operating system's text ("Permission denied").
  std::string message;

  // The operating system's text, as it stands.
  const std::string& text() const { return message; }

  friend bool operator==(const SkillScanError&, const SkillScanError&) = default;
};

}  // namespace agent_skills::registry
