#pragma once

// Locks of single sessions, so that the session requests of one runtime that read a session and
// then store it do not lose each other's changes: a save checked against a version stamp, a
// delete, and the branch and checkpoint requests each hold the lock of their session from before
// their load until after their store call. A lock is made when the first request asks for it and
// dropped with its last holder, so the table holds only the sessions in use. The locks reach no
// further than this runtime: extensions' stores and other runtimes on the same database are not
// covered.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/rw_lock.hpp"
#include "agent_async/task.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"

namespace agent_runtime::sessions {

class SessionLocks {
  struct Entry {
    std::shared_ptr<agent_async::RwLock> lock = std::make_shared<agent_async::RwLock>();
    // Requests holding the lock or waiting for it.
    std::size_t holders = 0;
  };
  using Table = concurrent::ShardedMap<std::string, Entry>;

 public:
  // The lock of one session, held for writing until destroyed; move-only. Releasing it lets the
  // next waiting request in and drops the session's entry when nobody else holds or waits.
  class Held {
   public:
    Held(Held&& other) noexcept = default;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class SessionLocks;
    Held(std::shared_ptr<Table> table, std::string key, agent_async::RwLock::WriteGuard guard)
        : table_(std::move(table)), key_(std::move(key)), guard_(std::move(guard)) {}
    void release() noexcept;

    std::shared_ptr<Table> table_;
    std::string key_;
    std::optional<agent_async::RwLock::WriteGuard> guard_;
  };

  SessionLocks() = default;

  // lock()
  //
  // Takes the lock of the session `id` of `scope` (the organisation whose store holds it, or the
  // empty text for a store that every organisation shares), waiting while another request holds
  // it; waiters enter one at a time in the order they asked. None when the waiting coroutine is
  // cancelled first. The wait holds no thread; call it from a coroutine on an io_context. The
  // lock may be released on another thread. Thread-safe.
  [[nodiscard]] agent_async::Task<std::optional<Held>> lock(std::string scope, std::string id) const;

  // The number of sessions whose lock is held or waited for. Thread-safe.
  [[nodiscard]] std::size_t size() const { return table_->size(); }

 private:
  // Registers one more holder of the entry under `key` and returns its lock.
  static std::shared_ptr<agent_async::RwLock> join(Table& table, const std::string& key);
  // Removes one holder of the entry under `key`, and the entry when none is left.
  static void leave(Table& table, const std::string& key) noexcept;

  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace agent_runtime::sessions
