#pragma once

// The target of the server's log lines, and how long a line logged just before the process
// aborts may take to reach the output.

#include <chrono>
#include <string_view>

namespace agent_runtime::server {

inline constexpr std::string_view kServerLogTarget = "agent_runtime::server";

// Lines are written by the log's own thread: one logged right before `std::abort` is flushed
// first, for at most this long.
inline constexpr std::chrono::seconds kLogFlushBeforeAbort{2};

}  // namespace agent_runtime::server
