#pragma once

// A bounded first-in first-out queue between any number of senders and one receiver, for values
// that must all arrive in order (a run's events, a connection's outgoing frames). A sender waits
// while the queue is full, so a slow receiver slows its senders instead of letting memory grow;
// nothing is dropped for lack of room. When the receiver is gone every send fails at once and the
// value is dropped; when every sender is gone the receiver reads what is left and then learns
// that the queue ended. Senders waiting for room are served in the order they began to wait.
//
// Values are moved in and out, never copied by the queue. The queue itself holds no executor: a
// coroutine that has to wait sleeps on the executor it runs on.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "agent_async/task.hpp"

namespace agent_async {

// Why `try_recv` gave no value.
enum class QueueRecvError : unsigned char {
  empty,   // nothing queued now; a sender still exists. Waiting (`recv`) may help.
  closed,  // every sender is gone and every value was read. Final.
};

// Why `try_send` did not queue the value.
enum class QueueSendError : unsigned char {
  full,    // the queue holds `capacity` values (or senders wait for room before this one).
  closed,  // the receiver is gone. Final.
};

namespace detail {

// The state the senders and the receiver of one queue share, for values of any type; written
// once, in bounded_queue.cpp. Values are held as type-erased owning pointers.
class QueueCore {
 public:
  using Item = std::shared_ptr<void>;

  // A queue of `capacity` values (0 is taken as 1) with no sender. Fails with "queue capacity
  // {capacity} cannot be reserved" when the state cannot be allocated.
  [[nodiscard]] static std::expected<std::shared_ptr<QueueCore>, std::string> create(std::size_t capacity);

  explicit QueueCore(std::size_t capacity);
  ~QueueCore();
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t size() const;

  void add_sender() noexcept;
  // The last sender's removal ends the queue and wakes the waiting receiver.
  void remove_sender() noexcept;
  // Drops what is queued and wakes every waiting sender; later sends fail.
  void close_receiver() noexcept;

  // Queues `item` when there is room and nobody waits before it; `item` is left untouched
  // otherwise.
  [[nodiscard]] std::expected<void, QueueSendError> try_push(Item& item);
  // Queues `item`, waiting for room. True when queued; false when the receiver is gone or the
  // wait was cancelled through the awaiting coroutine's cancellation slot (the item is dropped).
  [[nodiscard]] Task<bool> push(Item item);

  [[nodiscard]] std::expected<Item, QueueRecvError> try_pop();
  // Completes when `try_pop` has something other than `empty` to report, or when the wait is
  // cancelled through the awaiting coroutine's cancellation slot.
  [[nodiscard]] Task<void> wait_readable();

  [[nodiscard]] bool receiver_closed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t capacity_;
};

}  // namespace detail

template <class T>
class QueueReceiver;

// The sending side. Copies are further senders of the same queue; the queue ends when the last
// copy is gone. Every operation is thread-safe. A moved-from sender may only be destroyed or
// assigned to.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) noexcept : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueSender() {
    if (core_) core_->remove_sender();
  }

  // Queues `value` when there is room now; never waits. On failure the value is returned with
  // the reason, so the caller can wait with `send` instead.
  [[nodiscard]] std::expected<void, std::pair<QueueSendError, T>> try_send(T value) const {
    detail::QueueCore::Item item = std::make_shared<T>(std::move(value));
    auto pushed = core_->try_push(item);
    if (pushed) return {};
    return std::unexpected(std::pair<QueueSendError, T>(pushed.error(), std::move(*static_cast<T*>(item.get()))));
  }

  // Queues `value`, waiting while the queue is full. Completes with true once it is queued,
  // with false when the receiver is gone (at once, or while waiting) or when the wait is
  // cancelled through the awaiting coroutine's cancellation slot; the value is then dropped.
  // Call it from a coroutine on an io_context; it never blocks a thread. Returns a Task<bool>
  // (the type is deduced so that this header needs no Asio).
  [[nodiscard]] auto send(T value) const { return core_->push(std::make_shared<T>(std::move(value))); }

  // True when the receiver is gone: every send fails from now on.
  [[nodiscard]] bool is_closed() const { return core_->receiver_closed(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return core_->capacity(); }

 private:
  template <class U>
  friend std::expected<std::pair<QueueSender<U>, QueueReceiver<U>>, std::string> make_bounded_queue(std::size_t);

  explicit QueueSender(std::shared_ptr<detail::QueueCore> core) noexcept : core_(std::move(core)) {
    core_->add_sender();
  }

  std::shared_ptr<detail::QueueCore> core_;
};

// The receiving side: move-only. One task reads it at a time. Dropping it closes the queue for
// the senders. A moved-from receiver may only be destroyed or assigned to.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // The oldest queued value, or why there is none; never waits.
  [[nodiscard]] std::expected<T, QueueRecvError> try_recv() {
    auto item = core_->try_pop();
    if (!item) return std::unexpected(item.error());
    return std::move(*static_cast<T*>(item->get()));
  }

  // Completes when `try_recv` has a value or the end to report; at once when it already has.
  // Also completes when the wait is cancelled through the awaiting coroutine's cancellation
  // slot; `try_recv` may then still report `empty`. Call it from a coroutine on an io_context;
  // it never blocks a thread. Returns a Task<void> (deduced, as for `send`).
  [[nodiscard]] auto wait() { return core_->wait_readable(); }

  // The number of values queued now.
  [[nodiscard]] std::size_t size() const { return core_->size(); }

 private:
  template <class U>
  friend std::expected<std::pair<QueueSender<U>, QueueReceiver<U>>, std::string> make_bounded_queue(std::size_t);

  explicit QueueReceiver(std::shared_ptr<detail::QueueCore> core) noexcept : core_(std::move(core)) {}

  void release() noexcept {
    if (core_) core_->close_receiver();
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore> core_;
};

// A new queue holding at most `capacity` values (0 is taken as 1), with one sender and its
// receiver. Fails with "queue capacity {capacity} cannot be reserved" when the state cannot be
// allocated. Does not block.
template <class T>
[[nodiscard]] std::expected<std::pair<QueueSender<T>, QueueReceiver<T>>, std::string> make_bounded_queue(
    std::size_t capacity) {
  auto core = detail::QueueCore::create(capacity);
  if (!core) return std::unexpected(std::move(core).error());
  return std::pair<QueueSender<T>, QueueReceiver<T>>(QueueSender<T>(*core), QueueReceiver<T>(*core));
}

}  // namespace agent_async
