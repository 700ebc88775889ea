#include "agent_async/blocking_pool.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_async {

namespace asio = boost::asio;

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}

  // Starts one job: runs it on the pool, then completes the awaiting coroutine on its own
  // executor, which is kept busy meanwhile so its io_context does not run out of work.
  struct Initiate {
    Impl* impl;

    template <typename Handler>
    void operator()(Handler handler, std::function<void()> job) const {
      auto home =
          asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      asio::post(impl->pool, [job = std::move(job), handler = std::move(handler), home = std::move(home)]() mutable {
        job();
        asio::post(home, std::move(handler));
      });
    }
  };

  asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))), size_(std::max<std::size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->pool.join(); }

Task<void> BlockingPool::run(std::function<void()> work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(Impl::Initiate{impl_.get()},
                                                                      asio::use_awaitable, std::move(work));
}

void BlockingPool::post(std::function<void()> work) { asio::post(impl_->pool, std::move(work)); }

}  // namespace agent_async
