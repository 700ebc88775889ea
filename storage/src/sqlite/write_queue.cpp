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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sqlite3.h>

#include "agent_log/dispatch.hpp"

namespace agent_storage::sqlite {

namespace asio = boost::asio;

constexpr std::string_view kWriteQueueLogTarget = "agent_storage::sqlite";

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
  // Hands the outcome to the submitting coroutine, at once when this runs on its executor's
  // thread and posted to it otherwise; keeps that executor busy until then.
  std::move_only_function<void(Outcome)> answer;
};

struct WriteQueue::State {
  explicit State(std::shared_ptr<sql::Pool<Connection>> connections) : pool(std::move(connections)) {}

  // Wakes the writer when it sleeps. Called under the lock; the futex call itself comes after
  // the caller has released it (`wake_if`), so the woken writer does not find it still held.
  [[nodiscard]] bool take_sleeper() { return std::exchange(sleeping, false); }

  void wake_if(bool wake) {
    if (wake) {
      awake.store(1, std::memory_order_release);
      ::syscall(SYS_futex, awake_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  // Sleeps until the writer is woken, once it has marked itself `sleeping` (and cleared
  // `awake`) under the lock. Returns at once when the wake-up came first.
  void sleep() {
    while (awake.load(std::memory_order_acquire) == 0) {
      ::syscall(SYS_futex, awake_word(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

  std::uint32_t* awake_word() { return reinterpret_cast<std::uint32_t*>(&awake); }

  // Hands the queue to the writer thread and counts it at work from now on, so that every flush
  // leaves its writes to it until it finds the queue empty. Called under the lock; says whether
  // the writer is to be woken (`wake_if`).
  [[nodiscard]] bool hand_to_writer() {
    handed = true;
    writer_busy = true;
    return take_sleeper();
  }

  // Moves the next batch, at most kMaxBatch writes from the front of the queue, into `batch`.
  // Called under the lock.
  void take_batch(std::vector<Pending>& batch) {
    const std::size_t count = std::min(queue.size(), kMaxBatch);
    batch.assign(std::make_move_iterator(queue.begin()),
                 std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(count)));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
  }

  const std::shared_ptr<sql::Pool<Connection>> pool;
  std::mutex mutex;
  std::deque<Pending> queue;
  // The executors a flush is posted to that has not yet run: the writes queued meanwhile go
  // with the first of them to run, and the writer thread leaves them to it. Each submitter's
  // executor has its own, so an executor that stops running holds up no other's writes.
  std::vector<asio::any_io_executor> flushing;

  // A flush handed the queue to the writer thread, which takes every write queued until it
  // finds the queue empty, whatever other flushes are pending.
  bool handed = false;
  // The log has grown past kCheckpointPages: the writer thread checkpoints.
  bool checkpoint_due = false;
  // The writer thread commits or checkpoints, or is about to.
  bool writer_busy = false;
  // The writer sleeps, or is about to (whoever finds it so wakes it).
  bool sleeping = false;
  // No write comes any more; the writer ends once the queue is empty.
  bool closing = false;
  // The writer's sleep: a bare futex word rather than a condition variable, whose wait takes
  // the mutex back marked as contended and so costs the writer one more system call per batch.
  std::atomic<std::uint32_t> awake{0};
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
};

// The flush a submitter posts to its own executor: commits a few writes there and then, or
// hands the queue to the writer thread (more writes gathered, the writer thread is at work, the
// connection is busy, or another connection holds the database's write lock).
struct WriteQueue::Flush {
  Flush(std::shared_ptr<State> shared, asio::any_io_executor home)
      : state(std::move(shared)), executor(std::move(home)) {}
  Flush(Flush&&) noexcept = default;
  Flush& operator=(Flush&&) = delete;
  // A flush dropped unrun (its executor shut down first) hands the queue to the writer thread:
  // the writes it would have taken would otherwise wait for the queue to close.
  ~Flush() {
    if (state) {
      hand_over(*state, executor);
    }
  }

  // Runs once; leaves `state` empty.
  void operator()();

  // Takes `executor` off the executors with a pending flush; wakes the writer thread for what
  // is queued. Called without the lock.
  static void hand_over(State& state, const asio::any_io_executor& executor);
  // Takes `executor` off the executors with a pending flush. Called under the lock.
  static void forget(State& state, const asio::any_io_executor& executor);

  std::shared_ptr<State> state;
  asio::any_io_executor executor;
};

// Starts one write: queues it with the completion of the awaiting coroutine, and posts a flush
// to that coroutine's executor when none is pending.
struct WriteQueue::Initiate {
  const std::shared_ptr<State>* state;

  template <typename Handler>
  void operator()(Handler handler, Body body, bool bulk) const {
    // Once the write is queued it may be committed and its coroutine resumed on another thread,
    // which frees this initiation with the coroutine's wait: nothing of `this` is read after that.
    const std::shared_ptr<State> shared = *state;
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto home = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    Pending pending{std::move(body), Outcome{},
                    [handler = std::move(handler), home = std::move(home)](Outcome outcome) mutable {
                      asio::dispatch(home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::move(outcome));
                      });
                    }};
    bool post_flush = false;
    bool wake = false;
    {
      std::lock_guard lock(shared->mutex);
      shared->queue.push_back(std::move(pending));
      if (bulk) {
        wake = shared->hand_to_writer();
      } else {
        auto& flushing = shared->flushing;
        post_flush = std::find(flushing.begin(), flushing.end(), executor) == flushing.end();
        if (post_flush) {
          flushing.push_back(executor);
        }
      }
    }
    shared->wake_if(wake);
    if (post_flush) {
      asio::post(executor, Flush(shared, executor));
    }
  }
};

WriteQueue::WriteQueue(std::shared_ptr<sql::Pool<Connection>> pool)
    : state_(std::make_shared<State>(std::move(pool))), writer_([state = state_] { write_batches(state); }) {}

WriteQueue::~WriteQueue() {
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    wake = state_->take_sleeper();
  }
  state_->wake_if(wake);
  // The last holder of the store may be a coroutine frame that the writer's answer destroyed on
  // the writer thread; the writer then ends by itself, holding the state it still reads.
  if (writer_.get_id() == std::this_thread::get_id()) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

agent_async::Task<WriteQueue::Outcome> WriteQueue::submit(Body body) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(Initiate{&state_}, asio::use_awaitable,
                                                                            std::move(body), false);
}

agent_async::Task<WriteQueue::Outcome> WriteQueue::submit_bulk(Body body) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(Initiate{&state_}, asio::use_awaitable,
                                                                            std::move(body), true);
}

namespace {

// How the transactions of a batch begin.
enum class LockWait {
  // Under the connection's busy time-out: the writer thread waits for another connection's
  // write lock.
  wait,
  // Without waiting: a flush on a submitter's thread leaves the batch to the writer thread
  // while another connection holds the write lock.
  none,
};

std::expected<void, DriverError> begin(Connection& connection, LockWait wait) {
  if (wait == LockWait::none) {
    return connection.begin_without_waiting();
  }
  if (auto begun = connection.execute(Connection::kBeginStatement, {}); !begun) {
    return std::unexpected(std::move(begun).error());
  }
  return {};
}

// True when `begun` failed only because another connection holds the write lock and the batch
// does not wait for it: nothing has run, and the writes are handed over rather than failed.
bool lock_taken(const std::expected<void, DriverError>& begun, LockWait wait) {
  return !begun && wait == LockWait::none && (begun.error().code & 0xff) == SQLITE_BUSY;
}

// Commits the one write of a batch in a transaction of its own: a failed body rolls the
// transaction back, no savepoint needed. False when the transaction did not begin for a lock
// that is not waited for: the body has not run and the write is to be handed over.
bool commit_alone(Connection& connection, WriteQueue::Body& body, WriteQueue::Outcome& outcome, LockWait wait) {
  if (auto begun = begin(connection, wait); !begun) {
    if (lock_taken(begun, wait)) {
      return false;
    }
    outcome.failure = begun.error();
    return true;
  }
  const bool succeeded = body(connection);
  if (!connection.in_transaction()) {
    // SQLite ended the transaction by itself: nothing of the write remains.
    outcome.failure = abandoned_error();
    return true;
  }
  if (!succeeded) {
    (void)connection.execute("ROLLBACK", {});
    return true;
  }
  if (auto committed = connection.execute("COMMIT", {}); !committed) {
    if (connection.in_transaction()) {
      (void)connection.execute("ROLLBACK", {});
    }
    outcome.failure = committed.error();
  }
  return true;
}

// Commits the writes of `batch` in one transaction on `connection`, each in its own savepoint.
// Sets the failure of every write whose changes did not reach the database. Returns how many
// writes from the front of the batch have run (or failed without running); the others, when a
// transaction did not begin for a lock that is not waited for, have not run and are to be
// handed over.
template <typename Batch>
std::size_t commit_together(Connection& connection, Batch& batch, LockWait wait) {
  const auto fail_all = [&](std::size_t from, const DriverError& error) {
    for (std::size_t i = from; i < batch.size(); ++i) {
      batch[i].outcome.failure = error;
    }
  };
  // The writes whose changes the open transaction holds.
  std::vector<std::size_t> kept;
  const auto lose_kept = [&](const DriverError& error) {
    for (const std::size_t i : kept) {
      batch[i].outcome.failure = error;
    }
    kept.clear();
  };
  // Where the writes that have not run begin, once a transaction did not begin for the lock.
  std::size_t settled = batch.size();
  // Opens the transaction of the writes from `next` on. False when it cannot be opened: those
  // writes have failed then, or are to be handed over.
  const auto open = [&](std::size_t next) {
    auto begun = begin(connection, wait);
    if (begun) {
      return true;
    }
    if (lock_taken(begun, wait)) {
      settled = next;
    } else {
      fail_all(next, begun.error());
    }
    return false;
  };
  // After SQLite has ended the transaction by itself (an I/O error, a full disk), or when a
  // savepoint cannot be closed, the writes made so far are lost; the rest of the batch goes on
  // in a new transaction.
  const auto start_again = [&](std::size_t next) {
    lose_kept(abandoned_error());
    if (connection.in_transaction()) {
      (void)connection.execute("ROLLBACK", {});
    }
    return open(next);
  };
  if (!open(0)) {
    return settled;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& pending = batch[i];
    if (auto saved = connection.execute(kSavepoint, {}); !saved) {
      pending.outcome.failure = saved.error();
      if (!connection.in_transaction() && !start_again(i + 1)) {
        return settled;
      }
      continue;
    }
    const bool succeeded = pending.body(connection);
    const bool closed = succeeded ? connection.execute(kRelease, {}).has_value()
                                  : connection.execute(kRollbackTo, {}).has_value() &&
                                        connection.execute(kRelease, {}).has_value();
    if (closed && connection.in_transaction()) {
      if (succeeded) {
        kept.push_back(i);
      }
      continue;
    }
    pending.outcome.failure = abandoned_error();
    if (!start_again(i + 1)) {
      return settled;
    }
  }
  if (auto committed = connection.execute("COMMIT", {}); !committed) {
    if (connection.in_transaction()) {
      (void)connection.execute("ROLLBACK", {});
    }
    lose_kept(committed.error());
  }
  return settled;
}

// What a commit of a batch left to do.
struct Committed {
  // The writes from the front of the batch that have run (or failed); the rest have not run.
  std::size_t settled = 0;
  // The log has grown past kCheckpointPages.
  bool checkpoint_due = false;
};

// Commits `batch` on `connection`, its transactions beginning as `wait` says.
template <typename Batch>
Committed commit_batch(Connection& connection, Batch& batch, LockWait wait) {
  connection.defer_checkpoints();
  for (auto& pending : batch) {
    pending.outcome.batch_size = batch.size();
  }
  Committed committed;
  if (batch.size() == 1) {
    committed.settled = commit_alone(connection, batch.front().body, batch.front().outcome, wait) ? 1 : 0;
  } else {
    committed.settled = commit_together(connection, batch, wait);
  }
  committed.checkpoint_due = connection.wal_pages() >= WriteQueue::kCheckpointPages;
  return committed;
}

// Answers every writer of `batch` and empties it, which releases the executors they kept busy.
template <typename Batch>
void answer_all(Batch& batch) {
  for (auto& pending : batch) {
    pending.body = nullptr;
    pending.answer(std::move(pending.outcome));
  }
  batch.clear();
}

void checkpoint(Connection& connection) {
  auto done = connection.checkpoint();
  // Busy: another connection of the file is checkpointing; the next commit past the limit
  // asks again.
  if (!done && (done.error().code & 0xff) != SQLITE_BUSY) {
    agent_log::warn(kWriteQueueLogTarget, "sqlite checkpoint failed", {{"error", done.error().message}});
  }
}

}  // namespace

void WriteQueue::Flush::forget(State& state, const asio::any_io_executor& executor) {
  const auto found = std::find(state.flushing.begin(), state.flushing.end(), executor);
  if (found != state.flushing.end()) {
    state.flushing.erase(found);
  }
}

void WriteQueue::Flush::hand_over(State& state, const asio::any_io_executor& executor) {
  bool wake = false;
  {
    std::lock_guard lock(state.mutex);
    forget(state, executor);
    state.handed = true;
    wake = state.take_sleeper();
  }
  state.wake_if(wake);
}

void WriteQueue::Flush::operator()() {
  const std::shared_ptr<State> shared = std::move(state);
  State& queue = *shared;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.queue.empty()) {
      // The writer thread took the queue while this flush waited to run.
      forget(queue, executor);
      return;
    }
  }
  // Under load (the writer thread is at work, or several writes gathered) the writer thread
  // commits while this thread goes on with its own work; a busy connection is left to it too.
  std::optional<sql::Pool<Connection>::Lease> lease;
  std::vector<Pending> batch;
  bool here = false;
  bool more = false;
  {
    std::unique_lock lock(queue.mutex);
    if (!queue.writer_busy && queue.queue.size() <= kInlineWrites) {
      lock.unlock();
      if (auto free = queue.pool->try_acquire()) {
        lease.emplace(std::move(*free));
      }
      lock.lock();
    }
    // A write handed to the writer thread meanwhile (a bulk write) keeps the queue there.
    here = lease && !queue.writer_busy;
    if (here) {
      queue.take_batch(batch);
      more = !queue.queue.empty();
      if (!more) {
        forget(queue, executor);
      }
    }
  }
  if (!here) {
    lease.reset();
    hand_over(queue, executor);
    return;
  }
  if (more) {
    asio::post(executor, Flush(shared, executor));
  }
  Committed committed;
  if (!batch.empty()) {
    committed = commit_batch(**lease, batch, LockWait::none);
  }
  bool wake = false;
  const bool unsettled = committed.settled < batch.size();
  if (committed.checkpoint_due || unsettled) {
    std::lock_guard lock(queue.mutex);
    if (committed.checkpoint_due) {
      queue.checkpoint_due = true;
    }
    if (unsettled) {
      // Another connection holds the write lock. The writes that have not run go back to the
      // front of the queue, ahead of every write queued since (only the holder of the
      // connection takes writes, and that is still this flush), and the writer thread, which
      // waits for the lock, commits them in their order; until it has emptied the queue, every
      // flush leaves its writes to it.
      const auto first = batch.begin() + static_cast<std::ptrdiff_t>(committed.settled);
      queue.queue.insert(queue.queue.begin(), std::make_move_iterator(first), std::make_move_iterator(batch.end()));
      batch.erase(first, batch.end());
      wake = queue.hand_to_writer();
    } else {
      wake = queue.take_sleeper();
    }
  }
  // The connection goes back before the writers resume, so the writes they queue next find it.
  lease.reset();
  queue.wake_if(wake);
  answer_all(batch);
}

void WriteQueue::write_batches(const std::shared_ptr<State>& state) {
  std::vector<Pending> batch;
  for (;;) {
    bool writes = false;
    bool checkpoint_due = false;
    {
      std::lock_guard lock(state->mutex);
      // Writes a pending flush will take are left to it, unless a flush handed them over or the
      // queue is closing (the flush's executor may never run it again).
      if (state->queue.empty()) {
        state->handed = false;
      }
      writes = !state->queue.empty() && (state->handed || state->flushing.empty() || state->closing);
      checkpoint_due = state->checkpoint_due;
      state->writer_busy = writes || checkpoint_due;
      if (!writes && !checkpoint_due) {
        if (state->closing && state->queue.empty()) {
          return;
        }
        state->sleeping = true;
        state->awake.store(0, std::memory_order_relaxed);
      }
    }
    if (!writes && !checkpoint_due) {
      state->sleep();
      continue;
    }
    if (checkpoint_due) {
      // Before the next batch, which would otherwise grow the log further: under a steady load
      // there is always one.
      if (auto lease = state->pool->acquire()) {
        checkpoint(**lease);
      }
      std::lock_guard lock(state->mutex);
      state->checkpoint_due = false;
      continue;
    }
    {
      // The wait for the connection comes first: writers that arrive meanwhile join this batch.
      auto lease = state->pool->acquire();
      {
        std::lock_guard lock(state->mutex);
        state->take_batch(batch);
      }
      if (!lease) {
        for (auto& pending : batch) {
          pending.outcome.batch_size = batch.size();
          pending.outcome.failure = lease.error();
        }
      } else if (commit_batch(**lease, batch, LockWait::wait).checkpoint_due) {
        std::lock_guard lock(state->mutex);
        state->checkpoint_due = true;
      }
      // The connection goes back to the pool before the writers are answered, so the next
      // batch or a reader can start while they resume.
    }
    answer_all(batch);
  }
}

}  // namespace agent_storage::sqlite
