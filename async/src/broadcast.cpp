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

// A channel of capacity one: a ring made while another is still pending carries no more news,
// so a full doorbell simply refuses it. The ring outlives a wait that was cancelled before it
// arrived; the next wait then wakes once for nothing and checks again.
struct BroadcastDoorbell {
  explicit BroadcastDoorbell(asio::any_io_executor executor) : channel(std::move(executor), 1) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

BroadcastCursor::BroadcastCursor() = default;
BroadcastCursor::~BroadcastCursor() = default;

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
  for (;;) {
    bool ready = false;
    {
      std::lock_guard lock(mutex_);
      ready = cursor.next < tail_ || closed_;
      // A receiver is parked only once it has a doorbell: senders ring nothing else.
      if (!ready && cursor.doorbell && !cursor.parked) {
        cursor.parked = true;
        cursor.prev_parked = nullptr;
        cursor.next_parked = parked_;
        if (parked_ != nullptr) {
          parked_->prev_parked = &cursor;
        }
        parked_ = &cursor;
      }
    }
    if (ready) {
      co_return;
    }
    if (!cursor.doorbell) {
      // Only this receiver's task touches the pointer while it is not parked.
      auto executor = co_await asio::this_coro::executor;
      cursor.doorbell = std::make_unique<BroadcastDoorbell>(std::move(executor));
      continue;
    }
    // A wait of an already cancelled task ends here instead of throwing from the receive.
    auto state = co_await asio::this_coro::cancellation_state;
    bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (!cancelled) {
      auto [error] = co_await cursor.doorbell->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      cancelled = static_cast<bool>(error);
    }
    {
      std::lock_guard lock(mutex_);
      unpark_locked(cursor);
    }
    if (cancelled) {
      co_return;
    }
  }
}

void BroadcastCore::wake_parked_locked() noexcept {
  while (parked_ != nullptr) {
    BroadcastCursor& cursor = *parked_;
    parked_ = cursor.next_parked;
    cursor.parked = false;
    cursor.prev_parked = nullptr;
    cursor.next_parked = nullptr;
    // Completes a pending receive by posting it, never inline, so no receiver runs under the
    // lock; false means a ring is already pending.
    static_cast<void>(cursor.doorbell->channel.try_send(boost::system::error_code{}));
  }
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
