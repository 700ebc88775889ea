// The group-commit write queue: writes that gather while the connection is busy share one
// transaction, each in a savepoint of its own, and each writer hears what became of its write.

#include "sqlite/write_queue.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

WriteQueue::Body insert_id(std::int64_t id) {
  return [id](Connection& connection) {
    return connection.execute("INSERT INTO ids (id) VALUES (?)", {integer(id)}).has_value();
  };
}

class WriteQueueTest : public testing::Test {
 protected:
  // Queues `bodies` while the test holds the connection, so that they gather, then lets the
  // writer thread have it and waits for every writer.
  std::vector<WriteQueue::Outcome> submit_gathered(const std::shared_ptr<Pool>& pool,
                                                   std::vector<WriteQueue::Body> bodies) {
    WriteQueue queue(pool);
    std::optional<std::expected<Pool::Lease, DriverError>> held(pool->acquire());
    EXPECT_TRUE(held->has_value());
    asio::io_context io;
    std::vector<std::optional<WriteQueue::Outcome>> outcomes(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> agent_async::Task<void> {
            outcomes[i] = co_await queue.submit(std::move(bodies[i]));
          },
          agent_async::LogCompletion{"write queue test"});
    }
    io.poll();  // every writer is queued; the writer thread waits for the connection
    held.reset();
    io.run_for(10s);
    std::vector<WriteQueue::Outcome> out;
    for (auto& outcome : outcomes) {
      EXPECT_TRUE(outcome.has_value()) << "a writer was not answered";
      out.push_back(outcome.value_or(WriteQueue::Outcome{}));
    }
    return out;
  }

  static std::set<std::int64_t> stored_ids(const std::shared_ptr<Pool>& pool) {
    auto lease = pool->acquire();
    EXPECT_TRUE(lease.has_value());
    auto statement = (**lease).prepare("SELECT id FROM ids");
    EXPECT_TRUE(statement.has_value());
    std::set<std::int64_t> ids;
    while (statement->step().value_or(false)) {
      ids.insert(statement->int64("id").value_or(-1));
    }
    return ids;
  }
};

TEST_F(WriteQueueTest, WritesThatGatherShareOneCommit) {
  auto pool = memory_pool();
  std::vector<WriteQueue::Body> bodies;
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
  bodies.push_back([](Connection& connection) {
    // Its first statement succeeds and its second fails: neither may remain.
    return connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value() &&
           connection.execute("INSERT INTO ids (id) VALUES (1)", {}).has_value();
  });
  bodies.push_back(insert_id(2));
  const auto outcomes = submit_gathered(pool, std::move(bodies));
  for (const auto& outcome : outcomes) {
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
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->message, "FOREIGN KEY constraint failed");
  }
  EXPECT_TRUE(stored_ids(pool).empty());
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
  cases.push_back({"Succeeds", insert_id(1), std::nullopt, {1}});
  cases.push_back({"BodyFailsAfterAStatement",
                   [](Connection& connection) {
                     return connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value() &&
                            connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value();
                   },
                   std::nullopt,
                   {}});
  cases.push_back({"SqliteEndsTheTransaction",
                   [](Connection& connection) {
                     return connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value() &&
                            connection.execute_script("ROLLBACK").has_value();
                   },
                   "the shared transaction was rolled back after a failed write",
                   {}});
  cases.push_back({"CommitFails",
                   [](Connection& connection) {
                     return connection.execute("INSERT INTO ids (id) VALUES (100)", {}).has_value() &&
                            connection.execute("INSERT INTO children (id, parent_id) VALUES (1, 999)", {}).has_value();
                   },
                   "FOREIGN KEY constraint failed",
                   {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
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
  constexpr std::size_t kWriters = 4;
  constexpr std::size_t kFailing = 2;
  auto pool = memory_pool();
  WriteQueue queue(pool);
  std::optional<std::expected<Pool::Lease, DriverError>> held(pool->acquire());
  ASSERT_TRUE(held->has_value());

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
  std::thread closer([&queue] { queue.reset(); });
  held.reset();
  closer.join();
  io.run_for(10s);
  std::multiset<std::size_t> batch_sizes;
  for (std::size_t i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].has_value());
    EXPECT_FALSE(outcomes[i]->failure.has_value());
    batch_sizes.insert(outcomes[i]->batch_size);
  }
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

}  // namespace
}  // namespace agent_storage::sqlite
