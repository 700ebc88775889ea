/*
 * Lets a skill proceed with installation only when its SKILL.md frontmatter declares capabilities,
 * or when --allow-undeclared was passed. In that second case it logs a warning, prints another to
 * the given error stream, and then succeeds.
 */
#include <fmt/format.h>

#include "agent_cli/skill_commands.hpp"
#include "agent_log/dispatch.hpp"

namespace agent_cli {

std::expected<void, CommandError> enforce_capabilities_or_dry_run(const agent_skills::parser::ParsedSkill& skill,
                                                                  bool /*dry_run*/, bool allow_undeclared,
                                                                  std::FILE* standard_error) {
  // A skill with the block passes without any message; everything below concerns a skill without
  // it.
  if (skill.frontmatter.capabilities) return {};
  const std::string& name = skill.frontmatter.name;
  if (!allow_undeclared) {
    return std::unexpected(CommandError(
        fmt::format("Skill '{}' has no `capabilities:` block in SKILL.md. Re-run with --allow-undeclared if you "
                    "accept the risk; otherwise ask the skill author to add a capabilities: block.",
                    name)));
  }
  agent_log::warn("quelmo",
                  "skill installed without `capabilities:` block (--allow-undeclared); every dispatch will surface "
                  "SandboxUndeclared in `enforce` mode",
                  {{"skill", name}});
  const std::string line = fmt::format(
      "WARNING: skill '{}' has no `capabilities:` block. The runtime will reject every dispatch in production until "
      "the skill author adds one. Audit-logged.\n",
      name);
  // Flushed straight away, so the warning reaches the stream before the install goes on.
  std::fwrite(line.data(), 1, line.size(), standard_error);
  std::fflush(standard_error);
  return {};
}

}  // namespace agent_cli
