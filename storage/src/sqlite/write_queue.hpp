#pragma once

// The SQLite backend's write path, with group commit. Every writing operation becomes one entry
// of a queue (a list under a mutex) that is committed in batches: whoever commits takes the
// store's one connection, opens one transaction, runs each write of the batch inside a savepoint
// of its own (a write's statements stand or fall together, and a failed write leaves the others'
// changes in place; a write alone in its batch needs no savepoint, its transaction is its own),
// and commits once. Each writer is answered with its own result once its batch has committed, or
// with the commit's failure.
//
// Who commits depends on the load, and nobody but the writer thread ever waits for a lock.
// `submit` appends the entry and, when no flush is pending on the submitting coroutine's
// executor, posts one there (from that executor's own thread a post costs no system call). The
// flush runs after the handlers queued before it, so it sees every write queued in the same turn
// of the event loop. When it finds a few writes (`kInlineWrites` or fewer: one run waiting on
// its journal, or a handful of runs whose nodes ended in the same turn) and the writer thread
// idle, it takes the connection only if that is free at once (`Pool::try_acquire`) and begins
// the transaction without waiting for the database's write lock
// (`Connection::begin_without_waiting`): when no other connection holds the lock it commits the
// writes in place and resumes the submitters there (dispatch), and no thread sleeps or wakes
// for the write. A commit in write-ahead-log mode with synchronous NORMAL writes the log without
// syncing it, so it holds the loop for the commit's own work only. When another connection, of
// this or another process (an administrator command, a backup tool), holds the lock, the
// transaction fails to begin before any write has run; the writes go back to the front of the
// queue, ahead of every write queued since (only the holder of the connection takes writes), and
// the writer thread commits them in their order, waiting for the lock under the connection's
// busy time-out; until it has emptied the queue every flush hands its writes to it. When more
// writes gathered, or the writer thread is at work, or the connection is busy (a read on the
// blocking pool holds it), the flush hands the queue to the writer thread too, which waits for
// the connection there and commits everything that has gathered meanwhile in one transaction;
// its answers are posted to the writers' executors. Under load that keeps the commits beside
// the event loop rather than inside it, and batches grow while a commit runs. A bulk write
// (`submit_bulk`: a batch of a prune, which may take tens of milliseconds) goes to the writer
// thread at once, and so do the writes queued after it. An I/O thread never waits for the
// connection, for a lock or for another process.
//
// Measured on the remote-worker benchmark (a chain of nodes per run, each node one write): the
// writer-thread path costs about three more context switches and three futex calls per write
// than the in-place one; at 64 runs, committing every batch on the loop's own thread lowered the
// throughput by about a seventh (6.6k against 7.7k nodes per second), while at 8 runs committing
// up to 8 writes in place raised it by about a tenth over committing only lone writes there.
// Beginning without waiting costs two settings of the busy handler per commit in place.
//
// Checkpoints stay off the submitters' threads: the queue's connection does not checkpoint by
// itself (`Connection::defer_checkpoints`); when a commit leaves `kCheckpointPages` or more in
// the log, the writer thread checkpoints (copies the log back and syncs the file), after which
// the log is written from its start again, so it stays near that length. Closing the queue
// commits and answers everything still queued.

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
  // The most writes a flush commits on its own thread; more go to the writer thread.
  static constexpr std::size_t kInlineWrites = 8;
  // The log length past which the writer thread checkpoints: four times SQLite's own automatic
  // limit, a log of about 16 MiB. A checkpoint's cost has a large part that does not grow with
  // the log (syncing both files, pages written again and again between two checkpoints are
  // copied once): on the remote-worker benchmark (a journalled chain of nodes, each node one
  // commit of eight log pages) the writer thread spent about 28 µs per node on checkpoints at
  // 1000 pages, 16 at 4000 and 12 at 8000; a bare loop of the same commits on a database of
  // 400 000 such rows, 27 µs at 1000 and 21 at 4000. The connection is held for the whole
  // checkpoint, so a longer log means rarer but longer pauses of the writes.
  static constexpr int kCheckpointPages = 4000;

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

  // A queue writing through `pool`, whose connections must be used only through the pool; it
  // takes over the checkpoints of the connections it commits on. Starts the writer thread;
  // throws std::system_error when it cannot be started.
  explicit WriteQueue(std::shared_ptr<sql::Pool<Connection>> pool);
  // Commits what is still queued, answers its writers and joins the writer thread.
  ~WriteQueue();

  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `body` and completes, on the awaiting coroutine's executor, once the batch holding
  // the write has committed or failed. `body` runs at most once before this completes, on the
  // executor of one of the writers of its batch or on the writer thread; it may refer to the
  // awaiting coroutine's locals. Never waits for the connection. Cancellation of the awaiting
  // coroutine is ignored: the write is answered in any case. The awaiting coroutine's executor
  // counts as busy meanwhile, so its io_context's `run` does not return while a write is
  // pending. Thread-safe; any number of writers may wait at once.
  [[nodiscard]] agent_async::Task<Outcome> submit(Body body);

  // As `submit`, for a write of many rows (one batch of a prune): the writer thread always
  // commits it, never the submitter's thread, which would be held for as long as the rows take.
  // Writes queued after it are committed after it, also by the writer thread.
  [[nodiscard]] agent_async::Task<Outcome> submit_bulk(Body body);

 private:
  struct Pending;
  struct State;
  struct Initiate;
  struct Flush;

  // The writer thread: runs the batches handed to it and the checkpoints, and sleeps while there
  // are none, until the queue closes and is empty.
  static void write_batches(const std::shared_ptr<State>& state);

  // Shared with the writer thread, which keeps it alive for as long as it runs.
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace agent_storage::sqlite
