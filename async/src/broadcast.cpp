/*
 * Fans each sent value out to every subscribed receiver through a fixed ring of shared values, and
 * each receiver reads at its own cursor. A send stores the value at the ring's tail and wakes
 * every parked receiver. A receiver that falls behind by more than the ring holds loses the oldest
 * values and is told how many. When the last sender leaves, the channel closes: receivers drain
 * what remains, then see closed. Receivers join at the current tail, and the last one to leave
 * empties the ring.
 */
#include "agent_async/broadcast.hpp"

#include <new>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "doorbell.hpp"

namespace agent_async {

namespace asio = boost::asio;

namespace detail {

std::expected<std::shared_ptr<BroadcastCore>, std::string> BroadcastCore::create(std::size_t capacity,
                                                                                 std::pmr::memory_resource* memory) {
  try {
    // A capacity of 0 becomes one slot; a size the allocator refuses throws length_error or
    // bad_alloc, and both become the error string below.
    std::pmr::vector<std::shared_ptr<const void>> slots(capacity == 0 ? 1 : capacity, memory);
    return std::make_shared<BroadcastCore>(std::move(slots));
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::unexpected("broadcast capacity " + std::to_string(capacity) + " cannot be reserved");
}

BroadcastCore::BroadcastCore(std::pmr::vector<std::shared_ptr<const void>> slots) : slots_(std::move(slots)) {}

void BroadcastCore::add_sender() noexcept {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void BroadcastCore::remove_sender() noexcept {
  std::lock_guard lock(mutex_);
  // The last sender to leave marks the channel closed and wakes every parked receiver.
  if (--senders_ == 0) {
    closed_ = true;
    parked_.wake_all();
  }
}

std::unique_ptr<BroadcastCursor> BroadcastCore::subscribe() {
  auto cursor = std::make_unique<BroadcastCursor>();
  std::lock_guard lock(mutex_);
  // A new receiver starts at the tail, so it reads only values sent after it subscribed.
  cursor->next = tail_;
  receivers_.fetch_add(1, std::memory_order_relaxed);
  return cursor;
}

// A receiver never leaves while it waits (it must outlive its wait), so it is parked nowhere.
void BroadcastCore::unsubscribe(BroadcastCursor& /*cursor*/) noexcept {
  std::lock_guard lock(mutex_);
  if (receivers_.fetch_sub(1, std::memory_order_relaxed) == 1) {
    // Nobody can read the values kept any more; a later receiver starts at `tail_` anyway.
    for (auto& slot : slots_) {
      slot.reset();
    }
  }
}

std::size_t BroadcastCore::receiver_count() const noexcept { return receivers_.load(std::memory_order_relaxed); }

std::size_t BroadcastCore::send(std::shared_ptr<const void> value) noexcept {
  // Declared before the lock so that the value pushed out of its slot is destroyed after the
  // lock is released.
  std::shared_ptr<const void> displaced;
  std::lock_guard lock(mutex_);
  const std::size_t receivers = receivers_.load(std::memory_order_relaxed);
  // With no receiver the value is not stored at all, and the call reports 0.
  if (receivers == 0) {
    return 0;
  }
  // Send number tail_ goes to slot tail_ modulo the slot count, replacing the value sent one full
  // ring earlier.
  displaced = std::exchange(slots_[tail_ % slots_.size()], std::move(value));
  ++tail_;
  parked_.wake_all();
  return receivers;
}

std::expected<std::shared_ptr<const void>, BroadcastRecvError> BroadcastCore::try_recv(BroadcastCursor& cursor) {
  std::lock_guard lock(mutex_);
  if (cursor.next < tail_) {
    const std::uint64_t capacity = slots_.size();
    // Example: with 4 slots and tail_ 10, the oldest value kept is 6; a cursor at 3 skips 3
    // values, moves to 6 and gets lagged with 3, and its next call reads value 6.
    const std::uint64_t oldest = tail_ > capacity ? tail_ - capacity : 0;
    if (cursor.next < oldest) {
      const std::uint64_t skipped = oldest - cursor.next;
      cursor.next = oldest;
      return std::unexpected(BroadcastRecvError{BroadcastRecvErrorCode::lagged, skipped});
    }
    return slots_[cursor.next++ % capacity];
  }
  // Closed is reported only once the cursor has caught up, so values sent before the last sender
  // left are still read.
  if (closed_) {
    return std::unexpected(BroadcastRecvError{BroadcastRecvErrorCode::closed, 0});
  }
  return std::unexpected(BroadcastRecvError{BroadcastRecvErrorCode::empty, 0});
}

Task<void> BroadcastCore::wait(BroadcastCursor& cursor) {
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    ready = cursor.next < tail_ || closed_;
  }
  if (ready) {
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // Declared in this order so that the guard unparks before the doorbell is destroyed.
  Doorbell doorbell(std::move(executor));
  Sleeper sleeper;
  const ParkedGuard guard(mutex_, parked_, sleeper);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Checked again on every pass, because a ring only says something changed. The park happens
      // under the same lock a send takes, so a send between this check and the sleep still leaves
      // the bell rung.
      ready = cursor.next < tail_ || closed_;
      if (!ready) {
        parked_.park(sleeper, doorbell);
      }
    }
    if (ready) {
      co_return;
    }
    const bool rung = co_await sleep_on(doorbell);
    // Cancellation ends the wait with nothing ready; the task returns void, so only a later
    // try_recv tells what is there.
    if (!rung) {
      co_return;
    }
  }
}

}  // namespace detail

BroadcastReceiverBase::BroadcastReceiverBase(std::shared_ptr<detail::BroadcastCore> core)
    : core_(std::move(core)), cursor_(core_->subscribe()) {}

BroadcastReceiverBase::~BroadcastReceiverBase() { release(); }

BroadcastReceiverBase& BroadcastReceiverBase::operator=(BroadcastReceiverBase&& other) noexcept {
  if (this != &other) {
    // The receiver's own subscription ends before it takes over the other's, which is left with
    // neither core nor cursor.
    release();
    core_ = std::move(other.core_);
    cursor_ = std::move(other.cursor_);
  }
  return *this;
}

Task<void> BroadcastReceiverBase::wait() { return core_->wait(*cursor_); }

void BroadcastReceiverBase::release() noexcept {
  // A moved-from receiver holds no cursor, so it unsubscribes nothing.
  if (core_ && cursor_) {
    core_->unsubscribe(*cursor_);
  }
  cursor_.reset();
  core_.reset();
}

}  // namespace agent_async
