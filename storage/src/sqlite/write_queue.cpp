#include "sqlite/write_queue.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_async/one_shot.hpp"

namespace agent_storage::sqlite {

namespace {

// Every write of a batch runs inside this savepoint, released or rolled back before the next.
// The statements are prepared once per connection and reused.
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
  agent_async::OneShot<> done;
};

std::shared_ptr<WriteQueue> WriteQueue::create(std::shared_ptr<sql::Pool<Connection>> pool) {
  return std::shared_ptr<WriteQueue>(new WriteQueue(std::move(pool)));
}

agent_async::Task<WriteQueue::Outcome> WriteQueue::submit(agent_async::BlockingPool& blocking, Body body) {
  auto pending = std::make_shared<Pending>();
  pending->body = std::move(body);
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(pending);
    start = !std::exchange(draining_, true);
  }
  if (start) {
    blocking.post([self = shared_from_this()] { self->drain(); });
  }
  co_await pending->done.wait();
  co_return pending->outcome;
}

void WriteQueue::drain() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
    }
    // The connection has gone back to the pool before the writers are answered, so the next
    // batch or a reader can start while they resume.
    for (const auto& pending : run_batch()) {
      pending->body = nullptr;
      pending->done.fire();
    }
  }
}

namespace {

// Commits the writes of `batch` in one transaction on `connection`, each in its own savepoint.
// Sets the failure of every write whose changes did not reach the database.
template <typename Batch>
void commit_together(Connection& connection, const Batch& batch) {
  const auto fail_all = [&](std::size_t from, const DriverError& error) {
    for (std::size_t i = from; i < batch.size(); ++i) {
      batch[i]->outcome.failure = error;
    }
  };
  if (auto begun = connection.execute("BEGIN IMMEDIATE", {}); !begun) {
    fail_all(0, begun.error());
    return;
  }
  // The writes whose changes the open transaction holds.
  std::vector<std::size_t> kept;
  const auto lose_kept = [&](const DriverError& error) {
    for (const std::size_t i : kept) {
      batch[i]->outcome.failure = error;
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
    if (auto begun = connection.execute("BEGIN IMMEDIATE", {}); !begun) {
      fail_all(next, begun.error());
      return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& pending = *batch[i];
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

std::vector<std::shared_ptr<WriteQueue::Pending>> WriteQueue::run_batch() {
  // The wait for the connection comes first: writers that arrive meanwhile join this batch.
  auto lease = pool_->acquire();
  std::vector<std::shared_ptr<Pending>> batch;
  {
    std::lock_guard lock(mutex_);
    const std::size_t count = std::min(queue_.size(), kMaxBatch);
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + count));
    queue_.erase(queue_.begin(), queue_.begin() + count);
  }
  for (const auto& pending : batch) {
    pending->outcome.batch_size = batch.size();
  }
  if (!lease) {
    for (const auto& pending : batch) {
      pending->outcome.failure = lease.error();
    }
    return batch;
  }
  commit_together(**lease, batch);
  return batch;
}

}  // namespace agent_storage::sqlite
