#pragma once

// The blocking core of the file session store: one JSON file per session in one directory,
// named after the session id with ".json" appended, written in the indented JSON form. A save
// writes a temporary file (a dot, the id, ".tmp." and 32 hexadecimal digits), forces it to
// stable storage, renames it over the session file and forces the directory, so a reader sees
// the old or the new session whole and a reported success survives a power loss. Every function
// blocks on the file system; the store runs them on the blocking pool. Nothing is kept between
// calls and nothing is locked: concurrent calls are safe, and of two saves of one id the later
// rename wins.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_sessions/model/session.hpp"
#include "agent_sessions/model/session_meta.hpp"

namespace agent_sessions::storage::files {

// The session file of `id` in `dir`: dir/{id}.json.
[[nodiscard]] std::filesystem::path session_file(const std::filesystem::path& dir, std::string_view id);

// save_session_file()
//
// Stores `session` whole, unchanged, as the file of its id. Creates `dir` and its missing
// parents (mode 0700) first; new session files have mode 0600. Errors, all SESSION_STORAGE_ERROR
// without details:
// - "Invalid session id '{}'" (ensure_safe_id), before any file-system access;
// - "Failed to create session directory '{dir}': {OS error}";
// - "Failed to generate a random identifier: {reason}" when the random source fails;
// - "Failed to write temp session file '{temp}': {OS error}" (creating, writing or syncing it;
//   the temporary file stays);
// - "Failed to rename '{temp}' to '{file}': {OS error}" (the temporary file is removed, its
//   removal's own failure ignored);
// - "Failed to sync session directory '{dir}': {OS error}" after the rename: the new file is in
//   place but may not survive a power loss.
// A failure before the rename leaves the previous session file untouched.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> save_session_file(const std::filesystem::path& dir,
                                                                               const model::Session& session);

// load_session_file()
//
// The session in the file of `id`, as read; its own `id` is not compared with `id`. Errors:
// - SESSION_STORAGE_ERROR "Invalid session id '{}'", before any file-system access;
// - SESSION_NOT_FOUND "Session '{id}' not found", details {"id"}, when the file does not exist;
// - SESSION_STORAGE_ERROR "Failed to read session file '{file}': {OS error}", no details; a file
//   larger than the process's frame size limit (agent_proto::codec::max_message_size) is not
//   read and gives "Failed to read session file '{file}': file is larger than the frame size
//   limit of {limit} bytes";
// - SESSION_CORRUPTED "Session '{id}' is corrupt: {reader's message}", details {"id", "path",
//   "parse_error"}, when the content does not read as a session.
[[nodiscard]] std::expected<model::Session, agent_proto::FrameworkError> load_session_file(
    const std::filesystem::path& dir, const std::string& id);

// list_session_files()
//
// The summaries of the sessions in `dir`, sorted by id in byte order (stable: equal ids keep
// the order their files were met). Considers the entries whose name is valid UTF-8, at least 5
// bytes long and ends in ".json" (exactly this case), a leading dot included; temporary files
// never end in ".json". A file that cannot be read, or is larger than the frame size limit, is
// skipped with the warning "Skipping unreadable session file in list", one that does not read
// as a session with "Skipping corrupt session file in list" (fields id: the name less every
// trailing ".json", path, error). A missing directory gives an empty list. Errors, SESSION_STORAGE_ERROR without details:
// "Failed to read session directory '{dir}': {OS error}" when it cannot be opened; "Failed to
// iterate session directory: {OS error}" when fetching an entry fails (nothing is returned).
[[nodiscard]] std::expected<std::vector<model::SessionMeta>, agent_proto::FrameworkError> list_session_files(
    const std::filesystem::path& dir);

// delete_session_file()
//
// Removes the file of `id`; temporary files of the id stay. Errors: SESSION_STORAGE_ERROR
// "Invalid session id '{}'" before any file-system access; SESSION_NOT_FOUND "Session '{id}'
// not found" (no details) when there is no such file; SESSION_STORAGE_ERROR "Failed to delete
// session '{id}': {OS error}".
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> delete_session_file(const std::filesystem::path& dir,
                                                                                 const std::string& id);

}  // namespace agent_sessions::storage::files
