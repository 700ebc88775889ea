#pragma once

// Starting one child program: the first step of every child the server runs, whether a sandboxed
// script (whose output is captured under a deadline) or a supervised extension (whose output is
// forwarded for as long as it lives). The program starts with `posix_spawnp`, with pipes on its
// standard output and error, its standard input on a pipe or inherited, every signal at its
// default action and none blocked, and no other descriptor of the server (every other descriptor
// is closed in the child). A process descriptor (pidfd) for the child is opened at once, so that
// its end can be awaited on the reactor and its pid cannot be reused before the child is reaped.
//
// The launch holds its thread until the program has been executed (or has failed to be), which
// takes long on a loaded host or for a large program: a server starts its children on a pool's
// thread (`launch_child_on`, or from a task that runs on the pool), never on its io thread.
// Nothing here waits for or reaps a child whose start reaches the caller; `ChildWatch`
// (child_watch.hpp) does that.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_sandbox/process/owned_fd.hpp"

namespace agent_sandbox::process {

// Where the child's standard input comes from.
enum class ChildInput : std::uint8_t {
  pipe,     // a pipe whose write end the caller gets
  inherit,  // the server's own standard input
};

// The process group the child runs in.
enum class ChildGroup : std::uint8_t {
  own,     // a new group whose id is the child's pid, so the child and its descendants can be
           // signalled together
  server,  // the server's group: a signal to the server's group (a terminal's Ctrl+C) reaches it
};

// How the child shares the CPUs with the server.
enum class ChildPriority : std::uint8_t {
  normal,      // as the server's own threads
  background,  // behind the server: a lower priority (its niceness raised by 10, at most to 19),
               // and, when the starting thread may run on several CPUs, one of them left out of
               // the child's. A burst of such children (tool scripts, sandboxed runs) then never
               // holds every CPU the server's threads may run on: on a kernel that does not
               // preempt inside system calls, the starts and ends of many short processes would
               // otherwise keep the io thread waiting for a CPU for milliseconds at a time.
};

struct LaunchCommand {
  // A path, or a bare name looked up in the server's PATH. No shell is involved.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> environment;
  // The child's working directory; the server's when absent.
  std::optional<std::string> cwd;
  ChildInput input = ChildInput::pipe;
  ChildGroup group = ChildGroup::own;
  // Inherited by whatever the child starts: the priority through the group with
  // `ChildGroup::own`, the CPUs always.
  ChildPriority priority = ChildPriority::normal;
};

// A child that started: its pid, its process descriptor and the server's ends of its pipes
// (each closed on exec, so no later child inherits them).
struct LaunchedChild {
  pid_t pid = 0;
  OwnedFd pidfd;
  // The write end of the child's standard input; none when the input is inherited.
  OwnedFd input;
  // The read ends of the child's standard output and standard error.
  OwnedFd output;
  OwnedFd error;
};

// Starts `command` as described in the header comment. Fails with the error number of the step
// that failed: making a pipe, preparing the launch, the launch itself (ENOENT for a missing
// program or working directory, EACCES for one that may not be run...), or opening the process
// descriptor; in the last case the started child is killed (its group with `ChildGroup::own`)
// and reaped before the error is returned. Blocks only for the launch itself; thread-safe.
[[nodiscard]] std::expected<LaunchedChild, int> launch_child(const LaunchCommand& command);

// `launch_child(command)` run on one of `pool`'s threads, completing on the awaiting coroutine's
// executor with its result; with a null `pool`, run on the awaiting coroutine's thread. The
// launch is not cancelled once handed to the pool: a child it starts is in the result. Call it
// from a coroutine on an io_context, which must still exist when the launch returns (the
// completion is posted to it). When that io_context is stopped and destroyed before it runs the
// completion, the coroutine never sees the child: the child is killed (its group with
// `ChildGroup::own`) and reaped as the coroutine's frame is destroyed, on the thread destroying
// the io_context, which waits for the child's end.
[[nodiscard]] agent_async::Task<std::expected<LaunchedChild, int>> launch_child_on(
    std::shared_ptr<agent_async::BlockingPool> pool, LaunchCommand command);

// The server's whole environment as "NAME=value" entries, in its own order. Reads the process's
// environment block: call it while no other thread changes the environment.
[[nodiscard]] std::vector<std::string> server_environment();

}  // namespace agent_sandbox::process
