#include "agent_async/bounded_queue.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "doorbell.hpp"

namespace agent_async::detail {

namespace asio = boost::asio;

// The queued values, first in first out, in a ring that takes memory only once a value comes and
// grows as values pile up (never beyond what the queue's capacity lets in); a queue that is never
// used, or whose receiver closed at once, holds none.
class QueueItemRing {
 public:
  using Item = QueueCore::Item;

  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
  void push_back(Item item) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
  }
  [[nodiscard]] Item& front() noexcept { return slots_[head_]; }
  void pop_front() noexcept {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void swap(QueueItemRing& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  void grow() {
    std::vector<Item> larger(std::max<std::size_t>(4, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<Item> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct QueueCore::State {
  mutable std::mutex mutex;
  QueueItemRing items;
  std::size_t senders = 0;
  bool receiver_closed = false;
  SleeperList waiting_senders;
  SleeperList waiting_receivers;
};

std::expected<std::shared_ptr<QueueCore>, std::string> QueueCore::create(std::size_t capacity) {
  try {
    return std::make_shared<QueueCore>(capacity);
  } catch (const std::bad_alloc&) {
  }
  return std::unexpected("queue capacity " + std::to_string(capacity) + " cannot be reserved");
}

QueueCore::QueueCore(std::size_t capacity)
    : state_(std::make_unique<State>()), capacity_(capacity == 0 ? 1 : capacity) {}

QueueCore::~QueueCore() = default;

std::size_t QueueCore::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

bool QueueCore::receiver_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->receiver_closed;
}

void QueueCore::add_sender() noexcept {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

void QueueCore::remove_sender() noexcept {
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) {
    state_->waiting_receivers.wake_all();
  }
}

void QueueCore::close_receiver() noexcept {
  // Declared before the lock so that the values are destroyed after it is released.
  QueueItemRing dropped;
  std::lock_guard lock(state_->mutex);
  state_->receiver_closed = true;
  dropped.swap(state_->items);
  state_->waiting_senders.wake_all();
}

std::expected<void, QueueSendError> QueueCore::try_push(Item& item) {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_closed) {
    return std::unexpected(QueueSendError::closed);
  }
  if (state_->items.size() >= capacity_ || !state_->waiting_senders.empty()) {
    return std::unexpected(QueueSendError::full);
  }
  state_->items.push_back(std::move(item));
  state_->waiting_receivers.wake_all();
  return {};
}

Task<bool> QueueCore::push(Item item) {
  auto first = try_push(item);
  if (first) {
    co_return true;
  }
  if (first.error() == QueueSendError::closed) {
    co_return false;
  }
  auto executor = co_await asio::this_coro::executor;
  Doorbell bell(std::move(executor));
  Sleeper sleeper;
  const ParkedGuard guard(state_->mutex, state_->waiting_senders, sleeper);
  bool woken = false;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_closed) {
        co_return false;
      }
      if (state_->items.size() < capacity_ && !sleeper.parked && (woken || state_->waiting_senders.empty())) {
        state_->items.push_back(std::move(item));
        state_->waiting_receivers.wake_all();
        // A pop frees one slot and wakes one sender; pass on what this one did not use.
        if (state_->items.size() < capacity_) {
          state_->waiting_senders.wake_first();
        }
        co_return true;
      }
      // A woken sender that still finds no room keeps its place at the head of the line.
      if (woken) {
        state_->waiting_senders.park_first(sleeper, bell);
      } else {
        state_->waiting_senders.park(sleeper, bell);
      }
    }
    const bool rung = co_await sleep_on(bell);
    if (!rung) {
      // A slot this sender was woken for goes to the next one in line.
      std::lock_guard lock(state_->mutex);
      state_->waiting_senders.unpark(sleeper);
      if (state_->items.size() < capacity_) {
        state_->waiting_senders.wake_first();
      }
      co_return false;
    }
    woken = true;
  }
}

std::expected<QueueCore::Item, QueueRecvError> QueueCore::try_pop() {
  std::lock_guard lock(state_->mutex);
  if (!state_->items.empty()) {
    Item item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->waiting_senders.wake_first();
    return item;
  }
  if (state_->senders == 0) {
    return std::unexpected(QueueRecvError::closed);
  }
  return std::unexpected(QueueRecvError::empty);
}

Task<void> QueueCore::wait_readable() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty() || state_->senders == 0) {
      co_return;
    }
  }
  auto executor = co_await asio::this_coro::executor;
  Doorbell bell(std::move(executor));
  Sleeper sleeper;
  const ParkedGuard guard(state_->mutex, state_->waiting_receivers, sleeper);
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty() || state_->senders == 0) {
        co_return;
      }
      state_->waiting_receivers.park(sleeper, bell);
    }
    const bool rung = co_await sleep_on(bell);
    if (!rung) {
      co_return;
    }
  }
}

}  // namespace agent_async::detail
