#pragma once

// The shutdown signals of `quelmo start`: one listener for SIGINT and SIGTERM, installed when the
// runtime is ready and kept until the command returns. The first signal it reports starts the
// drain, a second one cuts the drain short, and any signal after that is taken by the listener
// and ignored, so no signal kills the process with its default effect while the runtime stops.
// Before the listener exists the two signals keep their default effect. It does not decide what
// a signal leads to; the start command does.

#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include "agent_async/task.hpp"

namespace agent_cli::shutdown {

// Which signal ended the wait for the first one.
enum class ShutdownSignal : unsigned char {
  CtrlC,    // SIGINT
  Sigterm,  // SIGTERM
};

// "CtrlC" or "Sigterm": how the signal is named in the log.
[[nodiscard]] std::string_view debug_name(ShutdownSignal signal) noexcept;

class ShutdownSignals {
 public:
  // Starts catching SIGINT and SIGTERM on the awaiting coroutine's executor. A signal that
  // cannot be caught is remembered and reported by the waits; installing itself never fails.
  // Run it on the runtime's io_context.
  [[nodiscard]] static agent_async::Task<ShutdownSignals> install();

  ShutdownSignals(ShutdownSignals&&) noexcept;
  ShutdownSignals& operator=(ShutdownSignals&&) noexcept;
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  // Stops catching: from then on the two signals have their default effect again.
  ~ShutdownSignals();

  // Completes with the first signal caught since `install` (SIGINT when both are pending).
  // Error: the system's error when SIGTERM could not be caught. When SIGINT could not be caught,
  // or the wait itself fails, it completes at once with `CtrlC`. Await it from one coroutine at a
  // time; the object must outlive the wait.
  [[nodiscard]] agent_async::Task<std::expected<ShutdownSignal, std::error_code>> wait_for_shutdown_signal();

  // Completes when a further SIGINT or SIGTERM is caught; at once when one of them could not be
  // caught or the wait fails. Cancellable (the drain race drops it). Same rules as above.
  [[nodiscard]] agent_async::Task<void> wait_for_force_shutdown();

 private:
  struct Listener;
  explicit ShutdownSignals(std::unique_ptr<Listener> listener);

  std::unique_ptr<Listener> listener_;
};

}  // namespace agent_cli::shutdown
