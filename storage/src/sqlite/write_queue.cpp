#include "sqlite/write_queue.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_storage::sqlite {

namespace asio = boost::asio;

namespace {

// Every write of a shared batch runs inside this savepoint, released or rolled back before the
// next. The statements are prepared once per connection and reused.
constexpr std::string_view kSavepoint = "SAVEPOINT quelmo_write";
constexpr std::string_view kRelease = "RELEASE quelmo_write";
constexpr std::string_view kRollbackTo = "ROLLBACK TO quelmo_write";

DriverError abandoned_error() {
  return DriverError{DriverError::Kind::database, "sqlite", 0, {}, {},
                     "the shared transaction was rolled back after a failed write"};
}

}  // namespace

struct WriteQueue::Pending {
  Body body;
  Outcome outcome;
  // Posts the outcome to the submitting coroutine's executor, which it keeps busy until then.
  std::move_only_function<void(Outcome)> answer;
};

struct WriteQueue::State {
  explicit State(std::shared_ptr<sql::Pool<Connection>> connections) : pool(std::move(connections)) {}

  // Queues `pending` (none to close the queue) and wakes the writer when it sleeps. The wake-up
  // comes after the lock is released, so the woken writer does not find it still held.
  void push(std::optional<Pending> pending) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (pending) {
        queue.push_back(std::move(*pending));
      } else {
        closing = true;
      }
      wake = std::exchange(sleeping, false);
    }
    if (wake) {
      awake.store(1, std::memory_order_release);
      ::syscall(SYS_futex, awake_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  // Sleeps until a submitter wakes the writer, once it has marked itself `sleeping` (and
  // cleared `awake`) under the lock. Returns at once when the wake-up came first.
  void sleep() {
    while (awake.load(std::memory_order_acquire) == 0) {
      ::syscall(SYS_futex, awake_word(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

  std::uint32_t* awake_word() { return reinterpret_cast<std::uint32_t*>(&awake); }

  const std::shared_ptr<sql::Pool<Connection>> pool;
  std::mutex mutex;
  std::deque<Pending> queue;
  // The writer sleeps, or is about to (a submitter that finds it so wakes it).
  bool sleeping = false;
  // No write comes any more; the writer ends once the queue is empty.
  bool closing = false;
  // The writer's sleep: a bare futex word rather than a condition variable, whose wait takes
  // the mutex back marked as contended and so costs the writer one more system call per batch.
  std::atomic<std::uint32_t> awake{0};
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
};

// Starts one write: queues it with the completion of the awaiting coroutine.
struct WriteQueue::Initiate {
  State* state;

  template <typename Handler>
  void operator()(Handler handler, Body body) const {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    Pending pending{std::move(body), Outcome{},
                    [handler = std::move(handler), home = std::move(home)](Outcome outcome) mutable {
                      asio::post(home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::move(outcome));
                      });
                    }};
    state->push(std::move(pending));
  }
};

WriteQueue::WriteQueue(std::shared_ptr<sql::Pool<Connection>> pool)
    : state_(std::make_shared<State>(std::move(pool))), writer_([state = state_] { write_batches(state); }) {}

WriteQueue::~WriteQueue() {
  state_->push(std::nullopt);
  // The last holder of the store may be a coroutine frame that the writer's answer destroyed on
  // the writer thread; the writer then ends by itself, holding the state it still reads.
  if (writer_.get_id() == std::this_thread::get_id()) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

agent_async::Task<WriteQueue::Outcome> WriteQueue::submit(Body body) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(Initiate{state_.get()},
                                                                            asio::use_awaitable, std::move(body));
}

namespace {

// Commits the one write of a batch in a transaction of its own: a failed body rolls the
// transaction back, no savepoint needed.
void commit_alone(Connection& connection, WriteQueue::Body& body, WriteQueue::Outcome& outcome) {
  if (auto begun = connection.execute(Connection::kBeginStatement, {}); !begun) {
    outcome.failure = begun.error();
    return;
  }
  const bool succeeded = body(connection);
  if (!connection.in_transaction()) {
    // SQLite ended the transaction by itself: nothing of the write remains.
    outcome.failure = abandoned_error();
    return;
  }
  if (!succeeded) {
    (void)connection.execute("ROLLBACK", {});
    return;
  }
  if (auto committed = connection.execute("COMMIT", {}); !committed) {
    if (connection.in_transaction()) {
      (void)connection.execute("ROLLBACK", {});
    }
    outcome.failure = committed.error();
  }
}

// Commits the writes of `batch` in one transaction on `connection`, each in its own savepoint.
// Sets the failure of every write whose changes did not reach the database.
template <typename Batch>
void commit_together(Connection& connection, Batch& batch) {
  const auto fail_all = [&](std::size_t from, const DriverError& error) {
    for (std::size_t i = from; i < batch.size(); ++i) {
      batch[i].outcome.failure = error;
    }
  };
  if (auto begun = connection.execute(Connection::kBeginStatement, {}); !begun) {
    fail_all(0, begun.error());
    return;
  }
  // The writes whose changes the open transaction holds.
  std::vector<std::size_t> kept;
  const auto lose_kept = [&](const DriverError& error) {
    for (const std::size_t i : kept) {
      batch[i].outcome.failure = error;
    }
    kept.clear();
  };
  // After SQLite has ended the transaction by itself (an I/O error, a full disk), or when a
  // savepoint cannot be closed, the writes made so far are lost; the rest of the batch goes on
  // in a new transaction. False when that cannot be opened (the rest has failed then).
  const auto start_again = [&](std::size_t next) {
    lose_kept(abandoned_error());
    if (connection.in_transaction()) {
      (void)connection.execute("ROLLBACK", {});
    }
    if (auto begun = connection.execute(Connection::kBeginStatement, {}); !begun) {
      fail_all(next, begun.error());
      return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& pending = batch[i];
    if (auto saved = connection.execute(kSavepoint, {}); !saved) {
      pending.outcome.failure = saved.error();
      if (!connection.in_transaction() && !start_again(i + 1)) {
        return;
      }
      continue;
    }
    const bool succeeded = pending.body(connection);
    const bool settled = succeeded ? connection.execute(kRelease, {}).has_value()
                                   : connection.execute(kRollbackTo, {}).has_value() &&
                                         connection.execute(kRelease, {}).has_value();
    if (settled && connection.in_transaction()) {
      if (succeeded) {
        kept.push_back(i);
      }
      continue;
    }
    pending.outcome.failure = abandoned_error();
    if (!start_again(i + 1)) {
      return;
    }
  }
  if (auto committed = connection.execute("COMMIT", {}); !committed) {
    if (connection.in_transaction()) {
      (void)connection.execute("ROLLBACK", {});
    }
    lose_kept(committed.error());
  }
}

}  // namespace

void WriteQueue::write_batches(const std::shared_ptr<State>& state) {
  std::vector<Pending> batch;
  for (;;) {
    bool idle = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        if (state->closing) {
          return;
        }
        idle = true;
        state->sleeping = true;
        state->awake.store(0, std::memory_order_relaxed);
      }
    }
    if (idle) {
      state->sleep();
      continue;
    }
    {
      // The wait for the connection comes first: writers that arrive meanwhile join this batch.
      auto lease = state->pool->acquire();
      {
        std::lock_guard lock(state->mutex);
        const std::size_t count = std::min(state->queue.size(), kMaxBatch);
        batch.assign(std::make_move_iterator(state->queue.begin()),
                     std::make_move_iterator(state->queue.begin() + static_cast<std::ptrdiff_t>(count)));
        state->queue.erase(state->queue.begin(), state->queue.begin() + static_cast<std::ptrdiff_t>(count));
      }
      for (auto& pending : batch) {
        pending.outcome.batch_size = batch.size();
      }
      if (!lease) {
        for (auto& pending : batch) {
          pending.outcome.failure = lease.error();
        }
      } else if (batch.size() == 1) {
        commit_alone(**lease, batch.front().body, batch.front().outcome);
      } else {
        commit_together(**lease, batch);
      }
      // The connection goes back to the pool before the writers are answered, so the next
      // batch or a reader can start while they resume.
    }
    for (auto& pending : batch) {
      pending.body = nullptr;
      pending.answer(std::move(pending.outcome));
    }
    // Each answer has been posted; dropping them releases the executors they kept busy.
    batch.clear();
  }
}

}  // namespace agent_storage::sqlite
