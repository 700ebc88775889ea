// The locks of single sessions: one holder per session at a time, waiters let in one by one in
// the order they asked, sessions of other scopes or ids never waiting for each other, and an
// entry gone with its last holder or waiter.

#include "agent_runtime/sessions/session_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_async/log_completion.hpp"

namespace agent_runtime::sessions {
namespace {

using Held = SessionLocks::Held;

// Runs every handler that is ready, without waiting for the coroutines that wait for a lock.
void settle(boost::asio::io_context& io) {
  io.poll();
  io.restart();
}

// Takes the lock of (`scope`, `id`), records `name` in `order` and keeps the lock in `slot`.
agent_async::Task<void> take(const SessionLocks& locks, std::string scope, std::string id, std::string name,
                             std::vector<std::string>& order, std::optional<Held>& slot) {
  auto held = co_await locks.lock(std::move(scope), std::move(id));
  if (!held) co_return;
  order.push_back(std::move(name));
  slot.emplace(std::move(*held));
}

TEST(SessionLocksTest, OneHolderPerSessionInTheOrderAsked) {
  boost::asio::io_context io;
  const SessionLocks locks;
  std::vector<std::string> order;
  std::optional<Held> first, second, third, other_id, other_scope;
  const auto spawn = [&](std::string scope, std::string id, std::string name, std::optional<Held>& slot) {
    boost::asio::co_spawn(io, take(locks, std::move(scope), std::move(id), std::move(name), order, slot),
                          agent_async::LogCompletion{"lock"});
  };
  spawn("org", "s1", "first", first);
  spawn("org", "s1", "second", second);
  spawn("org", "s1", "third", third);
  spawn("org", "s2", "other id", other_id);
  spawn("org-b", "s1", "other scope", other_scope);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "other id", "other scope"}));
  EXPECT_EQ(locks.size(), 3U);

  first.reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "other id", "other scope", "second"}));
  second.reset();
  settle(io);
  EXPECT_EQ(order.back(), "third");

  other_id.reset();
  other_scope.reset();
  EXPECT_EQ(locks.size(), 1U);
  Held moved = std::move(*third);
  third.reset();
  EXPECT_EQ(locks.size(), 1U);
  { const Held gone = std::move(moved); }
  EXPECT_EQ(locks.size(), 0U);
}

// The scope and the id are kept apart: ("a", "bc") and ("ab", "c") are two sessions.
TEST(SessionLocksTest, ScopeAndIdDoNotRunTogether) {
  boost::asio::io_context io;
  const SessionLocks locks;
  std::vector<std::string> order;
  std::optional<Held> one, two;
  boost::asio::co_spawn(io, take(locks, "a", "bc", "one", order, one), agent_async::LogCompletion{"lock"});
  boost::asio::co_spawn(io, take(locks, "ab", "c", "two", order, two), agent_async::LogCompletion{"lock"});
  settle(io);
  EXPECT_EQ(order.size(), 2U);
  EXPECT_EQ(locks.size(), 2U);
}

}  // namespace
}  // namespace agent_runtime::sessions
