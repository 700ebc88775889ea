#include <fmt/format.h>

#include "agent_cli/skill_commands.hpp"
#include "os_error_text.hpp"

namespace agent_cli {

std::expected<std::string, CommandError> cmd_uninstall_skill(std::string_view name,
                                                             const std::vector<std::filesystem::path>& directories) {
  // NAME is joined onto every skills directory and the result removed with all below it: "" would
  // remove the directories themselves, ".." their parents and an absolute name any tree.
  const bool one_component = !name.empty() && name != "." && name != ".." &&
                             name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
  if (!one_component) {
    return std::unexpected(CommandError(fmt::format(
        "Invalid skill name '{}': it must be one directory name (not empty, no '/', not '.' or '..')", name)));
  }
  std::size_t removed = 0;
  for (const std::filesystem::path& directory : directories) {
    const std::filesystem::path candidate = directory / name;
    std::error_code error;
    if (!std::filesystem::exists(candidate, error)) continue;
    // A symbolic link is removed as the link; the tree it leads to stays.
    std::filesystem::remove_all(candidate, error);
    if (error) {
      return std::unexpected(CommandError(
          fmt::format("Failed to remove {}: {}", candidate.string(), quelmo::os_error_text(error.value()))));
    }
    ++removed;
  }
  if (removed == 0) {
    return std::unexpected(CommandError(fmt::format("Skill '{}' not found in any configured skills directory", name)));
  }
  return fmt::format("Removed skill '{}' from {} locations", name, removed);
}

}  // namespace agent_cli
