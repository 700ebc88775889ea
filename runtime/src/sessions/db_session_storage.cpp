/*
 * Stores sessions as rows of a shared storage backend, each row scoped to the one organisation
 * fixed at construction. A session is written as compact session text into the row's byte blob,
 * with its node and checkpoint counts and its times beside it, and it is read back by parsing that
 * blob; listing returns only the row summaries. A missing row becomes the session layer's
 * not-found error, any other storage failure a SESSION_STORAGE_ERROR carrying the storage message,
 * and a blob that does not parse a corrupted-row error.
 */
#include "agent_runtime/sessions/db_session_storage.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_sessions/model/session_json.hpp"
#include "agent_sessions/storage/session_store_errors.hpp"

namespace agent_runtime::sessions {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_sessions::model::Session;
using agent_sessions::model::SessionMeta;
using agent_sessions::storage::StoreResult;
using agent_storage::StorageError;
using agent_storage::StorageErrorCode;

// A storage failure as a session error. The storage layer's message is a fixed sentence that
// holds no request values and no credentials, so it is passed on as it stands.
FrameworkError session_storage_failed(const StorageError& error) {
  return FrameworkError(FrameworkErrorCode::SessionStorageError, "session storage failed: " + error.message);
}

// Counts are signed in the row, and a negative stored count reads as 0 instead of wrapping: a
// direct cast of -1 would give 2^64-1.
std::uint64_t count_or_zero(std::int64_t stored) { return stored < 0 ? 0 : static_cast<std::uint64_t>(stored); }

// The summary that list() returns for a row: the id, times and branch as stored, with both counts
// clamped by count_or_zero.
SessionMeta meta_row_to_meta(const agent_storage::sessions::SessionMetaRow& row) {
  return SessionMeta{
      .id = row.id,
      .created_at = row.created_at,
      .updated_at = row.updated_at,
      .active_branch = row.active_branch,
      .node_count = count_or_zero(row.node_count),
      .checkpoint_count = count_or_zero(row.checkpoint_count),
  };
}

}  // namespace

DbSessionStorage::DbSessionStorage(std::shared_ptr<agent_storage::Storage> storage, std::string org_id)
    : storage_(std::move(storage)), org_id_(std::move(org_id)) {}

StoreResult<void> DbSessionStorage::save(const Session& session) {
  const std::string text = agent_sessions::model::write_session_compact(session);
  // The row's first `created_at` is kept across saves. A stored row that cannot be read does
  // not stop the save: the session's own time is taken and the row is overwritten.
  auto stored = co_await storage_->load_session(org_id_, session.id);
  agent_storage::sessions::UpsertSessionRequest row;
  row.id = session.id;
  row.org_id = org_id_;
  row.active_branch = session.active_branch;
  row.node_count = static_cast<std::int64_t>(session.nodes.size());
  row.checkpoint_count = static_cast<std::int64_t>(session.checkpoints.size());
  // The blob holds the raw bytes of the compact text, and load() views those same bytes as text
  // again with no conversion step.
  row.blob.assign(text.begin(), text.end());
  // Example: a session first saved at T1 and saved again carrying created_at T2 keeps T1 in its
  // row; if the load fails for any reason, including NotFound on a first save, T2 is written.
  row.created_at = stored ? stored->created_at : session.created_at;
  row.updated_at = session.updated_at;
  auto upserted = co_await storage_->upsert_session(std::move(row));
  if (!upserted) co_return std::unexpected(session_storage_failed(upserted.error()));
  co_return std::expected<void, FrameworkError>{};
}

StoreResult<Session> DbSessionStorage::load(std::string id) {
  auto stored = co_await storage_->load_session(org_id_, id);
  if (!stored) {
    // An absent row gets the session layer's not-found error naming the id, while every other
    // storage failure is wrapped as a storage error.
    if (stored.error().code == StorageErrorCode::NotFound) {
      co_return std::unexpected(agent_sessions::storage::session_not_found_with_id(id));
    }
    co_return std::unexpected(session_storage_failed(stored.error()));
  }
  // The byte blob is viewed as characters in place, so the view is valid only while `stored`
  // lives.
  const std::string_view text(reinterpret_cast<const char*>(stored->blob.data()), stored->blob.size());
  auto session = agent_sessions::model::read_session_text(text);
  // A blob that does not parse is reported as a corrupted row with the parser's message, not as a
  // storage failure.
  if (!session) co_return std::unexpected(agent_sessions::storage::session_row_corrupted(id, session.error().text()));
  co_return std::move(*session);
}

StoreResult<std::vector<SessionMeta>> DbSessionStorage::list() {
  auto rows = co_await storage_->list_sessions(org_id_);
  if (!rows) co_return std::unexpected(session_storage_failed(rows.error()));
  std::vector<SessionMeta> summaries;
  summaries.reserve(rows->size());
  for (const auto& row : *rows) summaries.push_back(meta_row_to_meta(row));
  co_return summaries;
}

StoreResult<void> DbSessionStorage::remove(std::string id) {
  auto removed = co_await storage_->delete_session(org_id_, id);
  if (!removed) {
    // Deleting an absent row is a not-found error, so a second remove of the same id fails.
    if (removed.error().code == StorageErrorCode::NotFound) {
      co_return std::unexpected(agent_sessions::storage::session_not_found(id));
    }
    co_return std::unexpected(session_storage_failed(removed.error()));
  }
  co_return std::expected<void, FrameworkError>{};
}

}  // namespace agent_runtime::sessions
