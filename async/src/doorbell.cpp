#include "doorbell.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace agent_async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct BellState {
  std::mutex mutex;
  // A ring that no sleep has taken yet.
  bool rung = false;
  // A wake-up is posted and has not run yet.
  bool waking = false;
  // The deadline of the sleep (`arm_deadline`) has come.
  bool deadline_passed = false;
  // The sleeping coroutine, while it sleeps; empty otherwise.
  Resumption sleeper;
  // The sleeper's executor, counting as outstanding work while it sleeps, so that its io_context
  // does not run out of work while a bell rung from elsewhere is still to come.
  asio::any_io_executor home;

  // The registry's list of bells; these members are guarded by the registry's mutex.
  BellState* prev = nullptr;
  BellState* next = nullptr;

  // Takes the sleeper out, with the executor it resumes on. Under `mutex`.
  std::pair<Resumption, asio::any_io_executor> take_sleeper() {
    return {std::exchange(sleeper, nullptr), std::exchange(home, asio::any_io_executor())};
  }
};

// The list of the bells of one io_context. It lives as long as its io_context's registry or
// any bell listed in it, whichever goes last: a bell may outlive its io_context (a watch kept by
// an object the io_context did not own), and then finds the list closed instead of gone.
struct BellList {
  std::mutex mutex;
  BellState* head = nullptr;
  // Cleared when the io_context shuts down: bells are neither listed nor unlisted any more.
  bool open = true;

  void add(BellState& bell) {
    std::lock_guard lock(mutex);
    if (!open) return;
    bell.prev = nullptr;
    bell.next = head;
    if (head != nullptr) head->prev = &bell;
    head = &bell;
  }

  void remove(BellState& bell) {
    std::lock_guard lock(mutex);
    if (!open) return;
    if (bell.prev != nullptr) {
      bell.prev->next = bell.next;
    } else {
      head = bell.next;
    }
    if (bell.next != nullptr) bell.next->prev = bell.prev;
    bell.prev = nullptr;
    bell.next = nullptr;
  }
};

// The bells of one io_context. At teardown it takes every sleeper out of its bell before it
// destroys any of them: destroying a sleeper destroys a coroutine frame, whose destructors may
// ring other bells of the same io_context, which then find nobody to wake.
class BellRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BellRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), bells_(std::make_shared<BellList>()) {}

  [[nodiscard]] const std::shared_ptr<BellList>& bells() const noexcept { return bells_; }

 private:
  void shutdown() override {
    // Declared first: destroyed after both locks are released.
    std::vector<Resumption> abandoned;
    std::lock_guard lock(bells_->mutex);
    for (BellState* bell = bells_->head; bell != nullptr; bell = bell->next) {
      std::lock_guard held(bell->mutex);
      auto [sleeper, home] = bell->take_sleeper();
      if (sleeper) abandoned.push_back(std::move(sleeper));
    }
    bells_->head = nullptr;
    bells_->open = false;
  }

  const std::shared_ptr<BellList> bells_;
};

namespace {

// A ring's wake-up, posted to the sleeper's executor. It holds the bell's state, never the
// sleeper itself, so a wake-up that is dropped unrun (its io_context torn down) destroys no frame.
struct WakeUp {
  std::shared_ptr<BellState> bell;

  void operator()() const {
    Resumption sleeper;
    asio::any_io_executor home;
    {
      std::lock_guard lock(bell->mutex);
      bell->waking = false;
      std::tie(sleeper, home) = bell->take_sleeper();
    }
    if (sleeper) sleeper(error_code());
  }
};

// The sleep's reaction to the cancellation of the sleeping coroutine.
struct CancelSleep {
  std::shared_ptr<BellState> bell;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    Resumption sleeper;
    asio::any_io_executor home;
    {
      std::lock_guard lock(bell->mutex);
      std::tie(sleeper, home) = bell->take_sleeper();
    }
    if (!sleeper) return;
    asio::post(home, [sleeper = std::move(sleeper)]() mutable { sleeper(asio::error::operation_aborted); });
  }
};

}  // namespace

void park_sleeper(const Doorbell& bell, Resumption resume, asio::any_io_executor home, asio::cancellation_slot slot) {
  const std::shared_ptr<BellState>& state = bell.state();
  std::unique_lock lock(state->mutex);
  if (state->rung) {
    state->rung = false;
    lock.unlock();
    asio::post(home, [resume = std::move(resume)]() mutable { resume(error_code()); });
    return;
  }
  state->sleeper = std::move(resume);
  state->home = std::move(home);
  if (slot.is_connected()) slot.template emplace<CancelSleep>(CancelSleep{state});
}

void arm_deadline(const Doorbell& bell, asio::steady_timer& timer) {
  timer.async_wait([state = bell.state()](const error_code& error) {
    if (error) return;
    {
      std::lock_guard lock(state->mutex);
      state->deadline_passed = true;
    }
    ring_bell(state, false);
  });
}

bool deadline_passed(const Doorbell& bell) {
  std::lock_guard lock(bell.state()->mutex);
  return bell.state()->deadline_passed;
}

Doorbell::Doorbell(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      state_(std::make_shared<BellState>()),
      bells_(asio::use_service<BellRegistry>(asio::query(executor_, asio::execution::context)).bells()) {
  bells_->add(*state_);
}

Doorbell::~Doorbell() { bells_->remove(*state_); }

void ring_bell(const std::shared_ptr<BellState>& state, bool here) noexcept {
  asio::any_io_executor home;
  Resumption sleeper;
  {
    std::lock_guard lock(state->mutex);
    if (!state->sleeper) {
      state->rung = true;
      return;
    }
    if (state->waking) return;
    if (here) {
      std::tie(sleeper, home) = state->take_sleeper();
    } else {
      state->waking = true;
      home = state->home;
    }
  }
  // Outside the bell's lock: a post that is refused (its executor torn down) destroys the
  // wake-up at once, and with it possibly the last other reference to the state; a sleeper
  // resumed here may ring this very bell again.
  if (!here) {
    asio::post(home, WakeUp{state});
    return;
  }
  asio::dispatch(home, [sleeper = std::move(sleeper)]() mutable { sleeper(error_code()); });
}

void Doorbell::ring() noexcept { ring_bell(state_, false); }

void Doorbell::withdraw() noexcept {
  Resumption sleeper;
  asio::any_io_executor home;
  {
    std::lock_guard lock(state_->mutex);
    std::tie(sleeper, home) = state_->take_sleeper();
    state_->rung = false;
  }
}

void Doorbell::ring_here() noexcept { ring_bell(state_, true); }

void SleeperList::link(Sleeper& sleeper, Doorbell& bell, bool at_front) noexcept {
  if (sleeper.parked) {
    return;
  }
  sleeper.parked = true;
  sleeper.bell = &bell;
  Sleeper*& end = at_front ? head_ : tail_;
  Sleeper*& other_end = at_front ? tail_ : head_;
  // Towards the list's inside: `next` from the front, `prev` from the back.
  (at_front ? sleeper.next : sleeper.prev) = end;
  (at_front ? sleeper.prev : sleeper.next) = nullptr;
  if (end != nullptr) {
    (at_front ? end->prev : end->next) = &sleeper;
  } else {
    other_end = &sleeper;
  }
  end = &sleeper;
}

void SleeperList::unpark(Sleeper& sleeper) noexcept {
  if (!sleeper.parked) {
    return;
  }
  if (sleeper.prev != nullptr) {
    sleeper.prev->next = sleeper.next;
  } else {
    head_ = sleeper.next;
  }
  if (sleeper.next != nullptr) {
    sleeper.next->prev = sleeper.prev;
  } else {
    tail_ = sleeper.prev;
  }
  sleeper.parked = false;
  sleeper.prev = nullptr;
  sleeper.next = nullptr;
}

Doorbell* SleeperList::take_first() noexcept {
  Sleeper* first = head_;
  if (first == nullptr) {
    return nullptr;
  }
  Doorbell* bell = first->bell;
  unpark(*first);
  return bell;
}

bool SleeperList::wake_first() noexcept {
  Doorbell* bell = take_first();
  if (bell == nullptr) {
    return false;
  }
  bell->ring();
  return true;
}

void SleeperList::wake_all() noexcept {
  while (wake_first()) {
  }
}

Task<bool> sleep_on(Doorbell& bell) {
  // A coroutine cancelled before it got here does not start a receive that would throw.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return false;
  }
  auto [error] = co_await async_sleep(bell, asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

Task<void> sleep_through_cancellation(Doorbell& bell) {
  // An empty slot: the coroutine's cancellation does not reach the receive.
  auto [error] = co_await async_sleep(
      bell, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  static_cast<void>(error);
}

Task<SleepEnd> sleep_on_until(Doorbell& bell, std::chrono::steady_clock::time_point deadline) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return SleepEnd::cancelled;
  }
  // The deadline rings the bell too, so the sleep is one operation and nothing races inside this
  // frame. The timer's handler holds the bell's state, not the bell.
  asio::steady_timer timer(bell.executor(), deadline);
  arm_deadline(bell, timer);
  auto [error] = co_await async_sleep(bell, asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return SleepEnd::cancelled;
  }
  // A ring and the deadline may both have come; the caller looks at its state after either.
  co_return deadline_passed(bell) ? SleepEnd::timed_out : SleepEnd::rung;
}

}  // namespace agent_async::detail
