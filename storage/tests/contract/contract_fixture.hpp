#pragma once

// The fixture every contract suite derives from: it makes a fresh store of the backend under
// test before each case (skipping when the backend is not available) and removes it after,
// and runs coroutines to completion on a private io_context with a bounded deadline. Also
// starting many operations at once; the suites' assertions are in expectations.hpp.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_storage/storage.hpp"
#include "contract/expectations.hpp"
#include "contract/store_factory.hpp"

namespace agent_storage::contract {

// Runs `task` on a fresh io_context until it completes or `deadline` passes; returns its
// value, or none when it did not finish in time (a test failure is recorded then).
template <typename T>
std::optional<T> run_task(agent_async::Task<T> task, std::chrono::seconds deadline = kContractDeadline) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&, task = std::move(task)]() mutable -> agent_async::Task<void> { out.emplace(co_await std::move(task)); },
      agent_async::LogCompletion{"contract test"});
  io.run_for(deadline);
  if (!out) {
    ADD_FAILURE() << "the task did not finish within " << deadline.count() << " s";
  }
  return out;
}

// Starts every operation of `operations` at once and waits for all of them; the results come
// in the order of `operations`.
template <typename T>
agent_async::Task<std::vector<std::expected<T, StorageError>>> all_at_once(std::vector<StorageResult<T>> operations) {
  auto executor = co_await boost::asio::this_coro::executor;
  using Deferred = decltype(boost::asio::co_spawn(executor, std::declval<StorageResult<T>>(), boost::asio::deferred));
  std::vector<Deferred> started;
  for (auto& operation : operations) {
    started.push_back(boost::asio::co_spawn(executor, std::move(operation), boost::asio::deferred));
  }
  auto [order, exceptions, results] = co_await boost::asio::experimental::make_parallel_group(std::move(started))
                                          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  co_return std::move(results);
}

// Runs one storage operation to its end and returns its result; a time-out is a test failure
// and reads as QueryFailed "test deadline passed".
template <typename T>
std::expected<T, StorageError> await_result(StorageResult<T> operation) {
  auto out = run_task(std::move(operation));
  if (!out) {
    return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "test deadline passed"));
  }
  return std::move(*out);
}

class ContractTest : public testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    if (GetParam().unavailable) {
      if (auto reason = GetParam().unavailable()) {
        GTEST_SKIP() << *reason;
      }
    }
    blocking_ = std::make_shared<agent_async::BlockingPool>(4);
    auto made = run_task(GetParam().make(blocking_));
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->has_value()) << made->error().diagnostic();
    made_ = std::move(**made);
  }

  // The store goes first, then the pool that may still be closing its last connection, then
  // what the store was made in.
  void TearDown() override {
    made_.store.reset();
    made_.direct.reset();
    blocking_.reset();
    if (made_.remove) {
      made_.remove();
    }
  }

  [[nodiscard]] Storage& store() { return *made_.store; }
  [[nodiscard]] std::shared_ptr<Storage> shared_store() { return made_.store; }
  [[nodiscard]] const std::shared_ptr<agent_async::BlockingPool>& blocking() const { return blocking_; }
  // Direct access to the store's database.
  [[nodiscard]] DirectDatabase& direct() { return *made_.direct; }

  // Awaits one storage operation and returns its result; fails the test on a time-out.
  template <typename T>
  std::expected<T, StorageError> await(StorageResult<T> operation) {
    return await_result(std::move(operation));
  }

 private:
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  MadeStore made_;
};

}  // namespace agent_storage::contract
