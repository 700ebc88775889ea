#pragma once

// Awaiting a task that runs on another executor (a strand of its own), with the awaiting
// coroutine's cancellation passed on to it. Asio's own form, co_spawn awaited through
// use_awaitable, keeps the signal it passes a cancellation on with in the awaiting coroutine's
// cancellation slot and emits it later on the task's executor: when the task ends at that moment,
// the slot is cleared and the signal freed before it is emitted. Here the signal lives as long as
// the task, and is emitted on the task's executor.

#include <exception>

#include "agent_async/task.hpp"

namespace agent_async {

// Runs `task` on `executor` and waits until it has ended; returns the exception that ended it, or
// none. A cancellation of the awaiting coroutine (any type) is passed on to the task as a
// terminal cancellation, emitted on `executor`, and the wait goes on until the task has ended, so
// whatever the task refers to may be released once this returns. Call it from a coroutine on an
// io_context; it never blocks a thread.
[[nodiscard]] Task<std::exception_ptr> run_on(boost::asio::any_io_executor executor, Task<void> task);

}  // namespace agent_async
