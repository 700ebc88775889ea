#pragma once

// How many children of runs may be starting at once. Starting a process and ending a short one
// is the costly part of a run for the kernel (the new address space, the program's loading, its
// tear-down), and the kernel does much of it where it cannot be preempted: a burst of fifty runs
// started together keeps every CPU inside such work, and whatever else wakes up on the host, the
// server's own threads included, waits behind it. A run takes a permit before its child is
// started and gives it back when the run ends or `window` after the permit was taken, whichever
// comes first: a burst starts a few children at a time, while a child that goes on running
// (waiting on a network, a long computation) holds no later run up past its start. The time a
// run waits for a permit is not part of its time limit, which counts from its child's start.

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "agent_async/semaphore.hpp"

namespace agent_sandbox {

// How long a run keeps its permit at most.
inline constexpr std::chrono::milliseconds kChildStartWindow{50};

struct ChildStarts {
  // `permits` children (at least one) in their start at once, each for at most `window`.
  explicit ChildStarts(std::size_t permits, std::chrono::nanoseconds window = kChildStartWindow)
      : permits(std::max<std::size_t>(permits, 1)), window(window) {}

  agent_async::Semaphore permits;
  std::chrono::nanoseconds window;
};

// The permits for a server that may use `cpus` CPUs: half of them, at least one, so that a burst
// of starts leaves the other half to everything else.
[[nodiscard]] constexpr std::size_t child_start_permits(std::size_t cpus) noexcept {
  return std::max<std::size_t>(cpus / 2, 1);
}

}  // namespace agent_sandbox
