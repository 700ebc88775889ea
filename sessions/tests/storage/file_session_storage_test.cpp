/*
 * Tests FileSessionStorage, whose save, load, list and remove return Asio awaitables and whose
 * file-system work waits on a BlockingPool. The run helper drives one awaitable to completion on
 * an io_context under a deadline and hands back its result. The tests cover a round trip on real
 * files, operations blocked behind an occupied pool, errors from the file layer passed through
 * unchanged, and concurrent saves and loads of one id that never expose a partial session.
 */
#include "agent_sessions/storage/file_session_storage.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "support/sessions.hpp"
#include "support/temp_dir.hpp"

namespace agent_sessions::storage {
namespace {

namespace asio = boost::asio;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using model::Session;
using test_support::chain_session;
using test_support::TempDir;

// Upper bound for each run_for, so an operation that hangs fails the test instead of blocking it
// forever.
constexpr auto kDeadline = std::chrono::seconds(60);

// Runs `task` on `io` (bounded by the deadline) and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // result stays empty if the completion handler never runs within the deadline.
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  // After run_for returns for lack of work the context is stopped, and a later run would return at
  // once; restart makes it usable again for the next call on the same io.
  io.restart();
  io.run_for(kDeadline);
  EXPECT_FALSE(failure);
  EXPECT_TRUE(result.has_value()) << "the task did not finish in time";
  return result ? std::move(*result) : T{};
}

// Round trip in a subdirectory not made beforehand: save, load back an equal session, list exactly
// its summary, then remove it, leaving the directory empty.
TEST(FileSessionStorageTest, OperationsWorkOnRealFiles) {
  const TempDir temp;
  FileSessionStorage store(temp.path() / "sessions", std::make_shared<agent_async::BlockingPool>(2));
  EXPECT_EQ(store.dir(), temp.path() / "sessions");
  asio::io_context io;
  const Session session = chain_session("s", 3);

  auto saved = run(io, store.save(session));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  auto loaded = run(io, store.load("s"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, session);
  auto listed = run(io, store.list());
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(*listed, std::vector<model::SessionMeta>{model::summary_of(session)});
  auto removed = run(io, store.remove("s"));
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_TRUE(test_support::names_in(temp.path() / "sessions").empty());
}

// The pool's one thread is held by a job that waits for the test: no operation can finish until
// it is let go, so each one's file-system work runs on the pool and not on the I/O thread.
TEST(FileSessionStorageTest, EveryOperationWaitsForTheBlockingPool) {
  const TempDir temp;
  auto pool = std::make_shared<agent_async::BlockingPool>(1);
  FileSessionStorage store(temp.path(), pool);
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // hold occupies the pool's only thread until release is set, so every other pool job queues
  // behind it.
  auto hold = [pool, released]() -> asio::awaitable<void> {
    std::function<void()> wait = [released] { released.wait(); };
    co_await pool->run(std::move(wait));
  };
  std::atomic<int> finished{0};
  const auto count = [&finished](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ++finished;
  };
  const Session session = chain_session("s", 2);
  // hold is spawned first, so its wait is queued on the pool ahead of the storage operations.
  asio::co_spawn(io, std::move(hold), count);
  asio::co_spawn(io, store.save(session), [&](std::exception_ptr e, auto) { count(e); });
  asio::co_spawn(io, store.load("s"), [&](std::exception_ptr e, auto) { count(e); });
  asio::co_spawn(io, store.list(), [&](std::exception_ptr e, auto) { count(e); });
  asio::co_spawn(io, store.remove("t"), [&](std::exception_ptr e, auto) { count(e); });
  // poll runs only ready handlers and does not block. Each coroutine advances to its pool wait,
  // and none can finish while the thread is held.
  io.poll();
  EXPECT_EQ(finished.load(), 0);
  // count looks only for exceptions, so remove of the absent 't' still counts as finished even
  // though it returns an error value; all five coroutines, hold included, must complete.
  release.set_value();
  io.run_for(kDeadline);
  EXPECT_EQ(finished.load(), 5);
}

// The file layer's errors keep their code, message and details. Load of a missing id carries
// details {id}, a refused id is a SessionStorageError, and remove of a missing id has the same
// message but no details.
TEST(FileSessionStorageTest, ErrorsOfTheFileStoreComeBackUnchanged) {
  const TempDir temp;
  FileSessionStorage store(temp.path(), std::make_shared<agent_async::BlockingPool>(1));
  asio::io_context io;

  auto missing = run(io, store.load("gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, FrameworkErrorCode::SessionNotFound);
  EXPECT_EQ(missing.error().message, "Session 'gone' not found");
  EXPECT_EQ(missing.error().details, Json({{"id", "gone"}}));

  auto refused = run(io, store.save(chain_session("..", 1)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FrameworkErrorCode::SessionStorageError);
  EXPECT_EQ(refused.error().message, "Invalid session id '..'");

  auto not_there = run(io, store.remove("gone"));
  ASSERT_FALSE(not_there.has_value());
  EXPECT_EQ(not_there.error().message, "Session 'gone' not found");
  EXPECT_FALSE(not_there.error().details.has_value());
}

// Sixteen tasks save one id while sixteen others load it, all at once on a pool of eight threads:
// every load finds one of the saved versions whole.
TEST(FileSessionStorageTest, ConcurrentSavesAndLoadsOfOneIdSeeWholeSessions) {
  const TempDir temp;
  auto store = std::make_shared<FileSessionStorage>(temp.path(), std::make_shared<agent_async::BlockingPool>(8));
  asio::io_context io;
  // Three distinct versions of the one id 'one', so a load mixing two writes would equal none of
  // them.
  const std::vector<Session> versions = {chain_session("one", 50, "a"), chain_session("one", 120, "b"),
                                         chain_session("one", 7, "c")};
  // One version is saved before the tasks start, so no load can find the file missing.
  auto first = run(io, store->save(versions[0]));
  ASSERT_TRUE(first.has_value());

  constexpr int kTasks = 16;
  constexpr int kRounds = 6;
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::atomic<int> loads{0};
  const auto completion = [&](std::exception_ptr e) {
    if (e) ++failures;
    ++finished;
  };
  for (int t = 0; t < kTasks; ++t) {
    auto saver = [store, &versions, &failures, t]() -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        // Each saver starts at its own offset t. For example, t = 4 saves versions 1, 2, 0, 1, 2,
        // 0 over six rounds, so different versions are written at the same time.
        auto saved = co_await store->save(versions[static_cast<std::size_t>(t + r) % versions.size()]);
        if (!saved) ++failures;
      }
    };
    auto loader = [store, &versions, &failures, &torn, &loads]() -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto loaded = co_await store->load("one");
        ++loads;
        if (!loaded) {
          ++failures;
          continue;
        }
        bool whole = false;
        // whole is true only if the load equals one of the three versions exactly; anything else
        // counts as torn.
        for (const auto& version : versions) whole = whole || *loaded == version;
        if (!whole) ++torn;
      }
    };
    asio::co_spawn(io, std::move(saver), completion);
    asio::co_spawn(io, std::move(loader), completion);
  }
  io.restart();
  io.run_for(kDeadline);
  // All 2 × 16 = 32 coroutines must finish and all 16 × 6 = 96 loads must run before the deadline.
  EXPECT_EQ(finished.load(), 2 * kTasks);
  EXPECT_EQ(loads.load(), kTasks * kRounds);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  auto listed = run(io, store->list());
  ASSERT_TRUE(listed.has_value());
  // Many saves of one id must still leave exactly one listed session.
  ASSERT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace agent_sessions::storage
