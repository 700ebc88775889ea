/*
 * Installs a skill into a target directory from either a local path or a "git:" source. Both
 * routes follow the same order: parse SKILL.md, apply the capability gate, validate, then either
 * stop with a dry-run summary or place the files, refusing when the destination is already taken.
 * A local source is copied under the skill's declared name. A git source is cloned into a
 * temporary directory under a name taken from the address, then renamed into place.
 */
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "agent_cli/skill_commands.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_skills/loader/loader.hpp"
#include "agent_skills/parser/parser.hpp"
#include "agent_skills/validate/validate.hpp"
#include "os_error_text.hpp"
#include "skills/git_clone.hpp"

namespace agent_cli {

namespace {

namespace fs = std::filesystem;
using agent_skills::parser::ParsedSkill;

// What the dry runs print under their first line.
std::string capability_summary(const ParsedSkill& skill) {
  // An undeclared skill reaches this point only with --allow-undeclared, since the gate runs
  // before the dry-run text is built.
  if (skill.frontmatter.capabilities) return skill.frontmatter.capabilities->summary();
  return "  (no capabilities declared; --allow-undeclared accepted)\n";
}

std::string dry_run_text(const ParsedSkill& skill, std::string_view from) {
  return fmt::format("Dry run: skill '{}' from {} would install with capabilities:\n{}", skill.frontmatter.name, from,
                     capability_summary(skill));
}

std::expected<void, CommandError> check_valid(const ParsedSkill& skill) {
  const auto result = agent_skills::validate::validate_skill(skill);
  if (result.valid) return {};
  return std::unexpected(CommandError(fmt::format("Skill validation failed: {}", fmt::join(result.errors, "; "))));
}

std::expected<ParsedSkill, CommandError> parse_skill(const fs::path& directory) {
  auto parsed = agent_skills::parser::parse_skill_file(directory);
  if (!parsed) {
    return std::unexpected(
        CommandError(fmt::format("Failed to parse skill at {}: {}", directory.string(), parsed.error().text())));
  }
  return std::move(*parsed);
}

// Whether something, a dangling link included, is at `path`.
bool occupied(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link still counts as occupied; an error
  // reading the status counts as free.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Whether `name` can be joined onto a directory and stay one entry of it.
bool single_component(std::string_view name) {
  // "." and ".." are refused because joining either would name the target itself or its parent
  // rather than an entry in it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<std::string, CommandError> install_local(std::string_view source, const fs::path& target, bool dry_run,
                                                       bool allow_undeclared, std::FILE* standard_error) {
  const fs::path source_path(source);
  std::error_code error;
  // Only a missing source is refused here; an error reading its status falls through to
  // parse_skill.
  if (fs::status(source_path, error).type() == fs::file_type::not_found) {
    return std::unexpected(CommandError(fmt::format("Source path does not exist: {}", source)));
  }
  auto skill = parse_skill(source_path);
  if (!skill) return std::unexpected(std::move(skill).error());
  // The gate runs before validation, so an undeclared skill is refused, or warned about, before
  // any of its other faults are reported.
  auto gate = enforce_capabilities_or_dry_run(*skill, dry_run, allow_undeclared, standard_error);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto valid = check_valid(*skill);
  if (!valid) return std::unexpected(std::move(valid).error());
  if (dry_run) return dry_run_text(*skill, source);

  // The destination takes the skill's declared name, not the name of the source directory.
  const fs::path destination = target / skill->frontmatter.name;
  if (occupied(destination)) {
    return std::unexpected(CommandError(fmt::format("Skill '{}' is already installed at {}; run uninstall-skill first",
                                                    skill->frontmatter.name, destination.string())));
  }
  auto copied = copy_dir_recursive(source_path, destination);
  if (!copied) return std::unexpected(std::move(copied).error());
  return fmt::format("Installed skill '{}' from {} into {}", skill->frontmatter.name, source, destination.string());
}

std::expected<std::string, CommandError> install_from_git(std::string_view rest, const fs::path& target, bool dry_run,
                                                          bool allow_undeclared, std::FILE* standard_error) {
  const std::string address =
      rest.starts_with("http://") || rest.starts_with("https://") ? std::string(rest) : fmt::format("https://{}", rest);
  std::string_view name = rest;
  // The name is the last path segment with every ".git" suffix stripped: "host/a/skill.git" gives
  // "skill", while "host/a/" gives an empty name, which is refused.
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  while (name.ends_with(".git")) name.remove_suffix(4);
  if (!single_component(name)) {
    return std::unexpected(
        CommandError(fmt::format("Cannot take a skill directory name from the git source '{}'", rest)));
  }
  const fs::path destination = target / name;
  if (occupied(destination)) {
    return std::unexpected(CommandError(
        fmt::format("Target '{}' already exists, uninstall first or pick another target", destination.string())));
  }
  // The warning is logged and printed, but the clone still goes ahead.
  if (skills::plain_http_to_remote_host(address)) {
    agent_log::warn("quelmo", "skill cloned over plain http; its code travels unauthenticated", {{"address", address}});
    const std::string line = fmt::format(
        "WARNING: cloning {} over plain http; the skill's code travels unauthenticated and can be altered on the "
        "way.\n",
        address);
    std::fwrite(line.data(), 1, line.size(), standard_error);
    std::fflush(standard_error);
  }

  // The clone lies in a sub-directory named after the destination, so the validator compares the
  // skill's name with the name it is installed under.
  auto clone_root = skills::CloneDirectory::create();
  if (!clone_root) return std::unexpected(std::move(clone_root).error());
  // On any return before the rename, dry runs included, clone_root's destructor removes the clone.
  const fs::path clone = clone_root->path() / name;
  auto cloned = skills::git_clone(address, clone);
  if (!cloned) return std::unexpected(std::move(cloned).error());
  auto skill = parse_skill(clone);
  if (!skill) return std::unexpected(std::move(skill).error());
  auto gate = enforce_capabilities_or_dry_run(*skill, dry_run, allow_undeclared, standard_error);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto valid = check_valid(*skill);
  if (!valid) return std::unexpected(std::move(valid).error());
  if (dry_run) return dry_run_text(*skill, address);

  std::error_code error;
  // rename moves the clone without copying; it fails when the temporary directory and the target
  // are on different file systems.
  fs::rename(clone, destination, error);
  if (error) {
    return std::unexpected(CommandError(fmt::format("Failed to install skill into {}: {}", destination.string(),
                                                    quelmo::os_error_text(error.value()))));
  }
  return fmt::format("Installed skill '{}' from {} into {}", skill->frontmatter.name, address, destination.string());
}

}  // namespace

std::expected<std::string, CommandError> cmd_install_skill(std::string_view source,
                                                           const std::optional<std::string>& target, bool dry_run,
                                                           bool allow_undeclared, std::FILE* standard_error) {
  const std::string_view target_text = target ? std::string_view(*target) : kDefaultSkillsTarget;
  // Taken literally, "~/x" would make a directory named "~" here, one `rm -rf ~` away from the
  // home directory.
  if (target_text.starts_with("~/") && std::getenv("HOME") == nullptr) {
    return std::unexpected(CommandError("HOME is not set; cannot expand '~/' in the skills target"));
  }
  // The target is created before the source is looked at, so a dry run or a refused install still
  // leaves it in place.
  const fs::path target_directory = agent_skills::loader::expand_tilde(target_text);
  std::error_code error;
  fs::create_directories(target_directory, error);
  if (error) {
    return std::unexpected(CommandError(fmt::format("Failed to create target dir {}: {}", target_directory.string(),
                                                    quelmo::os_error_text(error.value()))));
  }
  constexpr std::string_view kGitPrefix = "git:";
  // Only the exact prefix "git:" selects a clone; anything else, a URL included, is treated as a
  // local path.
  if (source.starts_with(kGitPrefix)) {
    return install_from_git(source.substr(kGitPrefix.size()), target_directory, dry_run, allow_undeclared,
                            standard_error);
  }
  return install_local(source, target_directory, dry_run, allow_undeclared, standard_error);
}

}  // namespace agent_cli
