// The group-commit write queue: writes that gather share one transaction, each in a savepoint of
// its own, and each writer hears what became of its write. Writes commit on their submitter's
// executor when the connection is free, on the writer thread when it is busy; bulk writes always
// on the writer thread; checkpoints run on the writer thread and keep the log bounded.

#include "sqlite/write_queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace agent_storage::sqlite {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Pool = sql::Pool<Connection>;

Value integer(std::int64_t value) { return Value(value); }

// One in-memory database behind a pool of one connection that is never closed, with a table of
// ids and a parent/child pair whose foreign key is checked only at commit.
std::shared_ptr<Pool> memory_pool() {
  sql::PoolSettings settings;
  // A `:memory:` database lives only as long as its connection. Without an idle timeout or a
  // maximum lifetime the pool keeps that one connection, and replacing it would lose the tables
  // and every row the tests count.
  settings.idle_timeout.reset();
  settings.max_lifetime.reset();
  settings.test_before_acquire = false;
  settings.acquire_timeout = 5s;
  return Pool::create(
      "sqlite", settings,
      []() -> std::expected<Connection, DriverError> {
        OpenOptions options;
        options.filename = ":memory:";
        options.in_memory = true;
        auto connection = Connection::open(options);
        if (!connection) {
          return connection;
        }
        // `foreign_keys` is a setting of the connection, so it is turned on here with the schema.
        // The children's key is deferred, so a child of a missing parent inserts fine as a
        // statement and fails only at `COMMIT`; tests use this to make a whole batch's commit
        // fail.
        auto schema = connection->execute_script(
            "PRAGMA foreign_keys = ON;"
            "CREATE TABLE ids (id INTEGER PRIMARY KEY);"
            "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
            "CREATE TABLE children (id INTEGER PRIMARY KEY, parent_id INTEGER "
            "REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);");
        if (!schema) {
          return std::unexpected(std::move(schema).error());
        }
        return connection;
      },
      [](Connection&) { return true; });
}

// A database file in write-ahead-log mode, as the store opens its own, behind a pool of one
// connection, with a table of ids and blobs.
std::shared_ptr<Pool> file_pool(const std::filesystem::path& file) {
  sql::PoolSettings settings;
  settings.acquire_timeout = 10s;
  return Pool::create(
      "sqlite", settings,
      [file]() -> std::expected<Connection, DriverError> {
        OpenOptions options;
        options.filename = file.string();
        auto connection = Connection::open(options);
        if (!connection) {
          return connection;
        }
        // `journal_mode = WAL` is kept in the file itself. `IF NOT EXISTS` lets a later connection
        // the pool opens on the same file run this script again without error.
        auto schema = connection->execute_script(
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
            "CREATE TABLE IF NOT EXISTS ids (id INTEGER PRIMARY KEY, data BLOB);");
        if (!schema) {
          return std::unexpected(std::move(schema).error());
        }
        return connection;
      },
      [](Connection& connection) { return connection.ping(); });
}

// A body reports success as a bool. Inserting an id that is already present fails on the primary
// key, which is how several tests make a write fail.
WriteQueue::Body insert_id(std::int64_t id) {
  return [id](Connection& connection) {
    return connection.execute("INSERT INTO ids (id) VALUES (?)", {integer(id)}).has_value();
  };
}

// Helpers only: every test builds its own pool and queue, so no state is shared between tests.
class WriteQueueTest : public testing::Test {
 protected:
  // Queues `bodies` while the test holds the connection, so that they gather, then lets the
  // writer thread have it and waits for every writer.
  std::vector<WriteQueue::Outcome> submit_gathered(const std::shared_ptr<Pool>& pool,
                                                   std::vector<WriteQueue::Body> bodies) {
    // The queue is local, so it is destroyed on return, after every writer has been answered or
    // the ten-second run has ended.
    WriteQueue queue(pool);
    // The lease sits in an optional so that `reset()` can hand back the pool's only connection at
    // a chosen moment. Until then no write can get it, so every submission piles up in the queue.
    std::optional<std::expected<Pool::Lease, DriverError>> held(pool->acquire());
    EXPECT_TRUE(held->has_value());
    asio::io_context io;
    // An empty slot means that writer was never resumed. It is reported below and replaced by a
    // default Outcome, so the caller still gets one entry per body.
    std::vector<std::optional<WriteQueue::Outcome>> outcomes(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> agent_async::Task<void> {
            // `bodies[i]` is moved from inside the coroutine, after this loop has returned. That
            // works because `bodies` is a parameter of this function and outlives the run below.
            outcomes[i] = co_await queue.submit(std::move(bodies[i]));
          },
          agent_async::LogCompletion{"write queue test"});
    }
    io.poll();  // every writer is queued; the writer thread waits for the connection
    held.reset();
    // The time bound turns a writer the queue never answers into a test failure instead of a hang.
    io.run_for(10s);
    std::vector<WriteQueue::Outcome> out;
    for (auto& outcome : outcomes) {
      EXPECT_TRUE(outcome.has_value()) << "a writer was not answered";
      out.push_back(outcome.value_or(WriteQueue::Outcome{}));
    }
    return out;
  }

  // Reads through the pool itself: for the in-memory pool its one connection is the only way to
  // reach the data. So it must be called while the test holds no lease.
  static std::set<std::int64_t> stored_ids(const std::shared_ptr<Pool>& pool) {
    auto lease = pool->acquire();
    EXPECT_TRUE(lease.has_value());
    auto statement = (**lease).prepare("SELECT id FROM ids");
    EXPECT_TRUE(statement.has_value());
    std::set<std::int64_t> ids;
    // `step()` gives true for each row and false at the end. An error also ends the loop through
    // `value_or(false)`, and an unreadable id shows up as -1.
    while (statement->step().value_or(false)) {
      ids.insert(statement->int64("id").value_or(-1));
    }
    return ids;
  }
};

TEST_F(WriteQueueTest, WritesThatGatherShareOneCommit) {
  auto pool = memory_pool();
  std::vector<WriteQueue::Body> bodies;
  // All 64 are queued before the connection is released, so one batch takes them all and every
  // outcome reports a batch of 64.
  for (std::int64_t i = 0; i < 64; ++i) {
    bodies.push_back(insert_id(i));
  }
  const auto outcomes = submit_gathered(pool, std::move(bodies));
  for (const auto& outcome : outcomes) {
    EXPECT_FALSE(outcome.failure.has_value());
    EXPECT_EQ(outcome.batch_size, 64U);
  }
  EXPECT_EQ(stored_ids(pool).size(), 64U);
}

TEST_F(WriteQueueTest, FailedWriteIsUndoneAndTheOthersOfItsBatchCommit) {
  auto pool = memory_pool();
  std::vector<WriteQueue::Body> bodies;
  bodies.push_back(insert_id(1));
  // The second insert repeats id 1, which the first body of the batch has already inserted, so it
  // fails on the primary key.
  bodies.push_back([](Connection& connection) {
    // Its first statement succeeds and its second fails: neither may remain.
    return connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value() &&
           connection.execute("INSERT INTO ids (id) VALUES (1)", {}).has_value();
  });
  bodies.push_back(insert_id(2));
  const auto outcomes = submit_gathered(pool, std::move(bodies));
  for (const auto& outcome : outcomes) {
    // A body that returns false still gets an outcome without a failure. Only its own savepoint is
    // undone, so ids 1 and 2 remain and 100 does not.
    EXPECT_FALSE(outcome.failure.has_value());
    EXPECT_EQ(outcome.batch_size, 3U);
  }
  EXPECT_EQ(stored_ids(pool), (std::set<std::int64_t>{1, 2}));
}

TEST_F(WriteQueueTest, FailedCommitFailsEveryWriteOfTheBatchAndTheNextBatchStartsClean) {
  auto pool = memory_pool();
  std::vector<WriteQueue::Body> bodies;
  bodies.push_back(insert_id(1));
  bodies.push_back([](Connection& connection) {
    // The missing parent is found only when the transaction commits.
    return connection.execute("INSERT INTO children (id, parent_id) VALUES (1, 999)", {}).has_value();
  });
  bodies.push_back(insert_id(2));
  const auto outcomes = submit_gathered(pool, std::move(bodies));
  for (const auto& outcome : outcomes) {
    // The commit error reaches every writer of the batch, including the two whose bodies
    // succeeded, and none of their rows remain.
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->message, "FOREIGN KEY constraint failed");
  }
  EXPECT_TRUE(stored_ids(pool).empty());
  // A second round on the same connection shows that the failed commit left it outside any
  // transaction and able to begin a new one.
  std::vector<WriteQueue::Body> next;
  next.push_back(insert_id(3));
  const auto after = submit_gathered(pool, std::move(next));
  EXPECT_FALSE(after[0].failure.has_value());
  EXPECT_EQ(stored_ids(pool), (std::set<std::int64_t>{3}));
}

TEST_F(WriteQueueTest, WriteAloneInItsBatchStandsOrFallsWithItsOwnTransaction) {
  struct Case {
    std::string name;
    WriteQueue::Body body;
    std::optional<std::string> failure;
    std::set<std::int64_t> kept;
  };
  std::vector<Case> cases;
  // Each case pairs a lone body with the failure message its writer should get, if any, and the
  // ids that should remain.
  cases.push_back({"Succeeds", insert_id(1), std::nullopt, {1}});
  // Inserting 100 twice fails on the primary key. As with a failed write in a larger batch, the
  // outcome carries no failure and the first insert is undone with the savepoint.
  cases.push_back({"BodyFailsAfterAStatement",
                   [](Connection& connection) {
                     return connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value() &&
                            connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value();
                   },
                   std::nullopt,
                   {}});
  // Running `ROLLBACK` ends the transaction the queue opened. The writer is told the shared
  // transaction was rolled back, and its insert goes with it.
  cases.push_back({"SqliteEndsTheTransaction",
                   [](Connection& connection) {
                     return connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value() &&
                            connection.execute_script("ROLLBACK").has_value();
                   },
                   "the shared transaction was rolled back after a failed write",
                   {}});
  // Both statements succeed, but the deferred foreign key fails at commit and undoes the insert of
  // 100 as well.
  cases.push_back({"CommitFails",
                   [](Connection& connection) {
                     return connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value() &&
                            connection.execute("INSERT INTO children (id, parent_id) VALUES (1, 999)", {}).has_value();
                   },
                   "FOREIGN KEY constraint failed",
                   {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh in-memory database for each case, so no case sees another's rows or open
    // transaction.
    auto pool = memory_pool();
    std::vector<WriteQueue::Body> bodies;
    bodies.push_back(std::move(c.body));
    const auto outcomes = submit_gathered(pool, std::move(bodies));
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].batch_size, 1U);
    EXPECT_EQ(outcomes[0].failure.has_value(), c.failure.has_value());
    if (outcomes[0].failure && c.failure) {
      EXPECT_EQ(outcomes[0].failure->message, *c.failure);
    }
    EXPECT_EQ(stored_ids(pool), c.kept);
    // The connection is left outside any transaction: the next write commits on its own.
    std::vector<WriteQueue::Body> next;
    next.push_back(insert_id(7));
    const auto after = submit_gathered(pool, std::move(next));
    EXPECT_FALSE(after[0].failure.has_value());
    EXPECT_TRUE(stored_ids(pool).contains(7));
  }
}

TEST_F(WriteQueueTest, WritersOfSeveralThreadsShareABatchAndEachResumesOnItsOwnThreadWithItsOwnResult) {
  // Writer 2's body inserts id 0, which writer 0 inserted earlier in the same batch, so that body
  // returns false; the ids left are 0, 1 and 3.
  constexpr std::size_t kWriters = 4;
  constexpr std::size_t kFailing = 2;
  auto pool = memory_pool();
  WriteQueue queue(pool);
  std::optional<std::expected<Pool::Lease, DriverError>> held(pool->acquire());
  ASSERT_TRUE(held->has_value());

  // Each writer has an io_context of its own, later run on a thread of its own. `runs_on` records
  // that thread so that `resumed_on` can be compared with it.
  struct Writer {
    asio::io_context io;
    std::optional<WriteQueue::Outcome> outcome;
    std::optional<bool> result;
    int resumed = 0;
    std::thread::id resumed_on;
    std::thread::id runs_on;
  };
  std::vector<std::unique_ptr<Writer>> writers;
  for (std::size_t k = 0; k < kWriters; ++k) {
    // Writers are held by `unique_ptr` so that the references captured by the coroutines and
    // threads stay valid while the vector grows.
    auto& writer = *writers.emplace_back(std::make_unique<Writer>());
    asio::co_spawn(
        writer.io,
        [&writer, &queue, k]() -> agent_async::Task<void> {
          auto body = insert_id(static_cast<std::int64_t>(k));
          if (k == kFailing) {
            body = [](Connection& connection) {
              return connection.execute("INSERT INTO ids (id) VALUES (0)", {}).has_value();
            };
          }
          // The wrapper records what the body returned. The outcome cannot show this, since a body
          // returning false still leaves the outcome without a failure.
          WriteQueue::Body recorded = [&writer, body = std::move(body)](Connection& connection) {
            writer.result = body(connection);
            return *writer.result;
          };
          auto outcome = co_await queue.submit(std::move(recorded));
          writer.outcome = std::move(outcome);
          writer.resumed_on = std::this_thread::get_id();
          ++writer.resumed;
        },
        agent_async::LogCompletion{"write queue test"});
    writer.io.poll();  // queued; the writer thread waits for the connection
  }
  // Releasing the connection only after all four writers are queued puts them in a single batch of
  // `kWriters`.
  held.reset();
  std::vector<std::thread> threads;
  for (auto& writer : writers) {
    threads.emplace_back([&writer = *writer] {
      writer.runs_on = std::this_thread::get_id();
      writer.io.run_for(10s);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t k = 0; k < kWriters; ++k) {
    SCOPED_TRACE(k);
    const Writer& writer = *writers[k];
    ASSERT_EQ(writer.resumed, 1);
    // Each coroutine must resume on the thread running its own io_context, not on the thread that
    // committed the batch.
    EXPECT_EQ(writer.resumed_on, writer.runs_on);
    ASSERT_TRUE(writer.outcome.has_value());
    EXPECT_FALSE(writer.outcome->failure.has_value());
    EXPECT_EQ(writer.outcome->batch_size, kWriters);
    EXPECT_EQ(writer.result, std::optional<bool>(k != kFailing));
  }
  EXPECT_EQ(stored_ids(pool), (std::set<std::int64_t>{0, 1, 3}));
}

TEST_F(WriteQueueTest, ClosingCommitsEveryQueuedWriteAndAnswersItsWriter) {
  // More than one batch holds: the writer thread ends only once the queue is empty.
  constexpr std::size_t kWrites = WriteQueue::kMaxBatch + 44;
  auto pool = memory_pool();
  auto queue = std::make_unique<WriteQueue>(pool);
  std::optional<std::expected<Pool::Lease, DriverError>> held(pool->acquire());
  ASSERT_TRUE(held->has_value());
  asio::io_context io;
  std::vector<std::optional<WriteQueue::Outcome>> outcomes(kWrites);
  for (std::size_t i = 0; i < kWrites; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> agent_async::Task<void> {
          outcomes[i] = co_await queue->submit(insert_id(static_cast<std::int64_t>(i)));
        },
        agent_async::LogCompletion{"write queue test"});
  }
  io.poll();
  // Destroying the queue on another thread leaves this thread free to release the lease. Every
  // queued write still needs the connection, and only `held.reset()` frees it.
  std::thread closer([&queue] { queue.reset(); });
  held.reset();
  closer.join();
  // The writers resume only here, after the queue is gone, and each still finds its outcome.
  io.run_for(10s);
  std::multiset<std::size_t> batch_sizes;
  for (std::size_t i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].has_value());
    EXPECT_FALSE(outcomes[i]->failure.has_value());
    batch_sizes.insert(outcomes[i]->batch_size);
  }
  // With `kMaxBatch` + 44 writes queued, one batch is capped at `kMaxBatch`. So `kMaxBatch`
  // outcomes report a batch of `kMaxBatch`, and the other 44 report 44.
  EXPECT_EQ(batch_sizes.count(WriteQueue::kMaxBatch), WriteQueue::kMaxBatch);
  EXPECT_EQ(batch_sizes.count(44), 44U);
  EXPECT_EQ(stored_ids(pool).size(), kWrites);
}

TEST_F(WriteQueueTest, WritesAfterAnEndedTransactionGoOnInANewOne) {
  auto pool = memory_pool();
  std::vector<WriteQueue::Body> bodies;
  bodies.push_back(insert_id(1));
  bodies.push_back([](Connection& connection) {
    // Stands for a failure after which SQLite rolls the whole transaction back by itself.
    return connection.execute_script("ROLLBACK").has_value();
  });
  bodies.push_back(insert_id(2));
  const auto outcomes = submit_gathered(pool, std::move(bodies));
  // The `ROLLBACK` also undoes id 1, queued before it, so writers 0 and 1 both get the rolled-back
  // failure. Write 2 runs after it in a new transaction, and its id is the only one kept.
  ASSERT_EQ(outcomes.size(), 3U);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].failure.has_value());
    EXPECT_EQ(outcomes[i].failure->message, "the shared transaction was rolled back after a failed write");
  }
  EXPECT_FALSE(outcomes[2].failure.has_value());
  EXPECT_EQ(stored_ids(pool), (std::set<std::int64_t>{2}));
}

TEST_F(WriteQueueTest, ConnectionThatCannotBeOpenedFailsEveryWriteWithoutRunningIt) {
  sql::PoolSettings settings;
  settings.acquire_timeout = 5s;
  auto pool = Pool::create(
      "sqlite", settings,
      []() -> std::expected<Connection, DriverError> {
        // The opener fails every time, so the pool never yields a connection. The writer must
        // still be answered with the opener's message, and the body must never run.
        return std::unexpected(
            DriverError{DriverError::Kind::connection, "sqlite", 14, {}, {}, "unable to open database file"});
      },
      [](Connection&) { return true; });
  WriteQueue queue(pool);
  asio::io_context io;
  std::optional<WriteQueue::Outcome> outcome;
  bool ran = false;
  asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        WriteQueue::Body body = [&ran](Connection&) { return ran = true; };
        outcome = co_await queue.submit(std::move(body));
      },
      agent_async::LogCompletion{"write queue test"});
  io.run_for(10s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->failure.has_value());
  EXPECT_EQ(outcome->failure->message, "unable to open database file");
  EXPECT_FALSE(ran);
}

TEST_F(WriteQueueTest, LoneWritesCommitOnTheSubmittersThreadWithinTheLoopsPass) {
  constexpr std::int64_t kWrites = 5;
  auto pool = memory_pool();
  // Opened once, as the store opens its connection when it connects: `try_acquire` opens none.
  ASSERT_TRUE(pool->acquire().has_value());
  WriteQueue queue(pool);
  asio::io_context io;
  std::vector<WriteQueue::Outcome> outcomes;
  std::set<std::thread::id> body_threads;
  asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        // One write after another: each is alone in the queue when its flush runs.
        for (std::int64_t i = 0; i < kWrites; ++i) {
          WriteQueue::Body body = [&body_threads, insert = insert_id(i)](Connection& c) {
            body_threads.insert(std::this_thread::get_id());
            return insert(c);
          };
          auto outcome = co_await queue.submit(std::move(body));
          outcomes.push_back(std::move(outcome));
        }
      },
      agent_async::LogCompletion{"write queue test"});
  // One pass of the loop, which never waits for another thread: every write is committed and
  // answered within it.
  io.poll();
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kWrites)) << "a write was not answered within the pass";
  for (const auto& outcome : outcomes) {
    EXPECT_FALSE(outcome.failure.has_value());
    // Each write is submitted only after the previous one was answered, so every batch holds
    // exactly one.
    EXPECT_EQ(outcome.batch_size, 1U);
  }
  // The set holds only this thread: every body ran on the submitter's thread and none was handed
  // to another.
  EXPECT_EQ(body_threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_EQ(stored_ids(pool).size(), static_cast<std::size_t>(kWrites));
}

// A bulk write (a batch of a prune) never runs on its submitter's thread, even alone with the
// connection free; a write submitted after it commits after it.
TEST_F(WriteQueueTest, BulkWriteCommitsOnTheWriterThreadAndTheWriteAfterItFollowsIt) {
  auto pool = memory_pool();
  // The connection is opened and free, so only the bulk flag can send the first write off this
  // thread.
  ASSERT_TRUE(pool->acquire().has_value());
  WriteQueue queue(pool);
  asio::io_context io;
  std::mutex ran_mutex;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  std::vector<std::optional<WriteQueue::Outcome>> outcomes(2);
  // Each body records its name and thread under a mutex, since the bulk body runs on another
  // thread.
  const auto body = [&](std::string name, std::int64_t id) -> WriteQueue::Body {
    return [&, name, insert = insert_id(id)](Connection& c) {
      {
        std::lock_guard lock(ran_mutex);
        ran.emplace_back(name, std::this_thread::get_id());
      }
      return insert(c);
    };
  };
  // The bulk write is spawned first, so the plain write is submitted after it and must run after
  // it.
  asio::co_spawn(
      io, [&]() -> agent_async::Task<void> { outcomes[0] = co_await queue.submit_bulk(body("bulk", 1)); },
      agent_async::LogCompletion{"write queue test"});
  asio::co_spawn(
      io, [&]() -> agent_async::Task<void> { outcomes[1] = co_await queue.submit(body("after", 2)); },
      agent_async::LogCompletion{"write queue test"});
  io.run_for(10s);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->failure.has_value());
  }
  ASSERT_EQ(ran.size(), 2U);
  EXPECT_EQ(ran[0].first, "bulk");
  // Even with the connection free, the bulk body ran on a thread other than the submitter's.
  EXPECT_NE(ran[0].second, std::this_thread::get_id());
  EXPECT_EQ(ran[1].first, "after");
  EXPECT_EQ(stored_ids(pool), (std::set<std::int64_t>{1, 2}));
}

TEST_F(WriteQueueTest, WritesOfOneTurnShareOneCommitOnTheWriterThread) {
  constexpr std::size_t kWrites = 10;
  // Unlike the lone-write tests, no connection is opened here before the writes are submitted.
  auto pool = memory_pool();
  WriteQueue queue(pool);
  asio::io_context io;
  std::vector<std::optional<WriteQueue::Outcome>> outcomes(kWrites);
  std::set<std::thread::id> body_threads;
  std::mutex body_threads_mutex;
  for (std::size_t i = 0; i < kWrites; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> agent_async::Task<void> {
          WriteQueue::Body body = [&, insert = insert_id(static_cast<std::int64_t>(i))](Connection& c) {
            {
              std::lock_guard lock(body_threads_mutex);
              body_threads.insert(std::this_thread::get_id());
            }
            return insert(c);
          };
          outcomes[i] = co_await queue.submit(std::move(body));
        },
        agent_async::LogCompletion{"write queue test"});
  }
  io.run_for(10s);
  for (std::size_t i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].has_value());
    EXPECT_FALSE(outcomes[i]->failure.has_value());
    // All ten were submitted in the same pass of the loop, so one batch holds them all.
    EXPECT_EQ(outcomes[i]->batch_size, kWrites);
  }
  // Exactly one thread ran all ten bodies, and it is not this one.
  ASSERT_EQ(body_threads.size(), 1U);
  EXPECT_NE(*body_threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(stored_ids(pool).size(), kWrites);
}

TEST_F(WriteQueueTest, WriteWhileAReadHoldsTheConnectionGoesToTheWriterThreadAndTheLoopGoesOn) {
  auto pool = memory_pool();
  WriteQueue queue(pool);
  std::optional<std::expected<Pool::Lease, DriverError>> read(pool->acquire());
  ASSERT_TRUE(read->has_value());
  asio::io_context io;
  std::optional<WriteQueue::Outcome> outcome;
  std::optional<std::thread::id> body_thread;
  asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        WriteQueue::Body body = [&body_thread](Connection& c) {
          body_thread = std::this_thread::get_id();
          return insert_id(1)(c);
        };
        outcome = co_await queue.submit(std::move(body));
      },
      agent_async::LogCompletion{"write queue test"});
  bool later_handler_ran = false;
  // Posted after the writer's coroutine, this handler runs in the same poll only if the submit did
  // not block this thread waiting for the held connection.
  asio::post(io, [&later_handler_ran] { later_handler_ran = true; });
  // The loop runs on while the connection is held: the write waits elsewhere.
  io.poll();
  EXPECT_TRUE(later_handler_ran);
  // The connection is still held by the read, so the write cannot have been answered yet.
  EXPECT_FALSE(outcome.has_value());
  read.reset();
  io.run_for(10s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failure.has_value());
  ASSERT_TRUE(body_thread.has_value());
  // Once the read let go, the body ran on a thread other than the submitter's.
  EXPECT_NE(*body_thread, std::this_thread::get_id());
  EXPECT_EQ(stored_ids(pool), (std::set<std::int64_t>{1}));
}

TEST_F(WriteQueueTest, WritersOnSeveralThreadsBesideReadsEachCommitAndResumeAtHome) {
  // Six threads of 200 writes each, 1200 ids in all. Thread k writes k*200 + i, which keeps the
  // ranges apart; for example, thread 2 writes 400 to 599.
  constexpr std::size_t kThreads = 6;
  constexpr std::int64_t kWritesEach = 200;
  auto pool = memory_pool();
  WriteQueue queue(pool);
  std::atomic<bool> writing{true};
  // A reader that takes the connection again and again, as reads on the blocking pool do.
  std::thread reader([&] {
    while (writing.load()) {
      auto lease = pool->acquire();
      ASSERT_TRUE(lease.has_value());
      auto statement = (**lease).prepare("SELECT count(*) AS n FROM ids");
      ASSERT_TRUE(statement.has_value());
      EXPECT_TRUE(statement->step().value_or(false));
    }
  });
  struct Writer {
    asio::io_context io;
    std::int64_t answered = 0;
    std::int64_t failed = 0;
    std::int64_t elsewhere = 0;
  };
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < kThreads; ++k) {
    auto& writer = *writers.emplace_back(std::make_unique<Writer>());
    // Each thread runs a few writers at once, each writing one id after another.
    for (std::int64_t lane = 0; lane < 4; ++lane) {
      asio::co_spawn(
          writer.io,
          [&writer, &queue, k, lane]() -> agent_async::Task<void> {
            const auto home = std::this_thread::get_id();
            // Lane l writes i = l, l+4, l+8 and so on below 200, so the four lanes of one thread
            // cover 0 to 199 once each.
            for (std::int64_t i = lane; i < kWritesEach; i += 4) {
              auto outcome = co_await queue.submit(insert_id(static_cast<std::int64_t>(k) * kWritesEach + i));
              ++writer.answered;
              writer.failed += outcome.failure ? 1 : 0;
              // Counts resumptions on a thread other than the one that submitted.
              writer.elsewhere += std::this_thread::get_id() != home ? 1 : 0;
            }
          },
          agent_async::LogCompletion{"write queue test"});
    }
    // Each thread runs its own writers; 60 seconds bounds the whole run.
    threads.emplace_back([&writer] { writer.io.run_for(60s); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // The reader stops only after every writer thread has finished, so reads contend with writes for
  // the whole run.
  writing = false;
  reader.join();
  for (std::size_t k = 0; k < kThreads; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(writers[k]->answered, kWritesEach);
    EXPECT_EQ(writers[k]->failed, 0);
    EXPECT_EQ(writers[k]->elsewhere, 0);
  }
  EXPECT_EQ(stored_ids(pool).size(), kThreads * static_cast<std::size_t>(kWritesEach));
}

TEST_F(WriteQueueTest, ClosingCommitsWritesWhoseFlushHasNotRunYet) {
  constexpr std::size_t kWrites = 5;
  auto pool = memory_pool();
  auto queue = std::make_unique<WriteQueue>(pool);
  asio::io_context io;
  std::size_t submitted = 0;
  std::vector<std::optional<WriteQueue::Outcome>> outcomes(kWrites);
  for (std::size_t i = 0; i < kWrites; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> agent_async::Task<void> {
          // Counted before the submit, so it shows that the coroutine has started and reached its
          // submit.
          ++submitted;
          outcomes[i] = co_await queue->submit(insert_id(static_cast<std::int64_t>(i)));
        },
        agent_async::LogCompletion{"write queue test"});
  }
  // Every write is queued; the flush they posted waits behind them in the loop.
  while (submitted < kWrites) {
    // Each call must run exactly one handler, so the loop stops as soon as the last coroutine has
    // submitted, before any flush handler is reached.
    ASSERT_EQ(io.poll_one(), 1U);
  }
  ASSERT_TRUE(std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.has_value(); }));
  // The queue is destroyed with its flush still pending. The rows are counted before `io` runs
  // again, so the destructor itself must have committed them.
  queue.reset();
  EXPECT_EQ(stored_ids(pool).size(), kWrites);
  // The writers resume only now, each with a successful outcome.
  io.run_for(10s);
  for (std::size_t i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].has_value());
    EXPECT_FALSE(outcomes[i]->failure.has_value());
  }
}

TEST_F(WriteQueueTest, ExecutorThatStopsWithItsFlushPendingHoldsUpNoOtherWriter) {
  auto pool = memory_pool();
  // The connection is opened up front so that each write can commit on its submitter's thread.
  ASSERT_TRUE(pool->acquire().has_value());
  WriteQueue queue(pool);
  asio::io_context stopped;
  bool submitted = false;
  std::optional<WriteQueue::Outcome> first;
  asio::co_spawn(
      stopped,
      [&]() -> agent_async::Task<void> {
        submitted = true;
        first = co_await queue.submit(insert_id(1));
      },
      agent_async::LogCompletion{"write queue test"});
  while (!submitted) {
    // Runs `stopped` one handler at a time until the first coroutine has submitted, so its flush
    // handler stays queued there.
    ASSERT_EQ(stopped.poll_one(), 1U);
  }
  // The flush of the first write waits in `stopped`, which does not run for now.
  asio::io_context running;
  std::optional<WriteQueue::Outcome> second;
  asio::co_spawn(
      running,
      [&]() -> agent_async::Task<void> { second = co_await queue.submit(insert_id(2)); },
      agent_async::LogCompletion{"write queue test"});
  // The second write, on another executor, is answered even though the first write's flush never
  // ran. Since the stored ids include 1, the first write was committed along with it.
  running.run_for(10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->failure.has_value());
  EXPECT_EQ(stored_ids(pool), (std::set<std::int64_t>{1, 2}));
  // Running `stopped` only now still delivers the first writer a successful outcome.
  stopped.run_for(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->failure.has_value());
}

TEST_F(WriteQueueTest, CheckpointsKeepTheLogBoundedUnderCommitsOnTheSubmittersThread) {
  // A directory named by process id, emptied first, so that a file left by an earlier run cannot
  // count toward the log size.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("quelmo-write-queue-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "log.db";
  // Each write fills about a page of its own: without checkpoints the log would grow past
  // four times the limit.
  constexpr std::int64_t kWrites = 4 * WriteQueue::kCheckpointPages;
  {
    auto pool = file_pool(file);
    WriteQueue queue(pool);
    asio::io_context io;
    std::int64_t failed = 0;
    std::int64_t answered = 0;
    asio::co_spawn(
        io,
        [&]() -> agent_async::Task<void> {
          const std::vector<std::uint8_t> data(3000, 0x5a);
          // Each write waits for the previous one, so each commits alone on this thread;
          // checkpoints must still keep the log bounded in this case.
          for (std::int64_t i = 0; i < kWrites; ++i) {
            WriteQueue::Body body = [i, &data](Connection& connection) {
              return connection.execute("INSERT INTO ids (id, data) VALUES (?, ?)", {integer(i), Value(data)})
                  .has_value();
            };
            auto outcome = co_await queue.submit(std::move(body));
            failed += outcome.failure ? 1 : 0;
            ++answered;
          }
        },
        agent_async::LogCompletion{"write queue test"});
    io.run_for(120s);
    EXPECT_EQ(answered, kWrites);
    EXPECT_EQ(failed, 0);
    auto wal = file;
    wal += "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    // A page of the log is its page of 4096 bytes and a frame header of 24.
    EXPECT_LT(std::filesystem::file_size(wal), 2U * WriteQueue::kCheckpointPages * (4096U + 24U));
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    auto statement = (**lease).prepare("SELECT count(*) AS n FROM ids");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->step().value_or(false));
    // Every row is still there: checkpoints move pages into the database file and lose none.
    EXPECT_EQ(statement->int64("n").value_or(-1), kWrites);
  }
  // The pool and queue have gone out of scope at the end of the block above, so the directory is
  // removed with nothing holding it open; errors are ignored.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace agent_storage::sqlite
