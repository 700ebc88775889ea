#pragma once

// A bounded broadcast channel: every value sent reaches every receiver that was subscribed when
// it was sent. Senders never wait. The channel keeps only the last `capacity` values; a receiver
// that falls further behind skips the oldest values it has not read and is told how many it
// skipped. Receivers wait for news on the io_context (`wait`) and take values without blocking
// (`try_recv`). The channel closes when its last sender is dropped; receivers then read what is
// left and learn that it ended. It keeps no value nobody is subscribed to and never persists
// anything. Values sent from several threads at once are ordered by the channel's lock.
//
// Sending and receiving take one short lock that guards only pointer moves: a value is stored
// once, shared by every receiver, and copied for each receiver outside the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent_async/sleeper_list.hpp"
#include "agent_async/task.hpp"

namespace agent_async {

// Why `try_recv` gave no value.
enum class BroadcastRecvErrorCode : std::uint8_t {
  empty,   // nothing new yet; the channel is still open. Waiting (`wait`) may help.
  lagged,  // values were overwritten before this receiver read them; `skipped` says how many.
           // The receiver now stands at the oldest value kept; the next call reads it.
  closed,  // every sender is gone and this receiver has read every value kept for it. Final.
};

struct BroadcastRecvError {
  BroadcastRecvErrorCode code = BroadcastRecvErrorCode::empty;
  // The number of values skipped; 0 unless `code` is lagged.
  std::uint64_t skipped = 0;

  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

namespace detail {

// One receiver's place in the channel. It lives on the heap so that a receiver can be moved
// while the channel refers to it.
struct BroadcastCursor {
  std::uint64_t next = 0;  // position of the next value this receiver reads
};

// The state that the senders and receivers of one channel share, for values of any type: each
// value is held as a shared pointer to a constant object, so the channel itself is written once,
// in broadcast.cpp. Positions count every value ever kept; the values at positions
// [tail - capacity, tail) are in `slots_`, the one at position p in slot p % capacity.
class BroadcastCore {
 public:
  // A channel that keeps `capacity` values (0 is taken as 1), with no sender and no receiver,
  // its slots allocated from `memory`, which must outlive the channel. Fails with "broadcast
  // capacity {capacity} cannot be reserved" when the slots cannot be allocated. Does not block.
  [[nodiscard]] static std::expected<std::shared_ptr<BroadcastCore>, std::string> create(
      std::size_t capacity, std::pmr::memory_resource* memory);

  explicit BroadcastCore(std::pmr::vector<std::shared_ptr<const void>> slots);
  BroadcastCore(const BroadcastCore&) = delete;
  BroadcastCore& operator=(const BroadcastCore&) = delete;

  [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }

  void add_sender() noexcept;
  // The last sender's removal closes the channel and wakes every waiting receiver.
  void remove_sender() noexcept;

  // A receiver whose first value is the next one sent.
  [[nodiscard]] std::unique_ptr<BroadcastCursor> subscribe();
  // Forgets the receiver. When it was the last, the values kept are released.
  void unsubscribe(BroadcastCursor& cursor) noexcept;
  [[nodiscard]] std::size_t receiver_count() const noexcept;

  // Keeps `value` for every receiver and wakes those that wait. Returns the number of
  // receivers, 0 when nobody is subscribed (the value is then dropped at once).
  std::size_t send(std::shared_ptr<const void> value) noexcept;

  // The value at the cursor, or why there is none; see BroadcastRecvErrorCode.
  [[nodiscard]] std::expected<std::shared_ptr<const void>, BroadcastRecvError> try_recv(BroadcastCursor& cursor);

  // Completes when `try_recv` at the cursor has something other than `empty` to report, or
  // when the wait is cancelled through the awaiting coroutine's cancellation slot.
  [[nodiscard]] Task<void> wait(BroadcastCursor& cursor);

 private:

  mutable std::mutex mutex_;
  std::pmr::vector<std::shared_ptr<const void>> slots_;
  std::uint64_t tail_ = 0;  // position of the next value kept
  std::size_t senders_ = 0;
  // Changed under mutex_; read without it by `receiver_count`, so that sending to nobody takes
  // no lock and allocates nothing.
  std::atomic<std::size_t> receivers_ = 0;
  bool closed_ = false;
  SleeperList parked_;  // the receivers waiting for news
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

// The sending side. Copies are further senders on the same channel; the channel closes when the
// last copy is gone. Every operation is thread-safe and never waits. A moved-from sender may only
// be destroyed or assigned to.
template <typename T>
class BroadcastSender {
 public:
  // A new channel keeping the last `capacity` values (0 behaves as 1), with this one sender and
  // no receiver. Its slots come from `memory` (the standard allocator unless given; another
  // resource must outlive the channel). Fails with "broadcast capacity {capacity} cannot be
  // reserved" when `capacity` slots cannot be allocated.
  [[nodiscard]] static std::expected<BroadcastSender, std::string> create(
      std::size_t capacity, std::pmr::memory_resource* memory = std::pmr::new_delete_resource()) {
    auto core = detail::BroadcastCore::create(capacity, memory);
    if (!core) return std::unexpected(std::move(core).error());
    return BroadcastSender(std::move(*core));
  }

  BroadcastSender(const BroadcastSender& other) noexcept : core_(other.core_) { core_->add_sender(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (core_) core_->remove_sender();
  }

  // Sends `value` to every current receiver. Returns how many receivers there are; 0 reports
  // that nobody received it (the value is dropped without being stored or allocated). Never
  // waits: a receiver that is `capacity` values behind loses its oldest unread value.
  std::size_t send(T value) const {
    if (core_->receiver_count() == 0) return 0;
    return core_->send(std::make_shared<const T>(std::move(value)));
  }

  // A new receiver that reads every value sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  [[nodiscard]] std::size_t receiver_count() const noexcept { return core_->receiver_count(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return core_->capacity(); }

 private:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore> core) noexcept : core_(std::move(core)) {
    core_->add_sender();
  }

  std::shared_ptr<detail::BroadcastCore> core_;
};

// The part of a receiver that does not depend on the value type.
class BroadcastReceiverBase {
 public:
  BroadcastReceiverBase(BroadcastReceiverBase&& other) noexcept = default;
  BroadcastReceiverBase& operator=(BroadcastReceiverBase&& other) noexcept;
  BroadcastReceiverBase(const BroadcastReceiverBase&) = delete;
  BroadcastReceiverBase& operator=(const BroadcastReceiverBase&) = delete;

  // Completes when `try_recv` has a value, a skip or the end to report; at once when it already
  // has. Also completes, without error, when the wait is cancelled through the awaiting
  // coroutine's cancellation slot; `try_recv` may then still report `empty`. The receiver must
  // outlive the wait and must not wait twice at once; between waits it holds nothing of Asio and
  // may outlive the io_context. Call it from a coroutine on an io_context; it never blocks a
  // thread.
  [[nodiscard]] Task<void> wait();

 protected:
  explicit BroadcastReceiverBase(std::shared_ptr<detail::BroadcastCore> core);
  ~BroadcastReceiverBase();

  [[nodiscard]] std::expected<std::shared_ptr<const void>, BroadcastRecvError> try_recv_shared() {
    return core_->try_recv(*cursor_);
  }

 private:
  void release() noexcept;

  std::shared_ptr<detail::BroadcastCore> core_;
  std::unique_ptr<detail::BroadcastCursor> cursor_;
};

// The receiving side: move-only; made by `BroadcastSender::subscribe`. One task reads it at a
// time; different receivers may be read on different threads at once. A moved-from receiver may
// only be destroyed or assigned to.
template <typename T>
class BroadcastReceiver : public BroadcastReceiverBase {
 public:
  // The next value, as a copy, or why there is none (empty, lagged with the number skipped,
  // closed). Never waits.
  [[nodiscard]] std::expected<T, BroadcastRecvError> try_recv() {
    auto shared = try_recv_shared();
    if (!shared) return std::unexpected(shared.error());
    return *static_cast<const T*>(shared->get());
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore> core) : BroadcastReceiverBase(std::move(core)) {}
};

}  // namespace agent_async
