#pragma once

// Loading the ".env" file: before any command runs, the program adds the definitions of a ".env"
// file to its own environment, so that every later reader of the environment (the configuration,
// the database address, keys) sees them as ordinary variables; a variable that is already set
// keeps its value. Loading never stops the program: each outcome is logged, and a loaded file that
// lies in a git working tree without being ignored there is warned about. Also here: the upward
// search for a ".env" entry that `config show` uses to tell which values came from the file. The
// loader keeps no record of what it set.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quelmo {

// Loads `path` (the `--env-file` value; a relative path is relative to the working directory) or,
// without one, the first regular file (a symbolic link is followed) named ".env" found from the
// working directory upward to the root, as an absolute path. An entry named ".env" that is not a
// regular file is passed over; a failure to examine one other than its absence ends the search.
//
// Definitions are applied in file order: a variable already set to a valid UTF-8 value is left
// alone, any other is set to the file's value, so the first definition of a name wins. At the
// first malformed definition loading stops; the definitions before it stay set.
//
// Logs, never fails:
// - INFO "Loaded .env file env_file={path as given or found}" after a complete load, followed
//   by `warn_if_env_in_unguarded_git_tree`;
// - DEBUG "No .env file found; relying on process environment" when the file, the search or the
//   working directory does not exist;
// - WARN "Failed to load .env file; relying on process environment error={text}" for any other
//   failure: the system's text and number ("Permission denied (os error 13)"), or the masked
//   parse error ("Error parsing line: 'API_KEY=***', error at line index: 12").
//
// Changes the process environment: call it on the main thread before the command starts, while no
// other thread reads or changes the environment. Blocks for the file reads.
void load_env_file(const std::optional<std::filesystem::path>& path);

// Warns when `env_file` (a loaded ".env" file, as given) lies in a git working tree whose
// ".gitignore" files do not exclude it. From the directory that holds the file upward to the
// first directory holding an entry named ".git" (of any kind), each readable UTF-8 ".gitignore"
// is searched for a line that, trimmed of white space, is ".env", "*.env", "/.env" or ".env*".
// At the ".git" directory, when no such line was seen on the way, logs WARN "Loaded .env file
// inside a git working tree, but no .gitignore along the parent walk excludes `.env`. Add `.env`
// to .gitignore to avoid committing secrets. env_file={env_file}". Reaching the root without a
// ".git" entry logs nothing. The walk starts at the physical directory of the file (a relative
// path is taken from the working directory, ".." resolved), so a relative path is checked as far
// up as an absolute one. Unreadable entries count as missing; never fails. Blocks for the reads.
void warn_if_env_in_unguarded_git_tree(const std::filesystem::path& env_file);

// From the working directory upward to the root, the path of the first entry named ".env" that
// exists (of any kind; a symbolic link is followed, an error counts as absence); nothing when
// there is none or the working directory cannot be read. Unlike the loader's search it takes
// directories too and passes over errors. Blocks for the file-system look-ups.
[[nodiscard]] std::optional<std::filesystem::path> find_env_file_walking_up();

// The whole content of the file at `path`; the failing call's error number when it cannot be
// opened or read. Blocks.
[[nodiscard]] std::expected<std::string, int> read_env_file_text(const std::filesystem::path& path);

}  // namespace quelmo
