#pragma once

// One sandboxed run: what to start, under which policy, with which input and time limit
// (`SpawnRequest`), and what came back from a run that completed (`SandboxedOutput`). A run
// whose program ended with a non-zero status, or was ended by a signal, is a completed run; only
// failures to start, collect or finish in time, and refusals of the policy, are errors.
//
// The request owns all its data (a copy of the resolved policy included), so an operation that
// holds it needs nothing from its caller. The fields `stdin`, `stdout` and `stderr` of the
// system's records are named `stdin_bytes`, `stdout_bytes` and `stderr_bytes` here: the C
// library defines the plain names as macros.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_sandbox/backend/backend_kind.hpp"
#include "agent_sandbox/child_starts.hpp"
#include "agent_sandbox/policy/policy_resolver.hpp"
#include "agent_sandbox/policy/sandbox_config.hpp"

namespace agent_sandbox {

// The most bytes kept of each output stream of a run; what a child writes beyond it is read and
// dropped, and the output says that the stream was cut.
inline constexpr std::size_t kMaxCapturedBytes = std::size_t{16} * 1024 * 1024;

struct SpawnRequest {
  // The configuration scope the run is made for; the audit event names it.
  policy::ResolvedScope scope;
  // The time limit of the run. Without one, the unconfined runner waits as long as the child
  // runs and the confined backends allow 60 seconds.
  std::optional<std::chrono::nanoseconds> timeout;
  // The resolved policy of the call: the backends read its effective, declared and granted lists.
  policy::EffectivePolicy policy;
  // The program: a path, or a bare name looked up in the server's PATH.
  std::filesystem::path program;
  // The arguments after the program, in order.
  std::vector<std::string> args;
  // Written to the child's standard input, which is then closed.
  std::string stdin_bytes;
  // The working directory of the started process; the server's when absent.
  std::optional<std::filesystem::path> cwd;
  // How a failure of the confined run is treated.
  policy::SandboxMode mode = policy::SandboxMode::enforce;
  // The pool the child runs on: started on one of its threads (the start holds its thread until
  // the program has been executed), then fed, read and awaited on the pool's io_context, so that
  // none of the child's work falls on the awaiting coroutine's thread; only the result comes
  // back. The runtime hands its blocking pool. None runs the child on the awaiting coroutine's
  // thread.
  std::shared_ptr<agent_async::BlockingPool> child_pool;
  // Bounds how many children of the runs sharing it are starting at once (see ChildStarts). The
  // runtime hands one for all its runs. None starts the child at once.
  std::shared_ptr<ChildStarts> child_starts;
};

struct SandboxedOutput {
  // What the child wrote to its standard output and standard error, at most kMaxCapturedBytes
  // each.
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit status (0 to 255) when the process ended by itself; absent when a signal ended it.
  std::optional<std::int32_t> exit_code;
  // The backend that ran the child: unrestricted for the unconfined runner (also when a
  // confined backend fell back to it), bubblewrap or docker for a confined run.
  backend::BackendKind backend = backend::BackendKind::unrestricted;
  // Whether the child wrote more than kMaxCapturedBytes to the stream, so that the bytes above
  // are its first kMaxCapturedBytes only.
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  friend bool operator==(const SandboxedOutput&, const SandboxedOutput&) = default;
};

using SpawnResult = std::expected<SandboxedOutput, agent_proto::FrameworkError>;

}  // namespace agent_sandbox
