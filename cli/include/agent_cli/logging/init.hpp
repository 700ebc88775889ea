#pragma once

// Logging set-up of the `quelmo` program: installs, once per process, the subscriber through
// which every log event and span passes, and routes spdlog's records into it. It reads the
// environment once, when called; it never fails: a problem is reported on standard error and
// logging goes on in a reduced form.

#include <string_view>

#include "agent_cli/environment.hpp"

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace agent_cli::logging {

// Sets up logging, in this order:
// 1. The filter: SPDLOG_LEVEL when it is set, UTF-8 and reads strictly; otherwise `log_level`
//    read leniently, each piece left out noted on standard error ("ignoring `x`: reason").
// 2. The format: `select_format` with QUELMO_LOG_FORMAT (unset when not UTF-8) and whether
//    standard error (file descriptor 2) is a terminal; human lines have colours unless NO_COLOR
//    is set and not empty.
// 3. Trace export when QUELMO_OTLP_ENDPOINT is set and UTF-8 (the empty text too): the exporter's
//    settings are read now and its channel is made at the first send. Settings that cannot be
//    used are reported as "quelmo: failed to install OTLP tracer (install OTLP pipeline: {reason});
//    logs still active without distributed tracing" and logging goes on without export.
// 4. The subscriber is installed, spdlog's default logger is routed into it, the batch task is
//    started on `executor`, and with export "OTLP tracer installed" is logged at INFO with the
//    field `endpoint` (the variable's value without user-info), target "agent_cli::logging".
// A second call keeps the first installation and changes nothing. Lines go to standard error,
// written by a thread of their own (`LogSubscriber`); `agent_log::flush` waits for them. Call it
// once, early, on a thread of the io_context that `executor` belongs to.
void init(std::string_view log_level, const quelmo::EnvironmentLookup& environment,
          const boost::asio::any_io_executor& executor);

}  // namespace agent_cli::logging
