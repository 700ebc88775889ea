#pragma once

// Runs one coroutine of a test to its end on the test's io_context, bounded by a deadline: the
// loop stops as soon as the coroutine has finished (servers on the same context keep running
// otherwise) or when the deadline passes. An exception of the coroutine is rethrown.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace agent_providers::test_support {

inline constexpr std::chrono::seconds kTestDeadline{20};

// The coroutine's value, or nothing when the deadline passed first.
template <class T>
std::optional<T> run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                           std::chrono::steady_clock::duration limit = kTestDeadline) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
    if (io.stopped()) io.restart();
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Runs the io_context until `done()` holds or the deadline passes; true when it holds.
template <class Predicate>
bool run_until(boost::asio::io_context& io, Predicate done, std::chrono::steady_clock::duration limit = kTestDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
    if (io.stopped()) io.restart();
  }
  return done();
}

}  // namespace agent_providers::test_support
