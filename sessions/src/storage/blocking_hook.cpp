/*
 * Implements BlockingHook over an Asio thread pool that the hook owns. Each call to run spawns the
 * work as a coroutine on that pool and suspends the caller until it finishes.
 */
#include "agent_sessions/storage/blocking_hook.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_sessions::storage {
namespace {

namespace asio = boost::asio;

class ThreadPoolHook final : public BlockingHook {
 public:
  // A request for 0 threads is raised to 1, so work always has a thread to run on.
  explicit ThreadPoolHook(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}
  ThreadPoolHook(const ThreadPoolHook&) = delete;
  ThreadPoolHook& operator=(const ThreadPoolHook&) = delete;
  // join waits for queued and running work before the pool is destroyed.
  ~ThreadPoolHook() override { pool_.join(); }

  asio::awaitable<void> run(std::function<void()> work) override {
    // The work runs as a task of the pool; co_spawn completes on the awaiting task's executor.
    auto task = [work = std::move(work)]() -> asio::awaitable<void> {
      work();
      co_return;
    };
    co_await asio::co_spawn(pool_.get_executor(), std::move(task), asio::use_awaitable);
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace

std::shared_ptr<BlockingHook> make_thread_pool_hook(std::size_t threads) {
  return std::make_shared<ThreadPoolHook>(threads);
}

}  // namespace agent_sessions::storage
