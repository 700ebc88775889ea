#pragma once

// The skill commands: `install-skill` copies a skill from a local directory, or clones it with
// git, into a skills directory; `uninstall-skill` removes a skill from every configured skills
// directory; `validate-skill` prints a report on one skill directory. They work on the local disk
// alone, with no runtime. Every function here blocks on the file system (and on git), so callers
// on the program's threads run them on the blocking pool.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_cli/command_error.hpp"
#include "agent_skills/parser/parsed_skill.hpp"

namespace agent_cli {

// The skills directory used when `--target` is not given.
inline constexpr std::string_view kDefaultSkillsTarget = "~/.config/quelmo/skills";

// The gate on undeclared sandbox needs. Success when `skill` declares `capabilities:` (whatever
// lists it holds, none included). Without a declaration: the error "Skill '{name}' has no
// `capabilities:` block in SKILL.md. Re-run with --allow-undeclared if you accept the risk;
// otherwise ask the skill author to add a capabilities: block." unless `allow_undeclared`; with
// it, a warn-level log event and a "WARNING: skill '{name}' has no `capabilities:` block. ..."
// line on `standard_error`, then success. `dry_run` does not change the outcome.
[[nodiscard]] std::expected<void, CommandError> enforce_capabilities_or_dry_run(
    const agent_skills::parser::ParsedSkill& skill, bool dry_run, bool allow_undeclared, std::FILE* standard_error);

// Copies the tree at `source` to `destination`, creating missing directories (bits 0777 before
// the file-creation mask) and copying each file's contents and permission bits. `source` itself
// may be a symbolic link; inside it only directories and regular files are copied: a symbolic
// link, FIFO, socket or device anywhere below fails the copy with an error naming it, found
// before anything is created. Other errors: the first failure of the copy, with the path and the
// system's text and number; what was already copied stays.
[[nodiscard]] std::expected<void, CommandError> copy_dir_recursive(const std::filesystem::path& source,
                                                                   const std::filesystem::path& destination);

// `install-skill SOURCE`: installs into `target` ("~/.config/quelmo/skills" when absent, a
// leading "~/" standing for HOME) the skill of the local directory SOURCE, or, for a SOURCE
// beginning "git:", the repository it names, cloned with the `git` found on PATH. The skill must
// parse, pass the capability gate and validate; `dry_run` creates only the target directory and
// returns the text naming the declared capabilities. Warnings go to `standard_error`. Returns the
// line to print (without its line end) or the error. A git clone is made in a private directory
// of the system's temporary directory, which is removed on every path out.
[[nodiscard]] std::expected<std::string, CommandError> cmd_install_skill(std::string_view source,
                                                                        const std::optional<std::string>& target,
                                                                        bool dry_run, bool allow_undeclared,
                                                                        std::FILE* standard_error);

// `uninstall-skill NAME`: removes `directory / name` (with all below it; a symbolic link as the
// link) from each of `directories` where it exists. `name` must be one normal path component;
// anything else is refused before the disk is touched. Returns "Removed skill '{name}' from {n}
// locations" or the error.
[[nodiscard]] std::expected<std::string, CommandError> cmd_uninstall_skill(
    std::string_view name, const std::vector<std::filesystem::path>& directories);

// `validate-skill PATH`: writes the report on the skill at `path` to `standard_output`. Returns
// whether the skill is valid; errors: the skill cannot be read (after the report's first line),
// or the report cannot be written.
[[nodiscard]] std::expected<bool, CommandError> cmd_validate_skill(const std::filesystem::path& path,
                                                                   std::FILE* standard_output);

// The number of lines of a skill body: the pieces left when the text is cut after every line
// feed, a last piece without one counting only when it is not empty.
[[nodiscard]] std::size_t body_line_count(std::string_view body);

}  // namespace agent_cli
