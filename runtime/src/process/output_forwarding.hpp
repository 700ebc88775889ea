#pragma once

// Forwarding the output of a supervised extension process to the log: one task per pipe reads it
// through an 8192-byte buffer as long as the child (or anything that inherited the pipe) keeps
// it open, and logs every line (output_lines.hpp) with the fields "extension" and "stream":
// standard output at info level, standard error at warn level. Bytes that are not UTF-8 are shown
// with U+FFFD in their place and reading goes on, so the child never blocks on a full pipe while
// the runtime runs. The task ends silently at the end of the stream or at a read error.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "agent_async/task.hpp"
#include "agent_sandbox/process/owned_fd.hpp"

namespace agent_runtime::process {

// Which output of the child a pipe carries.
enum class OutputStream : std::uint8_t {
  standard_output,  // "stdout", info level
  standard_error,   // "stderr", warn level
};

// Logs `line` (raw bytes, made UTF-8) as the message of one event of the extension `name`, with
// the fields extension and stream ("stdout" at INFO, "stderr" at WARN). Thread-safe.
void log_output_line(std::string_view name, OutputStream stream, std::string_view line);

// Registers `pipe` with the reactor of `executor` and starts the task that forwards it, on that
// executor. Returns the reactor's error when registering fails (the pipe is closed then and no
// task runs).
[[nodiscard]] std::error_code start_forwarding(const boost::asio::any_io_executor& executor,
                                               agent_sandbox::process::OwnedFd pipe, std::string name,
                                               OutputStream stream);

}  // namespace agent_runtime::process
