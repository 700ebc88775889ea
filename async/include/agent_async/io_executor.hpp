#pragma once

// The executor beneath a strand: what a task that makes a strand of its own starts from, so that
// strands made from a task that runs on a strand do not nest.

#include "agent_async/task.hpp"

namespace agent_async {

// The executor of the io_context beneath `executor` (a strand's, or a strand of a strand's), or
// `executor` itself when it is no strand of this library's kinds. Never fails.
[[nodiscard]] boost::asio::any_io_executor io_executor_of(const boost::asio::any_io_executor& executor);

}  // namespace agent_async
