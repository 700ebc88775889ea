#include "agent_async/rw_lock.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "doorbell.hpp"

namespace agent_async {

namespace asio = boost::asio;

struct RwLock::State {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  detail::SleeperList waiting_readers;
  detail::SleeperList waiting_writers;

  // Every member function below runs under `mutex`.

  // Invariant: readers wait only while a writer holds the lock or waits for it.
  [[nodiscard]] bool reader_may_enter() const noexcept { return !writer && waiting_writers.empty(); }
  [[nodiscard]] bool writer_may_enter() const noexcept { return !writer && readers == 0 && waiting_writers.empty(); }

  // A woken sleeper finds itself unparked: the lock was taken on its behalf before it was rung.
  void admit_waiting_readers() noexcept {
    while (waiting_readers.wake_first()) {
      ++readers;
    }
  }
  void hand_to_next_writer() noexcept {
    if (!waiting_writers.empty()) {
      writer = true;
      static_cast<void>(waiting_writers.wake_first());
    }
  }
  void release_read() noexcept {
    if (--readers == 0) {
      hand_to_next_writer();
    }
  }
  void release_write() noexcept {
    writer = false;
    if (!waiting_readers.empty()) {
      admit_waiting_readers();
    } else {
      hand_to_next_writer();
    }
  }

  // Takes the lock for reading (`exclusive` false) or writing, waiting as the header says. True
  // once it is held; false when the wait was cancelled before it was handed over.
  Task<bool> acquire(bool exclusive) {
    detail::SleeperList& line = exclusive ? waiting_writers : waiting_readers;
    {
      std::lock_guard lock(mutex);
      if (try_enter(exclusive)) {
        co_return true;
      }
    }
    auto executor = co_await asio::this_coro::executor;
    detail::Doorbell bell(std::move(executor));
    detail::Sleeper sleeper;
    const detail::ParkedGuard guard(mutex, line, sleeper);
    {
      std::lock_guard lock(mutex);
      if (try_enter(exclusive)) {
        co_return true;
      }
      line.park(sleeper, bell);
    }
    for (;;) {
      const bool rung = co_await detail::sleep_on(bell);
      std::lock_guard lock(mutex);
      if (!sleeper.parked) {
        co_return true;
      }
      if (!rung) {
        line.unpark(sleeper);
        // Readers that queued behind this writer only may go in now.
        if (exclusive && !writer && waiting_writers.empty()) {
          admit_waiting_readers();
        }
        co_return false;
      }
    }
  }

  [[nodiscard]] bool try_enter(bool exclusive) noexcept {
    if (exclusive) {
      if (!writer_may_enter()) {
        return false;
      }
      writer = true;
      return true;
    }
    if (!reader_may_enter()) {
      return false;
    }
    ++readers;
    return true;
  }
};

template <bool Exclusive>
Task<std::optional<RwLock::Guard<Exclusive>>> RwLock::take(std::shared_ptr<State> state) {
  const bool held = co_await state->acquire(Exclusive);
  if (!held) {
    co_return std::nullopt;
  }
  co_return Guard<Exclusive>(std::move(state));
}

RwLock::RwLock() : state_(std::make_shared<State>()) {}

RwLock::~RwLock() = default;

Task<std::optional<RwLock::ReadGuard>> RwLock::read() { return take<false>(state_); }

Task<std::optional<RwLock::WriteGuard>> RwLock::write() { return take<true>(state_); }

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_enter(false)) {
    return std::nullopt;
  }
  return ReadGuard(state_);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_enter(true)) {
    return std::nullopt;
  }
  return WriteGuard(state_);
}

template <bool Exclusive>
RwLock::Guard<Exclusive>& RwLock::Guard<Exclusive>::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <bool Exclusive>
RwLock::Guard<Exclusive>::~Guard() {
  release();
}

template <bool Exclusive>
void RwLock::Guard<Exclusive>::release() noexcept {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (Exclusive) {
      state_->release_write();
    } else {
      state_->release_read();
    }
  }
  state_.reset();
}

template class RwLock::Guard<false>;
template class RwLock::Guard<true>;

}  // namespace agent_async
