#pragma once

// The entry of the `quelmo` program: it builds the process's one runtime (the io_context and its
// threads, the blocking pool and the CPU pool), runs the main body in it to completion, shuts the
// runtime down (tasks still pending are dropped without running again, work handed to the pools
// is waited for) and turns the outcome into the exit status: the main body's own status, 1 after
// printing a failed command's error, 101 when the runtime cannot be built or an exception escapes
// the main body.

#include <cstddef>
#include <functional>

#include "agent_async/task.hpp"
#include "agent_cli/main_body.hpp"

namespace quelmo {

// The thread counts of the runtime.
struct RuntimeSizes {
  std::size_t io_threads = 1;
  std::size_t blocking_threads = 1;
  std::size_t cpu_threads = 1;
};

// The sizes the program runs with, from the CPUs this process may use (`usable_cpus`: its
// affinity mask bounded by its control group's CPU quota, not the host's hardware threads):
// - one io_context thread, on which every connection, request and run lives, so that an answer
//   resumes its waiter without waking another thread;
// - one CPU thread per usable CPU, for the work that computes (password hashing, large frames,
//   schema compilation): more would only take turns on the same CPUs;
// - one blocking thread per usable CPU and at least four, for the work that waits (databases,
//   files, child processes): such threads mostly sleep, so even a process with one CPU keeps
//   room for a few waits side by side.
// Reads a few small files of the system; call it at start-up.
[[nodiscard]] RuntimeSizes default_runtime_sizes();

// The body the entry runs: `main_body` in the program, a stand-in in tests.
using MainBody = std::function<agent_async::Task<MainOutcome>(ProgramContext&)>;

// Builds the runtime with `sizes`, hands its blocking and CPU pools to `context`, runs `body`
// with it and returns the exit status. Once the body has ended and the runtime is shut down, waits
// up to two seconds for the log lines still queued to be written. Writes to `context.standard_error`
// (after flushing `context.standard_output`): "Failed building the Runtime: " and the system's reason when a
// thread cannot be started (101); the error report of a failed body (1); "Internal error: " and
// the exception's description when one escapes the body (101); when the body ended on its own
// terms but the final flush of `context.standard_output` fails, the report of "Failed to write
// output: " and the system's reason (1). Blocks the calling thread until the body has ended and
// the runtime is shut down.
[[nodiscard]] int run_program(ProgramContext context, const MainBody& body, RuntimeSizes sizes);

// The program: `run_program` with the process's arguments, environment and standard streams,
// the colour choice for them, `main_body` and the default sizes. SIGPIPE is ignored for the
// whole process first, so a write to a pipe whose reader has gone fails with EPIPE and is
// reported instead of ending the program.
int main(int argc, char** argv);

}  // namespace quelmo
