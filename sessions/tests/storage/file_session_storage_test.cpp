#include "agent_sessions/storage/file_session_storage.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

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

constexpr auto kDeadline = std::chrono::seconds(60);

// A hook that passes work to a thread pool and notes on which threads the work ran.
class RecordingHook final : public BlockingHook {
 public:
  RecordingHook() : pool_(make_thread_pool_hook(4)) {}

  asio::awaitable<void> run(std::function<void()> work) override {
    ++calls;
    std::function<void()> noted = [this, work = std::move(work)] {
      {
        std::lock_guard lock(mutex_);
        threads_.insert(std::this_thread::get_id());
      }
      work();
    };
    co_await pool_->run(std::move(noted));
  }

  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  std::atomic<int> calls{0};

 private:
  std::shared_ptr<BlockingHook> pool_;
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

// Runs `task` on `io` (bounded by the deadline) and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  io.restart();
  io.run_for(kDeadline);
  EXPECT_FALSE(failure);
  EXPECT_TRUE(result.has_value()) << "the task did not finish in time";
  return result ? std::move(*result) : T{};
}

TEST(FileSessionStorageTest, EveryOperationRunsOnTheBlockingPool) {
  const TempDir temp;
  auto hook = std::make_shared<RecordingHook>();
  FileSessionStorage store(temp.path() / "sessions", hook);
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

  EXPECT_EQ(hook->calls.load(), 4);
  const auto threads = hook->threads();
  EXPECT_FALSE(threads.empty());
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(FileSessionStorageTest, ErrorsOfTheFileStoreComeBackUnchanged) {
  const TempDir temp;
  FileSessionStorage store(temp.path(), make_thread_pool_hook(1));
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
  auto store = std::make_shared<FileSessionStorage>(temp.path(), make_thread_pool_hook(8));
  asio::io_context io;
  const std::vector<Session> versions = {chain_session("one", 50, "a"), chain_session("one", 120, "b"),
                                         chain_session("one", 7, "c")};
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
        for (const auto& version : versions) whole = whole || *loaded == version;
        if (!whole) ++torn;
      }
    };
    asio::co_spawn(io, std::move(saver), completion);
    asio::co_spawn(io, std::move(loader), completion);
  }
  io.restart();
  io.run_for(kDeadline);
  EXPECT_EQ(finished.load(), 2 * kTasks);
  EXPECT_EQ(loads.load(), kTasks * kRounds);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  auto listed = run(io, store->list());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace agent_sessions::storage
