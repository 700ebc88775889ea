#pragma once

// The supervisor of the extension processes the runtime launches itself. It keeps a table of
// running children keyed by extension name, forwards each child's standard output and error to
// the log line by line, and on each supervision pass reports children that ended, restarts them
// after a growing delay (with optional jitter) within their restart limits, or gives them up. At
// shutdown it stops every child: SIGTERM, a grace period, then SIGKILL. Every step is reported as
// a `ProcessEvent` on an unbounded queue that the server drains.
//
// A child inherits the runtime's standard input and environment (less the operator's secrets),
// plus the runtime's socket path and the SDK heartbeat interval; it gets no other descriptor of
// the runtime and stays in the runtime's process group. Nothing here links a child to the
// connection it opens back to the runtime.
//
// The manager is a handle: copies share one table and one event queue. The table sits behind an
// asynchronous reader-writer lock; launches, passes and stops serialise on it, and a stop holds it
// while it waits for its child. Every operation runs on the awaiting coroutine's io_context and
// never blocks its thread: children are started on the blocking pool the manager was given, and
// their ends are awaited on the reactor. Children and their forwarding tasks belong to the
// io_context of the call that launched them; the manager must not outlive it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/bounded_queue.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/config/core_sections.hpp"
#include "agent_runtime/process/process_config.hpp"
#include "agent_runtime/process/process_event.hpp"

namespace agent_runtime::process {

class ProcessManager {
 public:
  struct State;

  // A manager with an empty table and a new event queue. `socket_path` and
  // `sdk_heartbeat_check_ms` are handed to every child ("AGENT_FRAMEWORK_SOCKET",
  // "QUELMO_SDK_HEARTBEAT_CHECK_MS"); `child_process_shutdown_ms` is the grace a stopped child
  // gets between SIGTERM and SIGKILL; `restart_backoff_jitter` chooses how restart delays are
  // drawn; children are started on `blocking` (not null, shared with its other users). Fails only
  // as any allocation does.
  [[nodiscard]] static ProcessManager new_full(std::string socket_path, std::uint64_t child_process_shutdown_ms,
                                               config::RestartBackoffJitter restart_backoff_jitter,
                                               std::uint64_t sdk_heartbeat_check_ms,
                                               std::shared_ptr<agent_async::BlockingPool> blocking);

  // Logs "Spawning extension process", launches `config` and records the child under its name
  // with restart count 0, then sends `Started` (attempt 0). Fails, recording nothing and sending
  // nothing, with `already_supervised` when the name is in the table already (the child running
  // under it is kept), with `launch_failed` when the system refuses to start the program, and
  // with `watch_failed` when the started child cannot be watched (it is killed then), and with
  // `spawn_cancelled` when the awaiting coroutine is cancelled while it waits for the table or
  // before the launch is under way (once it is, the spawn goes on to its end).
  [[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> spawn(ProcessConfig config) const;

  // One supervision pass under the write lock: every child that ended is reported (`Exited`) and,
  // as its record allows, removed, given up (`GaveUp`), or scheduled for a restart (`Restarting`)
  // that happens at the first pass at or after the scheduled time (`Started`); a failed restart
  // is logged and retried at the next pass. A child found running has its delay reset to the
  // record's initial one. Never fails; a cancelled wait for the lock skips the pass.
  [[nodiscard]] agent_async::Task<void> check_and_restart() const;

  // Stops the child recorded under `name`, if any, holding the write lock throughout: removes it
  // from the table, sends SIGTERM, waits up to the grace period for its end ("Extension process
  // exited gracefully"), else kills it ("Force killing extension process") and waits for that;
  // then sends `Stopped`. Nothing happens for a name not in the table.
  [[nodiscard]] agent_async::Task<void> stop(std::string name) const;

  // Stops every child recorded now, one after another, in the table's order (names copied under
  // the read lock). Takes up to the number of children times the grace period, plus the kills.
  [[nodiscard]] agent_async::Task<void> stop_all() const;

  // The receiving side of the event queue the first time; none afterwards. Events sent before it
  // is taken wait in the queue; once it is dropped, events are dropped silently. Never waits.
  [[nodiscard]] agent_async::Task<std::optional<agent_async::QueueReceiver<ProcessEvent>>> take_event_receiver()
      const;

 private:
  explicit ProcessManager(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace agent_runtime::process
