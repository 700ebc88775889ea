#pragma once

// Watching a started child (child_launch.hpp) until it ends, on the reactor: its process
// descriptor becomes readable when it ends, so waiting for the end holds no thread. The child
// stays unreaped until `reap` or `try_reap` collects its status; until then its pid cannot be
// taken by another process, so signals sent through the watch never reach anyone else. After it
// is reaped, signals are no longer sent.
//
// Not thread-safe: one task uses a watch at a time.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include "agent_async/task.hpp"
#include "agent_sandbox/process/owned_fd.hpp"

namespace agent_sandbox::process {

// What becomes of a child still unreaped when its watch is destroyed.
enum class OnDrop : std::uint8_t {
  // Its process group is killed and the child reaped, in the background when it does not end at
  // once: no process of a sandboxed run outlives the run. For a child in a group of its own.
  kill_group,
  // Nothing is sent to it: it keeps running, and is reaped on the spot only when it has ended
  // already (else it stays unreaped until the server ends). For a supervised child, whose stop
  // is an explicit step.
  leave_running,
};

class ChildWatch {
 public:
  // A watch of the child `pid` whose waits run on `executor`; nothing is registered yet (`watch`).
  ChildWatch(const boost::asio::any_io_executor& executor, pid_t pid, OnDrop on_drop);
  ChildWatch(ChildWatch&& other) noexcept;
  ChildWatch& operator=(ChildWatch&& other) noexcept;
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  // Applies the `OnDrop` choice to a child that is not reaped yet.
  ~ChildWatch();

  // Takes the child's process descriptor and registers it with the reactor. On failure the
  // descriptor is closed and the reactor's error returned; the child is untouched (the caller
  // decides, or the destructor does).
  [[nodiscard]] std::error_code watch(OwnedFd pidfd);

  [[nodiscard]] pid_t pid() const noexcept;
  [[nodiscard]] bool reaped() const noexcept;

  // Completes when the child has ended (it stays unreaped), with no error; or with the reactor's
  // error, among them operation_aborted when the waiting coroutine is cancelled. Requires a
  // successful `watch`; call it from a coroutine.
  [[nodiscard]] agent_async::Task<std::error_code> ended();

  // Reaps the child, waiting for it to end: call it once `ended` completed, so that it does not
  // block. Returns the wait status (as waitpid gives it) or the error number. Once the child is
  // reaped, every later call returns the same status (ECHILD when reaping failed).
  [[nodiscard]] std::expected<int, int> reap();

  // Reaps the child when it has ended, without waiting: the wait status, none while it runs, or
  // the error number of waitpid. Once the child is reaped, every later call returns the same
  // status again (ECHILD when reaping failed), so the end can be asked about more than once.
  [[nodiscard]] std::expected<std::optional<int>, int> try_reap();

  // Sends `signal` to the child; nothing once it is reaped. The result of kill(2) is ignored.
  void signal(int signal) const noexcept;
  // Sends `signal` to the child's process group (for a child with a group of its own); nothing
  // once it is reaped.
  void signal_group(int signal) const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The exit code in a wait status: present when the child exited, absent when a signal ended it.
[[nodiscard]] std::optional<std::int32_t> exit_code_of(int wait_status) noexcept;

}  // namespace agent_sandbox::process
