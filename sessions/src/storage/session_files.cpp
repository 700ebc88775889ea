#include "session_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent_log/dispatch.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "agent_sessions/storage/safe_id.hpp"
#include "agent_sessions/storage/session_store_errors.hpp"
#include "posix_file.hpp"

namespace agent_sessions::storage::files {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using posix::os_error_text;

constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kSessionFilesLogTarget = "agent_sessions::storage";

FrameworkError storage_error(std::string message) {
  return FrameworkError(FrameworkErrorCode::SessionStorageError, std::move(message));
}

// The 32 lower-case hexadecimal digits of a fresh random version-4 UUID; the error holds the
// whole message "Failed to generate a random identifier: {reason}".
std::expected<std::string, std::string> random_hex() {
  auto uuid = agent_proto::id::new_uuid_v4();
  if (!uuid) return std::unexpected(std::move(uuid.error().message));
  std::erase(*uuid, '-');
  return std::move(*uuid);
}

// A session is read whole into memory, so no session file larger than the largest message the
// process exchanges is read: one oversized file can neither exhaust memory nor, in a listing,
// hide the other sessions.
std::uint32_t read_limit() { return agent_proto::codec::max_message_size(); }

// The reason of a failed read: the OS error text, or the limit that an oversized file passed.
std::string read_failure_text(int error, std::uint32_t limit) {
  if (error == posix::kFileTooLarge) {
    return "file is larger than the frame size limit of " + std::to_string(limit) + " bytes";
  }
  return os_error_text(error);
}

// Whether a directory entry is read as a session file. Names with a leading dot are read too:
// a session whose id begins with a dot is stored under such a name.
bool is_listed(std::string_view name) {
  return name.size() >= kSuffix.size() && name.ends_with(kSuffix) && agent_proto::text::is_valid_utf8(name);
}

// The name less every trailing ".json" (a.json.json gives a); used only in warnings.
std::string_view file_id_of(std::string_view name) {
  while (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return name;
}

}  // namespace

std::filesystem::path session_file(const std::filesystem::path& dir, std::string_view id) {
  std::string name(id);
  name.append(kSuffix);
  return dir / name;
}

std::expected<void, FrameworkError> save_session_file(const std::filesystem::path& dir,
                                                      const model::Session& session) {
  if (auto safe = ensure_safe_id(session.id); !safe) return std::unexpected(std::move(safe).error());
  if (auto made = posix::make_directories(dir); !made) {
    return std::unexpected(
        storage_error("Failed to create session directory '" + dir.string() + "': " + os_error_text(made.error())));
  }
  auto hex = random_hex();
  if (!hex) return std::unexpected(storage_error(std::move(hex).error()));
  const std::filesystem::path target = session_file(dir, session.id);
  const std::filesystem::path temp = dir / ("." + session.id + ".tmp." + *hex);
  const std::string text = model::write_session_indented(session);

  if (auto written = posix::write_file_synced(temp, text); !written) {
    return std::unexpected(storage_error("Failed to write temp session file '" + temp.string() +
                                         "': " + os_error_text(written.error())));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(storage_error("Failed to rename '" + temp.string() + "' to '" + target.string() +
                                         "': " + os_error_text(error)));
  }
  // The rename is durable only once the directory entry is on stable storage.
  if (auto synced = posix::sync_directory(dir); !synced) {
    return std::unexpected(
        storage_error("Failed to sync session directory '" + dir.string() + "': " + os_error_text(synced.error())));
  }
  return {};
}

std::expected<model::Session, FrameworkError> load_session_file(const std::filesystem::path& dir,
                                                                const std::string& id) {
  if (auto safe = ensure_safe_id(id); !safe) return std::unexpected(std::move(safe).error());
  const std::filesystem::path path = session_file(dir, id);
  const std::uint32_t limit = read_limit();
  auto content = posix::read_whole_file(path, limit);
  if (!content) {
    if (content.error() == ENOENT) return std::unexpected(session_not_found_with_id(id));
    return std::unexpected(storage_error("Failed to read session file '" + path.string() +
                                         "': " + read_failure_text(content.error(), limit)));
  }
  auto session = model::read_session_text(*content);
  if (!session) return std::unexpected(session_file_corrupted(id, path.string(), session.error().text()));
  return std::move(*session);
}

std::expected<std::vector<model::SessionMeta>, FrameworkError> list_session_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir.empty() ? std::filesystem::path(".") : dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<model::SessionMeta>{};
    return std::unexpected(storage_error("Failed to read session directory '" + dir.string() + "': " + ec.message()));
  }
  const std::uint32_t limit = read_limit();
  std::vector<model::SessionMeta> summaries;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::string name = entries->path().filename().string();
    if (!is_listed(name)) continue;
    const std::filesystem::path path = dir / name;
    auto content = posix::read_whole_file(path, limit);
    if (!content) {
      agent_log::warn(kSessionFilesLogTarget, "Skipping unreadable session file in list",
                      {{"id", file_id_of(name)}, {"path", path.string()}, {"error", read_failure_text(content.error(), limit)}});
      continue;
    }
    auto session = model::read_session_text(*content);
    if (!session) {
      agent_log::warn(kSessionFilesLogTarget, "Skipping corrupt session file in list",
                      {{"id", file_id_of(name)}, {"path", path.string()}, {"error", session.error().text()}});
      continue;
    }
    summaries.push_back(model::summary_of(*session));
  }
  if (ec) return std::unexpected(storage_error("Failed to iterate session directory: " + ec.message()));
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const model::SessionMeta& a, const model::SessionMeta& b) { return a.id < b.id; });
  return summaries;
}

std::expected<void, FrameworkError> delete_session_file(const std::filesystem::path& dir, const std::string& id) {
  if (auto safe = ensure_safe_id(id); !safe) return std::unexpected(std::move(safe).error());
  const std::filesystem::path path = session_file(dir, id);
  if (::unlink(path.c_str()) != 0) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected(session_not_found(id));
    return std::unexpected(storage_error("Failed to delete session '" + id + "': " + os_error_text(error)));
  }
  return {};
}

}  // namespace agent_sessions::storage::files
