#pragma once

// Where a registered skill came from: a built-in skills directory, the operator (configured
// directories and installed skills), a project's ".skills" folder, or an extension that declared
// a skills directory when it registered (`Package`, with the extension's identifier). The
// registry uses it to remove an extension's skills when the extension leaves and to keep an
// extension from replacing the operator's skills; it carries no other meaning.

#include <cstdint>
#include <string>
#include <utility>

namespace agent_skills::registry {

enum class SkillSourceKind : std::uint8_t { BuiltIn, User, Project, Package };

class SkillSource {
 public:
  static SkillSource built_in() { return SkillSource(SkillSourceKind::BuiltIn, {}); }
  static SkillSource user() { return SkillSource(SkillSourceKind::User, {}); }
  static SkillSource project() { return SkillSource(SkillSourceKind::Project, {}); }
  // The skills of the extension identified by `extension`.
  static SkillSource package(std::string extension) {
    return SkillSource(SkillSourceKind::Package, std::move(extension));
  }

  SkillSourceKind kind() const { return kind_; }
  // The extension's identifier of a `Package` source; empty for the others.
  const std::string& extension() const { return extension_; }
  // Whether the skill came from an extension rather than from the operator's own directories.
  bool is_package() const { return kind_ == SkillSourceKind::Package; }

  // The form in log records: the variant's name ("BuiltIn", "User", "Project"), and for a package
  // "Package(" followed by the identifier in double quotes (escaped as error texts quote) and ")".
  std::string to_text() const;

  // Same variant and, for `Package`, the same identifier.
  friend bool operator==(const SkillSource&, const SkillSource&) = default;

 private:
  SkillSource(SkillSourceKind kind, std::string extension) : kind_(kind), extension_(std::move(extension)) {}

  SkillSourceKind kind_;
  std::string extension_;
};

}  // namespace agent_skills::registry
