#pragma once

// Runs a task of the code under test to its end from a benchmark's own thread, on an io_context of
// its own: for set-up steps such as opening and migrating a store.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_async/task.hpp"

namespace quelmo_bench {

// The task's value; none when it did not end within a minute.
template <typename T>
std::optional<T> finish(agent_async::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&, task = std::move(task)]() mutable -> agent_async::Task<void> { out.emplace(co_await std::move(task)); },
      agent_async::LogCompletion{"bench task"});
  io.run_for(std::chrono::minutes(1));
  return out;
}

}  // namespace quelmo_bench
