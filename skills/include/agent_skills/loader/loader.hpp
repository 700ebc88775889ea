#pragma once

// The skill loader: builds the runtime's skill registry at start-up from the skill directories it
// is given (a built-in directory, the configured directories, a project's ".skills" folder), and
// expands a leading "~/" of a configured directory to the home directory. It reads no
// configuration itself: the caller passes the directories and the activation limit.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_skills/registry/skill_registry.hpp"

namespace agent_skills::loader {

// A new registry of at most `max_activated` active skills, filled by scanning, in this order:
// `builtin_dir` as given with the source `BuiltIn`; each of `directories`, expanded with
// `expand_tilde`, with `User` (a path whose status cannot be read, a missing one above all, is
// skipped without a log record); and `project_dir` joined with ".skills" with `Project` when that
// path exists. A name found in several directories stays registered from the one scanned last.
// Logs "Skills loading complete" with `total_skills` (the sum of the scans' counts) at info
// level. Error: the first scan that fails (a directory that exists but cannot be listed) ends
// the loading with its `SkillScanError`; the partly filled registry is dropped. Blocks on file
// reads; run once, before the registry is shared.
[[nodiscard]] std::expected<std::shared_ptr<registry::SkillRegistry>, registry::SkillScanError> load_all_skills(
    const std::optional<std::filesystem::path>& builtin_dir, const std::vector<std::string>& directories,
    const std::optional<std::filesystem::path>& project_dir, std::size_t max_activated);

// `text` as a path, with a leading "~/" replaced by the value of the environment variable "HOME"
// joined with the rest ("~/skills" with HOME "/home/a" gives "/home/a/skills"; with HOME empty,
// the relative path "skills"). A lone "~", a form such as "~user/skills", and any text while HOME
// is unset are returned as written. Never fails; reads the environment.
[[nodiscard]] std::filesystem::path expand_tilde(std::string_view text);

}  // namespace agent_skills::loader
