#pragma once

// Whole-file reading and durable writing on the POSIX file system, for the file session store.
// Each call blocks on the file system and reports failure as the `errno` value of the call that
// failed; `os_error_text` words it as the platform does. Nothing here retries beyond
// interrupted system calls.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <expected>

namespace agent_sessions::storage::posix {

// Not an errno value: the path names something other than a regular file or a directory (a
// FIFO, a device, a socket), which is never read.
inline constexpr int kNotRegularFile = -1;

// Not an errno value: the file holds more bytes than the reader was allowed to take.
inline constexpr int kFileTooLarge = -2;

// The operating system's description of `error` (an errno value), such as "No such file or
// directory"; "not a regular file" for `kNotRegularFile`, "file too large" for `kFileTooLarge`
// (callers that know the bound word that case themselves).
[[nodiscard]] std::string os_error_text(int error);

// The whole content of the regular file at `path` (symbolic links followed), at most
// `max_bytes` bytes. Fails with the errno of open(2) (ENOENT for a missing file) or of read(2),
// EISDIR for a directory, `kNotRegularFile` for a FIFO, device or socket, which is opened
// without blocking and not read, and `kFileTooLarge` when the file is larger than `max_bytes`
// (by its size before reading, or because it grew while being read): no more than `max_bytes`
// plus one read buffer is ever held.
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes);

// Creates or truncates the file at `path` with mode 0600 (less the process's umask; an existing
// file keeps its mode), writes `data`, forces it to stable storage and closes it. Fails with the
// errno of the step that failed; the file then stays where it is, whole or not.
[[nodiscard]] std::expected<void, int> write_file_synced(const std::filesystem::path& path, std::string_view data);

// Forces the entries of directory `dir` (a rename or a new file in it) to stable storage. A file
// system that cannot sync directories (EINVAL) counts as success.
[[nodiscard]] std::expected<void, int> sync_directory(const std::filesystem::path& dir);

// Creates `dir` and every missing parent with mode 0700 (less the umask); directories that exist
// already keep their mode. An existing entry that is not a directory fails with ENOTDIR (as a
// parent) or EEXIST (as `dir` itself). The empty path names the working directory and exists.
[[nodiscard]] std::expected<void, int> make_directories(const std::filesystem::path& dir);

}  // namespace agent_sessions::storage::posix
