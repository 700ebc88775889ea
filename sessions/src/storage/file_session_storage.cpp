#include "agent_sessions/storage/file_session_storage.hpp"

#include <functional>
#include <utility>

#include "session_files.hpp"

namespace agent_sessions::storage {
namespace {

using agent_proto::FrameworkError;

// A result slot filled on the blocking pool; it starts as an error that no path leaves in place.
template <class T>
std::expected<T, FrameworkError> unfilled() {
  return std::unexpected(FrameworkError(agent_proto::FrameworkErrorCode::InternalError, "blocking call did not run"));
}

}  // namespace

FileSessionStorage::FileSessionStorage(std::filesystem::path dir, std::shared_ptr<BlockingHook> blocking)
    : dir_(std::move(dir)), blocking_(std::move(blocking)) {}

StoreResult<void> FileSessionStorage::save(const model::Session& session) {
  auto result = unfilled<void>();
  std::function<void()> work = [&] { result = files::save_session_file(dir_, session); };
  co_await blocking_->run(std::move(work));
  co_return result;
}

StoreResult<model::Session> FileSessionStorage::load(std::string id) {
  auto result = unfilled<model::Session>();
  std::function<void()> work = [&] { result = files::load_session_file(dir_, id); };
  co_await blocking_->run(std::move(work));
  co_return result;
}

StoreResult<std::vector<model::SessionMeta>> FileSessionStorage::list() {
  auto result = unfilled<std::vector<model::SessionMeta>>();
  std::function<void()> work = [&] { result = files::list_session_files(dir_); };
  co_await blocking_->run(std::move(work));
  co_return result;
}

StoreResult<void> FileSessionStorage::remove(std::string id) {
  auto result = unfilled<void>();
  std::function<void()> work = [&] { result = files::delete_session_file(dir_, id); };
  co_await blocking_->run(std::move(work));
  co_return result;
}

}  // namespace agent_sessions::storage
