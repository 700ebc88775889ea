#pragma once

// The executor beneath a strand: what a task that makes a strand of its own starts from, so that
// strands made from a task that runs on a strand do not nest. And whether a strand is needed at
// all: an io_context that one thread runs (made with the concurrency hint 1, as the program's is)
// runs one handler at a time already, and a task of its own runs on it directly.

#include "agent_async/task.hpp"

namespace agent_async {

// The executor of the io_context beneath `executor` (a strand's, or a strand of a strand's), or
// `executor` itself when it is no strand of this library's kinds. Never fails.
[[nodiscard]] boost::asio::any_io_executor io_executor_of(const boost::asio::any_io_executor& executor);

// True when `executor` (or the strand it is) belongs to an io_context made with the concurrency
// hint 1, which promises that one thread runs it. Never fails.
[[nodiscard]] bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

// The executor on which a new task of its own runs one handler at a time: the io_context beneath
// `executor` itself when one thread runs it, else a new strand of that io_context. Never fails.
[[nodiscard]] boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor);

}  // namespace agent_async
