#include "agent_async/broadcast.hpp"

#include <new>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace agent_async {

namespace asio = boost::asio;

namespace detail {

// A channel of capacity one, made by a wait that has to park and destroyed when that wait ends,
// so that no Asio object outlives a wait. A sender rings it at most once per parking, since
// ringing unparks the receiver.
struct BroadcastDoorbell {
  explicit BroadcastDoorbell(asio::any_io_executor executor) : channel(std::move(executor), 1) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// Unparks the receiver when its wait ends, however it ends: also when the waiting coroutine is
// destroyed without being resumed (its io_context shut down), so no sender rings a doorbell that
// is gone.
struct BroadcastCore::ParkedGuard {
  ParkedGuard(BroadcastCore& core, BroadcastCursor& cursor) : core(core), cursor(cursor) {}
  ParkedGuard(const ParkedGuard&) = delete;
  ParkedGuard& operator=(const ParkedGuard&) = delete;
  ~ParkedGuard() {
    std::lock_guard lock(core.mutex_);
    core.unpark_locked(cursor);
  }

  BroadcastCore& core;
  BroadcastCursor& cursor;
};

std::expected<std::shared_ptr<BroadcastCore>, std::string> BroadcastCore::create(std::size_t capacity) {
  try {
    std::vector<std::shared_ptr<const void>> slots(capacity == 0 ? 1 : capacity);
    return std::make_shared<BroadcastCore>(std::move(slots));
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::unexpected("broadcast capacity " + std::to_string(capacity) + " cannot be reserved");
}

BroadcastCore::BroadcastCore(std::vector<std::shared_ptr<const void>> slots) : slots_(std::move(slots)) {}

void BroadcastCore::add_sender() noexcept {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void BroadcastCore::remove_sender() noexcept {
  std::lock_guard lock(mutex_);
  if (--senders_ == 0) {
    closed_ = true;
    wake_parked_locked();
  }
}

std::unique_ptr<BroadcastCursor> BroadcastCore::subscribe() {
  auto cursor = std::make_unique<BroadcastCursor>();
  std::lock_guard lock(mutex_);
  cursor->next = tail_;
  receivers_.fetch_add(1, std::memory_order_relaxed);
  return cursor;
}

void BroadcastCore::unsubscribe(BroadcastCursor& cursor) noexcept {
  std::lock_guard lock(mutex_);
  unpark_locked(cursor);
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
  if (receivers == 0) {
    return 0;
  }
  displaced = std::exchange(slots_[tail_ % slots_.size()], std::move(value));
  ++tail_;
  wake_parked_locked();
  return receivers;
}

std::expected<std::shared_ptr<const void>, BroadcastRecvError> BroadcastCore::try_recv(BroadcastCursor& cursor) {
  std::lock_guard lock(mutex_);
  if (cursor.next < tail_) {
    const std::uint64_t capacity = slots_.size();
    const std::uint64_t oldest = tail_ > capacity ? tail_ - capacity : 0;
    if (cursor.next < oldest) {
      const std::uint64_t skipped = oldest - cursor.next;
      cursor.next = oldest;
      return std::unexpected(BroadcastRecvError{BroadcastRecvErrorCode::lagged, skipped});
    }
    return slots_[cursor.next++ % capacity];
  }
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
  BroadcastDoorbell doorbell(std::move(executor));
  const ParkedGuard guard(*this, cursor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      ready = cursor.next < tail_ || closed_;
      if (!ready) {
        park_locked(cursor, doorbell);
      }
    }
    if (ready) {
      co_return;
    }
    // A wait of an already cancelled task ends here instead of throwing from the receive.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    auto [error] = co_await doorbell.channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return;
    }
  }
}

void BroadcastCore::wake_parked_locked() noexcept {
  while (parked_ != nullptr) {
    BroadcastCursor& cursor = *parked_;
    parked_ = cursor.next_parked;
    BroadcastDoorbell* doorbell = cursor.doorbell;
    cursor.parked = false;
    cursor.prev_parked = nullptr;
    cursor.next_parked = nullptr;
    cursor.doorbell = nullptr;
    // Completes a pending receive by posting it, never inline, so no receiver runs under the
    // lock. Buffered when the receive has not started yet.
    static_cast<void>(doorbell->channel.try_send(boost::system::error_code{}));
  }
}

void BroadcastCore::park_locked(BroadcastCursor& cursor, BroadcastDoorbell& doorbell) noexcept {
  if (cursor.parked) {
    return;
  }
  cursor.parked = true;
  cursor.doorbell = &doorbell;
  cursor.prev_parked = nullptr;
  cursor.next_parked = parked_;
  if (parked_ != nullptr) {
    parked_->prev_parked = &cursor;
  }
  parked_ = &cursor;
}

void BroadcastCore::unpark_locked(BroadcastCursor& cursor) noexcept {
  if (!cursor.parked) {
    return;
  }
  if (cursor.prev_parked != nullptr) {
    cursor.prev_parked->next_parked = cursor.next_parked;
  } else {
    parked_ = cursor.next_parked;
  }
  if (cursor.next_parked != nullptr) {
    cursor.next_parked->prev_parked = cursor.prev_parked;
  }
  cursor.parked = false;
  cursor.prev_parked = nullptr;
  cursor.next_parked = nullptr;
  cursor.doorbell = nullptr;
}

}  // namespace detail

BroadcastReceiverBase::BroadcastReceiverBase(std::shared_ptr<detail::BroadcastCore> core)
    : core_(std::move(core)), cursor_(core_->subscribe()) {}

BroadcastReceiverBase::~BroadcastReceiverBase() { release(); }

BroadcastReceiverBase& BroadcastReceiverBase::operator=(BroadcastReceiverBase&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    cursor_ = std::move(other.cursor_);
  }
  return *this;
}

Task<void> BroadcastReceiverBase::wait() { return core_->wait(*cursor_); }

void BroadcastReceiverBase::release() noexcept {
  if (core_ && cursor_) {
    core_->unsubscribe(*cursor_);
  }
  cursor_.reset();
  core_.reset();
}

}  // namespace agent_async
