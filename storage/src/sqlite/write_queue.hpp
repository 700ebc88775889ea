#pragma once

// The SQLite backend's write path, with group commit. Every writing operation becomes one entry
// of a queue that a single drainer, running on the blocking pool, empties in batches: the
// drainer takes the store's one connection, opens one transaction, runs each write of the batch
// inside a savepoint of its own (a write's statements stand or fall together, and a failed
// write leaves the others' changes in place), and commits once. Writers that arrive while a
// batch runs, or while the drainer waits for the connection, gather for the next batch; so
// under load many writes share one commit instead of queueing one commit each. Each writer is
// answered with its own result once its batch has committed, or with the commit's failure.
// The queue holds one entry per awaiting writer and is drained at most `kMaxBatch` at a time.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "sql/pool.hpp"
#include "sqlite/connection.hpp"

namespace agent_storage::sqlite {

class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  // The most writes that share one transaction.
  static constexpr std::size_t kMaxBatch = 256;

  // One write: runs its statements on the connection, inside the batch's open transaction, and
  // says whether it succeeded (true keeps its changes; false rolls them back to its savepoint).
  // It must neither throw nor begin, commit or roll back a transaction itself.
  using Body = std::function<bool(Connection&)>;

  // What became of one write beyond the result its body recorded.
  struct Outcome {
    // Set when the write's changes did not reach the database even if its body succeeded: the
    // connection could not be had, the transaction could not be opened, SQLite abandoned the
    // transaction after another write's failure, or the commit failed. When set, the body may
    // not have run at all.
    std::optional<DriverError> failure;
    // The number of writes that shared the write's transaction (1 when it was alone).
    std::size_t batch_size = 0;
  };

  // A queue writing through `pool`, whose connections must be used only through the pool.
  [[nodiscard]] static std::shared_ptr<WriteQueue> create(std::shared_ptr<sql::Pool<Connection>> pool);

  // Queues `body`, starts the drainer on `blocking` when none is running, and completes once
  // the batch holding the write has committed or failed. `body` runs at most once, on a thread
  // of `blocking`, before this completes; it may refer to the awaiting coroutine's locals.
  // Thread-safe; any number of writers may wait at once.
  [[nodiscard]] agent_async::Task<Outcome> submit(agent_async::BlockingPool& blocking, Body body);

 private:
  struct Pending;

  explicit WriteQueue(std::shared_ptr<sql::Pool<Connection>> pool) : pool_(std::move(pool)) {}

  // Runs batches until the queue is empty, on a thread of the blocking pool.
  void drain();
  // Takes the connection, then every queued write up to `kMaxBatch`, and commits them together.
  std::vector<std::shared_ptr<Pending>> run_batch();

  const std::shared_ptr<sql::Pool<Connection>> pool_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Pending>> queue_;
  bool draining_ = false;
};

}  // namespace agent_storage::sqlite
