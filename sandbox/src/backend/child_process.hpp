#pragma once

// The child-process runner under every backend: starts one program in a process group of its
// own with pipes on its three standard streams and an environment of exactly the given entries,
// writes its input while reading both output streams, and waits for its end, all under one
// deadline counted from the start. At the deadline, or when the operation is dropped or
// cancelled, the whole process group is killed and the child reaped, so no process of a run
// outlives it. Each output stream keeps at most a capture limit of bytes; the rest is read and
// dropped, so a child that writes much never blocks on a full pipe.
//
// The child is started and watched with the shared launch steps (agent_sandbox/process/). With a
// pool in the command, the whole run happens on a strand of the pool's io_context: the start on
// one of its threads, then the input, the outputs, the child's end (a pidfd) and the deadline on
// its reactor, and only the outcome comes back to the awaiting coroutine, so a server's io thread
// does none of a child's work. Without one, all of it happens on the awaiting coroutine's
// executor. Either way no thread is held while the child runs. SIGPIPE from writing to a child
// that closed its input is kept from the server. The child runs behind the server
// (`ChildPriority::background`): a burst of runs never holds every CPU the server may use. With
// `ChildStarts` in the command, the child starts only once the run holds a start permit, which it
// keeps until it ends or the window has passed; the deadline counts from the start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_sandbox/spawn_request.hpp"

namespace agent_sandbox::backend {

struct ChildCommand {
  // A path, or a bare name looked up in the server's PATH.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> environment;
  std::optional<std::string> cwd;
  std::string input;
  // No deadline when absent, or when the limit reaches beyond the clock's range.
  std::optional<std::chrono::nanoseconds> limit;
  std::size_t capture_limit = kMaxCapturedBytes;
  // Where the child is started and watched (see the header comment); none: on the awaiting
  // coroutine's executor.
  std::shared_ptr<agent_async::BlockingPool> child_pool;
  // Taken before the child is started (see ChildStarts); none: started at once.
  std::shared_ptr<ChildStarts> child_starts;
};

struct ChildOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // Absent when a signal ended the child.
  std::optional<std::int32_t> exit_code;
};

enum class ChildFailureKind : std::uint8_t {
  start,    // the process could not be started
  timeout,  // the deadline passed first; the process group was killed
  collect,  // reading an output stream or waiting for the end failed (or the run was cancelled)
};

struct ChildFailure {
  ChildFailureKind kind = ChildFailureKind::start;
  // The operating system's text for the failure; empty for a time-out.
  std::string reason;
};

// Runs `command` to its end: see the header comment. Completes with the output of a child that
// ended (whatever its status) or with the failure. A run on a pool is told of a cancellation of
// the awaiting coroutine, and the wait lasts until it has ended, its child's group killed. Must
// be awaited on an io_context thread.
[[nodiscard]] agent_async::Task<std::expected<ChildOutput, ChildFailure>> run_child(ChildCommand command);

// Runs `step`, short work that looks at the file system (whether a path exists, making a
// directory, finding a program on PATH), on one of `pool`'s threads, or in place without a pool:
// the step of a run that may wait on the disk stays off a server's io thread, as its child does.
// `step` may refer to the awaiting coroutine's locals. Must be awaited on an io_context thread.
[[nodiscard]] agent_async::Task<void> run_file_step(std::shared_ptr<agent_async::BlockingPool> pool,
                                                    std::function<void()> step);

// The "NAME=value" entries of an environment given as pairs, in order. Pure.
[[nodiscard]] std::vector<std::string> environment_entries(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// The output of a run that ended, as the backend `backend` reports it. Pure.
[[nodiscard]] SandboxedOutput sandboxed_output(ChildOutput child, BackendKind backend);

// The whole seconds of a time limit, the fraction dropped ("1" for 1500 ms). Pure.
[[nodiscard]] long long whole_seconds(std::chrono::nanoseconds limit);

}  // namespace agent_sandbox::backend
