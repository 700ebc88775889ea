#include "agent_async/blocking_pool.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_async {

namespace asio = boost::asio;

struct BlockingPool::Impl {
  // The threads run the queue until it is empty and `work` is gone. When one cannot be started,
  // those that did are released and joined before the error leaves.
  explicit Impl(std::size_t count) : work(asio::make_work_guard(queue)) {
    threads.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { queue.run(); });
    } catch (const std::system_error&) {
      queue.stop();
      join();
      throw;
    }
  }

  // Lets the threads end once the queue is empty, and joins them; later calls find none.
  void join() {
    std::lock_guard lock(joining);
    work.reset();
    for (auto& thread : threads) thread.join();
    threads.clear();
  }

  // Starts one job: runs it on the pool, then completes the awaiting coroutine on its own
  // executor, which is kept busy meanwhile so its io_context does not run out of work.
  struct Initiate {
    Impl* impl;

    template <typename Handler>
    void operator()(Handler handler, std::function<void()> job) const {
      auto home =
          asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      asio::post(impl->queue, [job = std::move(job), handler = std::move(handler), home = std::move(home)]() mutable {
        job();
        asio::post(home, std::move(handler));
      });
    }
  };

  asio::io_context queue;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex joining;
  std::vector<std::thread> threads;
};

BlockingPool::BlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))), size_(std::max<std::size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->join(); }

Task<void> BlockingPool::run(std::function<void()> work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(Impl::Initiate{impl_.get()},
                                                                      asio::use_awaitable, std::move(work));
}

void BlockingPool::post(std::function<void()> work) { asio::post(impl_->queue, std::move(work)); }

asio::any_io_executor BlockingPool::executor() const { return impl_->queue.get_executor(); }

}  // namespace agent_async
