#pragma once

// The SQLite backend's write path, with group commit. Every writing operation becomes one entry
// of a queue (a list under a mutex) that the queue's own writer thread empties in
// batches: the writer takes the store's one connection, opens one transaction, runs each write
// of the batch inside a savepoint of its own (a write's statements stand or fall together, and a
// failed write leaves the others' changes in place; a write alone in its batch needs no
// savepoint, its transaction is its own), and commits once. Writers that arrive while a batch
// runs, or while the writer waits for the connection, gather for the next batch; so under load
// many writes share one commit instead of queueing one commit each. Each writer is answered with
// its own result once its batch has committed, or with the commit's failure.
//
// The path of one write: the submitting coroutine appends its entry under the queue's lock and
// wakes the writer only when it sleeps, so submitting never waits for I/O, for the connection or
// for another thread; after the commit the writer posts each entry's completion straight to the
// executor of the coroutine that submitted it, which that one post resumes. No other thread
// stands between the two.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "agent_async/task.hpp"
#include "sql/pool.hpp"
#include "sqlite/connection.hpp"

namespace agent_storage::sqlite {

class WriteQueue {
 public:
  // The most writes that share one transaction.
  static constexpr std::size_t kMaxBatch = 256;

  // One write: runs its statements on the connection, inside the batch's open transaction, and
  // says whether it succeeded (true keeps its changes; false rolls them back). It must neither
  // throw nor begin, commit or roll back a transaction itself.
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
  // Starts the writer thread; throws std::system_error when it cannot be started.
  explicit WriteQueue(std::shared_ptr<sql::Pool<Connection>> pool);
  // Commits what is still queued, answers its writers and joins the writer thread.
  ~WriteQueue();

  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `body` and completes, on the awaiting coroutine's executor, once the batch holding
  // the write has committed or failed. `body` runs at most once, on the writer thread, before
  // this completes; it may refer to the awaiting coroutine's locals. Cancellation of the awaiting
  // coroutine is ignored: the write is answered in any case. The awaiting coroutine's executor
  // counts as busy meanwhile, so its io_context's `run` does not return while a write is
  // pending. Thread-safe; any number of writers may wait at once.
  [[nodiscard]] agent_async::Task<Outcome> submit(Body body);

 private:
  struct Pending;
  struct State;
  struct Initiate;

  // The writer thread: runs batches while writes are queued and sleeps while none are, until
  // the queue closes and is empty.
  static void write_batches(const std::shared_ptr<State>& state);

  // Shared with the writer thread, which keeps it alive for as long as it runs.
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace agent_storage::sqlite
