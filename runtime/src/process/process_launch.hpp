#pragma once

// The launch step shared by the first start of a supervised extension process and its restarts:
// the child is started from its launch record with the runtime's environment (child_environment.hpp),
// its standard input inherited and its output on pipes forwarded to the log
// (output_forwarding.hpp), in the runtime's process group, and watched through its process
// descriptor. The start itself (pipes, the launch, the process descriptor) runs on the blocking
// pool, and the child is watched from the io_context of the caller, so the loop never waits for
// a program to be executed. The child is not killed when its watch goes; stopping it is the
// manager's step.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/process/process_config.hpp"
#include "agent_sandbox/process/child_watch.hpp"

namespace agent_runtime::process {

// What every child of one manager is told.
struct LaunchSettings {
  std::string socket_path;
  std::uint64_t sdk_heartbeat_check_ms = 0;
};

struct LaunchedProcess {
  agent_sandbox::process::ChildWatch child;
  // The child's process id; absent when the system gave none.
  std::optional<std::uint32_t> pid;
};

// Starts `config` as described above on `blocking` (not null), its waits and forwarding tasks on
// the awaiting coroutine's executor. Fails with `launch_failed` (the system's error number) when
// the program cannot be started, and with `watch_failed` when the child or its pipes cannot be
// registered with the reactor; the child is killed and reaped (on `blocking`) then. Reads the
// runtime's environment. Call it from a coroutine on an io_context; it never blocks its thread.
[[nodiscard]] agent_async::Task<std::expected<LaunchedProcess, agent_proto::FrameworkError>> start_process(
    std::shared_ptr<agent_async::BlockingPool> blocking, LaunchSettings settings, ProcessConfig config);

}  // namespace agent_runtime::process
