#pragma once

// The drain of `quelmo start`: after the first shutdown signal it waits, for at most the drain
// window, until no workflow run is active, reading the count every 50 milliseconds and once more
// at the end of the window; a second signal cuts the wait short. It neither refuses new work nor
// cancels runs: it only waits.

#include <chrono>
#include <cstddef>
#include <functional>

#include "agent_async/task.hpp"
#include "agent_cli/shutdown/drain_window.hpp"

namespace agent_cli::shutdown {

// How the drain ended.
enum class DrainOutcome : unsigned char {
  Idle,      // no run was active
  TimedOut,  // the window ended with runs still active
  Forced,    // a second signal arrived
};

// The number of workflow runs active now; called on the drain's coroutine, never concurrently.
using ActiveCount = std::function<std::size_t()>;

// The period between two reads of the count.
inline constexpr std::chrono::milliseconds kDrainPollInterval{50};

// True (idle) as soon as `count` gives 0, false (still busy) when the window has passed with runs
// active. The count is read at once (0: idle without waiting; a zero window: busy without
// waiting), then every `kDrainPollInterval` until the end of the window, and once more at that
// end, whose answer decides. A window too long for the clock (beyond `agent_async::kMaxTimerMs`)
// has no end: the drain then waits for idle only. Cancellable; a cancelled drain ends busy. Never
// fails. Run it on the runtime's io_context.
[[nodiscard]] agent_async::Task<bool> drain_until_idle(ActiveCount count, DrainWindow window);

// `drain_until_idle(count, window)` raced against `force`: the first of the two to end decides,
// Idle or TimedOut from the drain, Forced from `force`; the other is cancelled and awaited.
// `force` must be cancellable (the second-signal wait is). Never fails.
[[nodiscard]] agent_async::Task<DrainOutcome> drain_until_idle_or_forced(ActiveCount count,
                                                                        agent_async::Task<void> force,
                                                                        DrainWindow window);

}  // namespace agent_cli::shutdown
