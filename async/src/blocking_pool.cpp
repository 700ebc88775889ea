#include "agent_async/blocking_pool.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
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
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_async {

namespace asio = boost::asio;

// The pool's threads run one io_context. Its idle threads wait on a condition variable, and a
// signal of the C library's condition variable may wait until the threads an earlier signal woke
// have run: a thread that hands work to the pool directly could wait for a pool thread that the
// kernel has not scheduled yet. So a thread outside the pool hands work over through the inbox, a
// stack that takes a node without a lock, and rings the doorbell, an eventfd that the io_context
// watches, only when the inbox was empty; a pool thread moves what it holds to the io_context.
// Neither step waits for a pool thread. The pool's own threads post to the io_context directly.
struct BlockingPool::Impl {
  // A callable handed to the pool from a thread outside it: a node of the inbox.
  struct Handed {
    std::move_only_function<void()> work;
    Handed* next = nullptr;
  };

  // The threads run the queue until it is empty and `work` is gone. When one cannot be started,
  // those that did are released and joined before the error leaves.
  explicit Impl(std::size_t count)
      : work(asio::make_work_guard(queue)), doorbell_strand(asio::make_strand(queue)), doorbell(queue) {
    doorbell_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (doorbell_fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    boost::system::error_code watched;
    doorbell.assign(doorbell_fd, watched);
    if (watched) {
      ::close(doorbell_fd);
      throw std::system_error(watched.value(), std::system_category(), "eventfd");
    }
    listen();
    threads.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { queue.run(); });
    } catch (const std::system_error&) {
      queue.stop();
      join();
      throw;
    }
  }

  // Callables handed over after the pool was joined never ran; they go with it.
  ~Impl() {
    std::unique_ptr<Handed> node(inbox.exchange(nullptr, std::memory_order_acquire));
    while (node) node.reset(node->next);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Moves what the inbox holds to the queue, stops watching the doorbell, then lets the threads
  // end once the queue is empty, and joins them; later calls find none.
  void join() {
    std::lock_guard lock(joining);
    if (threads.empty()) return;
    asio::post(doorbell_strand, [this] {
      closing.store(true);
      doorbell.cancel();
      drain();
    });
    work.reset();
    for (auto& thread : threads) thread.join();
    threads.clear();
  }

  [[nodiscard]] bool on_pool_thread() noexcept { return queue.get_executor().running_in_this_thread(); }

  // Hands `job` to the pool: to the queue from one of its threads, through the inbox from any
  // other. Never waits for a pool thread while the pool runs; once it is being joined, the
  // doorbell is no longer watched and the job goes to the queue directly.
  void hand(std::move_only_function<void()> job) {
    if (on_pool_thread() || closing.load()) {
      asio::post(queue, std::move(job));
      return;
    }
    auto node = std::make_unique<Handed>(Handed{std::move(job), nullptr});
    Handed* head = inbox.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!inbox.compare_exchange_weak(head, node.get()));
    static_cast<void>(node.release());
    // A non-empty inbox has been rung for already, and is drained after that ring was read.
    if (head == nullptr) ring();
    // The last drain may have run between the check above and the push: the job moves over here.
    // (Both sides write, then read, sequentially consistent: one of them sees the other.)
    if (closing.load()) drain();
  }

  // Adds one to the doorbell's counter. The counter cannot come near its limit: the drain reads
  // it back to 0 every time.
  void ring() noexcept {
    const std::uint64_t one = 1;
    static_cast<void>(::write(doorbell_fd, &one, sizeof one));
  }

  // Waits for the next ring; on the doorbell's strand after the first call.
  void listen() {
    doorbell.async_wait(asio::posix::stream_descriptor::wait_read,
                        asio::bind_executor(doorbell_strand, [this](const boost::system::error_code& error) {
                          if (error || closing.load()) return;
                          std::uint64_t rings = 0;
                          static_cast<void>(::read(doorbell_fd, &rings, sizeof rings));
                          drain();
                          listen();
                        }));
  }

  // Queues every callable in the inbox, in the order they were handed over. The doorbell is read
  // before the inbox is taken, so a callable pushed after the take rings again. Deferred, not
  // posted: on a pool thread they go to its own queue, so that the thread the doorbell woke runs
  // the first of them itself and wakes another thread only when more are waiting.
  void drain() {
    Handed* taken = inbox.exchange(nullptr);
    Handed* ordered = nullptr;
    while (taken != nullptr) {
      Handed* next = taken->next;
      taken->next = ordered;
      ordered = taken;
      taken = next;
    }
    while (ordered != nullptr) {
      std::unique_ptr<Handed> node(ordered);
      ordered = node->next;
      asio::defer(queue, std::move(node->work));
    }
  }

  // Starts one job: runs it on the pool, then completes the awaiting coroutine on its own
  // executor, which is kept busy meanwhile so its io_context does not run out of work.
  struct Initiate {
    Impl* impl;

    template <typename Handler>
    void operator()(Handler handler, std::function<void()> job) const {
      auto home =
          asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      impl->hand([job = std::move(job), handler = std::move(handler), home = std::move(home)]() mutable {
        job();
        asio::post(home, std::move(handler));
      });
    }
  };

  class Executor;

  asio::io_context queue;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> doorbell_strand;
  asio::posix::stream_descriptor doorbell;
  // The doorbell's descriptor, which `doorbell` owns and closes with the pool: rung from any thread
  // without touching the descriptor object.
  int doorbell_fd = -1;
  // Set when the pool is being joined: the doorbell is no longer watched.
  std::atomic<bool> closing{false};
  std::atomic<Handed*> inbox{nullptr};
  std::mutex joining;
  std::vector<std::thread> threads;
};

// The pool's executor: the io_context's own on the pool's threads, the inbox from anywhere else.
// Runs a function in place only when asked from a pool thread and blocking is allowed, as an
// io_context's executor does.
class BlockingPool::Impl::Executor {
 public:
  Executor(Impl* impl, bool never) noexcept : impl_(impl), never_(never) {}

  [[nodiscard]] asio::io_context& query(asio::execution::context_t /*property*/) const noexcept {
    return impl_->queue;
  }
  [[nodiscard]] asio::execution::blocking_t query(asio::execution::blocking_t /*property*/) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  [[nodiscard]] Executor require(asio::execution::blocking_t::never_t /*property*/) const noexcept {
    return Executor(impl_, true);
  }
  [[nodiscard]] Executor require(asio::execution::blocking_t::possibly_t /*property*/) const noexcept {
    return Executor(impl_, false);
  }

  template <typename Function>
  void execute(Function&& function) const {
    if (!impl_->on_pool_thread()) {
      impl_->hand(std::move_only_function<void()>(std::forward<Function>(function)));
    } else if (never_) {
      asio::require(impl_->queue.get_executor(), asio::execution::blocking.never)
          .execute(std::forward<Function>(function));
    } else {
      impl_->queue.get_executor().execute(std::forward<Function>(function));
    }
  }

  friend bool operator==(const Executor& a, const Executor& b) noexcept {
    return a.impl_ == b.impl_ && a.never_ == b.never_;
  }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

 private:
  Impl* impl_;
  bool never_;
};

BlockingPool::BlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))), size_(std::max<std::size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->join(); }

Task<void> BlockingPool::run(std::function<void()> work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(Impl::Initiate{impl_.get()},
                                                                      asio::use_awaitable, std::move(work));
}

void BlockingPool::post(std::function<void()> work) { impl_->hand(std::move(work)); }

asio::any_io_executor BlockingPool::executor() const { return Impl::Executor(impl_.get(), false); }

}  // namespace agent_async
