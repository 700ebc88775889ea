/*
 * Adapts the blocking session-file helpers to the asynchronous store interface. Each operation
 * wraps one helper call in a std::function, runs it on the blocking pool through on_pool and
 * returns the helper's expected result unchanged, so every error is worded by the helper. No state
 * besides the directory and the pool handle is kept.
 */
#include "agent_sessions/storage/file_session_storage.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "session_files.hpp"

namespace agent_sessions::storage {
namespace {

using agent_proto::FrameworkError;

// Runs `call` on the blocking pool and yields its result on the awaiting task's executor. The
// blocking core reports every failure as a value, so `call` does not throw.
template <class T>
agent_async::Task<T> on_pool(agent_async::BlockingPool& pool, std::function<T()> call) {
  // The result lives in this coroutine's frame and `work` captures it by reference, which holds
  // because this coroutine resumes only after the pool has run `work`.
  std::optional<T> out;
  std::function<void()> work = [&] { out.emplace(call()); };
  co_await pool.run(std::move(work));
  // Dereferenced without a check, since `call` reports failures as values and `out` is therefore
  // set once run completes.
  co_return std::move(*out);
}

}  // namespace

FileSessionStorage::FileSessionStorage(std::filesystem::path dir, std::shared_ptr<agent_async::BlockingPool> blocking)
    : dir_(std::move(dir)), blocking_(std::move(blocking)) {}

StoreResult<void> FileSessionStorage::save(const model::Session& session) {
  // `session` is captured by reference, relying on the interface's rule that it stays alive until
  // the call completes.
  std::function<std::expected<void, FrameworkError>()> call = [&] { return files::save_session_file(dir_, session); };
  co_return co_await on_pool(*blocking_, std::move(call));
}

StoreResult<model::Session> FileSessionStorage::load(std::string id) {
  // `id` is a by-value coroutine parameter held in the frame, so the reference capture stays valid
  // across the await.
  std::function<std::expected<model::Session, FrameworkError>()> call = [&] {
    return files::load_session_file(dir_, id);
  };
  co_return co_await on_pool(*blocking_, std::move(call));
}

StoreResult<std::vector<model::SessionMeta>> FileSessionStorage::list() {
  std::function<std::expected<std::vector<model::SessionMeta>, FrameworkError>()> call = [&] {
    return files::list_session_files(dir_);
  };
  co_return co_await on_pool(*blocking_, std::move(call));
}

StoreResult<void> FileSessionStorage::remove(std::string id) {
  std::function<std::expected<void, FrameworkError>()> call = [&] { return files::delete_session_file(dir_, id); };
  co_return co_await on_pool(*blocking_, std::move(call));
}

}  // namespace agent_sessions::storage
