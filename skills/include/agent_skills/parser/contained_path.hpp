#pragma once

// Paths inside a skill directory. A skill reaches only what lies inside its own directory: a
// file or folder it names counts only when the location it resolves to (every symbolic link
// followed, every "." and ".." applied) is inside the resolved skill directory. A name that
// climbs out with "..", an absolute name elsewhere and a link that leads outside are refused. The
// answer holds for the moment of the check; these functions do not lock anything against later
// changes of the file system.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace agent_skills::parser {

// The text of a refusal: "path leads outside the skill directory".
inline constexpr const char* kOutsideSkillDirectory = "path leads outside the skill directory";

// The largest file `read_text_inside` reads: 1 MiB. A skill's instructions go whole into a model's
// context, and the read itself stays bounded whatever lies in a skill directory.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{1} << 20;

// The resolved location of `path`, which must exist and, once both are resolved, be `root` or lie
// inside it. `path` is used as given (relative paths against the working directory, like
// `root`), so a name relative to the skill directory is joined with `root` by the caller.
// Errors (texts): the operating system's text when `root` or `path` cannot be resolved (missing,
// unreadable), `kOutsideSkillDirectory` when `path` lies outside `root`. Blocks on file-system
// queries; thread-safe.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_inside(const std::filesystem::path& root,
                                                                               const std::filesystem::path& path);

// The whole content of the file at `path`, which must lie inside `root` as `resolve_inside`
// decides and hold at most kMaxTextFileBytes bytes, checked to be UTF-8. Errors (texts): those
// of `resolve_inside`; the operating system's text when the file cannot be opened or read ("Is a
// directory" for a directory); "not a regular file" for a device, socket or pipe (never opened
// for reading, so it cannot block); "{path} is larger than 1048576 bytes" (`path` as given) for a
// larger file, decided by its size before anything is read and by the bytes read when it grows
// meanwhile (no more than one byte past the limit is read); "file is not valid UTF-8" for content
// that is not UTF-8. Blocks on file reads; thread-safe.
[[nodiscard]] std::expected<std::string, std::string> read_text_inside(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path);

}  // namespace agent_skills::parser
