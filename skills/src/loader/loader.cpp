/*
 * Builds the shared registry by scanning the built-in directory, each configured directory, then
 * the project's ".skills" folder, in that order and each under its own source. A later
 * registration replaces an earlier one of the same name, so project skills win over configured
 * ones and configured over built-in. The first scan error ends the load, with no registry
 * returned.
 */
#include "agent_skills/loader/loader.hpp"

#include <cstdlib>
#include <system_error>

#include "agent_log/dispatch.hpp"

namespace agent_skills::loader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoaderLogTarget = "agent_skills::loader";

}  // namespace

std::expected<std::shared_ptr<registry::SkillRegistry>, registry::SkillScanError> load_all_skills(
    const std::optional<fs::path>& builtin_dir, const std::vector<std::string>& directories,
    const std::optional<fs::path>& project_dir, std::size_t max_activated) {
  auto skills = std::make_shared<registry::SkillRegistry>(max_activated);
  std::size_t total = 0;
  // Sums each scan's count, replacements included, into the logged total.
  auto scan = [&skills, &total](const fs::path& dir,
                                const registry::SkillSource& source) -> std::expected<void, registry::SkillScanError> {
    auto count = skills->scan_directory(dir, source);
    if (!count) return std::unexpected(std::move(count).error());
    total += *count;
    return {};
  };
  auto exists = [](const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A status error counts as absent, so such a configured path is skipped rather than failing
    // the load.
    return !ec && fs::exists(status);
  };

  if (builtin_dir) {
    if (auto scanned = scan(*builtin_dir, registry::SkillSource::built_in()); !scanned) {
      return std::unexpected(std::move(scanned).error());
    }
  }
  for (const auto& text : directories) {
    const fs::path dir = expand_tilde(text);
    if (!exists(dir)) continue;
    if (auto scanned = scan(dir, registry::SkillSource::user()); !scanned) {
      return std::unexpected(std::move(scanned).error());
    }
  }
  if (project_dir) {
    const fs::path dir = *project_dir / ".skills";
    if (exists(dir)) {
      if (auto scanned = scan(dir, registry::SkillSource::project()); !scanned) {
        return std::unexpected(std::move(scanned).error());
      }
    }
  }
  agent_log::info(kLoaderLogTarget, "Skills loading complete", {{"total_skills", total}});
  return skills;
}

fs::path expand_tilde(std::string_view text) {
  // Only a leading "~/" expands, and only when HOME is set; "~user/x" and a lone "~" stay as
  // written.
  if (text.size() >= 2 && text.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) return fs::path(home) / text.substr(2);
  }
  return fs::path(text);
}

}  // namespace agent_skills::loader
