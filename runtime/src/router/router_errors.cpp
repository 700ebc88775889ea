/*
 * Builds the framework errors the router reports when an extension is not connected, a send or
 * write to it fails, a reply channel closes, or a request times out. Each carries InternalError
 * except the timeout, which carries ToolTimeout, and each names the extension by its handle in
 * single quotes.
 */
#include "agent_runtime/router/router_errors.hpp"

#include <string>

namespace agent_runtime::router {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

namespace {

FrameworkError internal(std::string message) { return FrameworkError(FrameworkErrorCode::InternalError, std::move(message)); }

std::string quoted(std::string_view handle) { return "'" + std::string(handle) + "'"; }

}  // namespace

FrameworkError not_connected(std::string_view handle) {
  return internal("Extension " + quoted(handle) + " is not connected");
}

FrameworkError request_send_failed(std::string_view handle) {
  return internal("Failed to send request to extension " + quoted(handle));
}

FrameworkError envelope_send_failed(std::string_view handle) {
  return internal("Failed to send envelope to extension " + quoted(handle));
}

FrameworkError response_send_failed(std::string_view handle) {
  return internal("Failed to write Response to extension " + quoted(handle));
}

FrameworkError reply_channel_closed() { return internal("Response channel closed unexpectedly"); }

// The timeout is printed as a plain decimal count of milliseconds, so 5000 gives "timed out after
// 5000ms".
FrameworkError request_timed_out(std::string_view handle, std::uint64_t timeout_ms) {
  return FrameworkError(FrameworkErrorCode::ToolTimeout,
                        "Request to " + quoted(handle) + " timed out after " + std::to_string(timeout_ms) + "ms");
}

}  // namespace agent_runtime::router
