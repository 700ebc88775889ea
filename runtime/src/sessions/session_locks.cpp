#include "agent_runtime/sessions/session_locks.hpp"

#include <boost/asio/awaitable.hpp>
#include <utility>

namespace agent_runtime::sessions {

namespace {

// The table key of a session: the scope's length, the scope and the id, so that no two pairs of
// texts share a key.
std::string key_of(std::string_view scope, std::string_view id) {
  std::string key = std::to_string(scope.size());
  key.append(":").append(scope).append(id);
  return key;
}

}  // namespace

SessionLocks::Held& SessionLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

SessionLocks::Held::~Held() { release(); }

void SessionLocks::Held::release() noexcept {
  if (!table_) return;
  // The lock goes first, so that an entry removed below is one that nobody holds.
  guard_.reset();
  leave(*table_, key_);
  table_.reset();
}

std::shared_ptr<agent_async::RwLock> SessionLocks::join(Table& table, const std::string& key) {
  std::shared_ptr<agent_async::RwLock> lock;
  table.upsert(key, [&](Entry& entry) {
    ++entry.holders;
    lock = entry.lock;
  });
  return lock;
}

void SessionLocks::leave(Table& table, const std::string& key) noexcept {
  table.update(key, [](Entry& entry) { --entry.holders; });
  table.erase_if(key, [](const Entry& entry) { return entry.holders == 0; });
}

agent_async::Task<std::optional<SessionLocks::Held>> SessionLocks::lock(std::string scope, std::string id) const {
  std::string key = key_of(scope, id);
  std::shared_ptr<Table> table = table_;
  const std::shared_ptr<agent_async::RwLock> lock = join(*table, key);
  auto guard = co_await lock->write();
  if (!guard) {
    leave(*table, key);
    co_return std::nullopt;
  }
  co_return Held(std::move(table), std::move(key), std::move(*guard));
}

}  // namespace agent_runtime::sessions
