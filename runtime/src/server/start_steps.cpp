/*
 * Holds stateless helpers used while the server starts. One reads the conformance gate's address
 * from a switch and a raw value. Others build the errors reported when the gate, the socket bind
 * or the TLS setup fails, and one logs the outcome of the recovery sweep of pending approvals.
 * None depends on another, so they can be called in any order.
 */
#include "agent_runtime/server/start_steps.hpp"

#include <string>

#include <fmt/format.h>

#include "agent_log/dispatch.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "server/log_target.hpp"

namespace agent_runtime::server {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

std::optional<std::string> conformance_gate_url(bool switched_on, const char* value) {
  // Invalid UTF-8 is treated like an unset value, not as an error; so, below, is a value of only
  // white space.
  if (!switched_on || value == nullptr || !agent_proto::text::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = agent_proto::text::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

FrameworkError conformance_gate_failed(const FrameworkError& failure) {
  // Details, when present, are written as JSON text; when absent, the message shows the word null.
  const std::string details = failure.details ? agent_proto::json::dump(*failure.details) : std::string("null");
  return FrameworkError(
      FrameworkErrorCode::InternalError,
      fmt::format("Storage startup conformance gate failed (ADR-062): code={}, message={}, details={}. Aborting "
                  "startup so production data is not written into a non-conformant store. To skip the gate, set "
                  "[storage] startup_conformance_gate = false in framework.toml (env: "
                  "QUELMO_STORAGE_STARTUP_GATE=false).",
                  agent_proto::camel_case_name(failure.code), failure.message, details));
}

FrameworkError socket_bind_failed(std::string_view path, std::string_view reason) {
  return FrameworkError(FrameworkErrorCode::InternalError,
                        fmt::format("cannot bind socket path '{}': {}", path, reason));
}

FrameworkError tls_config_failed(const tls::ServerConfigError& failure) {
  // The cause is appended after ": " only when present, e.g. message "bad key" with cause "no
  // file" gives "bad key: no file".
  if (!failure.cause) return FrameworkError(FrameworkErrorCode::InternalError, failure.message);
  return FrameworkError(FrameworkErrorCode::InternalError, failure.message + ": " + *failure.cause);
}

void log_recovery_sweep(const std::expected<std::uint64_t, FrameworkError>& outcome) {
  if (outcome) {
    // A sweep that changed no approval logs nothing.
    if (*outcome > 0) {
      const std::string message =
          fmt::format("HITL recovery sweep flipped {} expired pending approval(s) to deny(timeout)", *outcome);
      agent_log::info(kServerLogTarget, message);
    }
    return;
  }
  // Only an internal error is logged as a warning; any other failure code is taken as an expected
  // skip and logged at info.
  const auto level =
      outcome.error().code == FrameworkErrorCode::InternalError ? agent_log::Level::warn : agent_log::Level::info;
  agent_log::log(level, kServerLogTarget, fmt::format("HITL recovery sweep skipped: {}", outcome.error().message));
}

}  // namespace agent_runtime::server
