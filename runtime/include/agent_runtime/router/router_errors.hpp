#pragma once

// Every error the router makes itself, each built in one place with its code and exact wording:
// an extension that is not connected, a connection queue that is closed (one text per kind of
// send), a reply slot that ended without a reply, and a request that timed out. All are
// INTERNAL_ERROR except the time-out, which is TOOL_TIMEOUT for every method. None is retryable,
// none carries details or partial output. Errors that an extension sends back are not made here:
// the router passes them on unchanged. Names are inserted as they are, never escaped.

#include <cstdint>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::router {

// INTERNAL_ERROR "Extension '{handle}' is not connected".
[[nodiscard]] agent_proto::FrameworkError not_connected(std::string_view handle);

// INTERNAL_ERROR "Failed to send request to extension '{handle}'".
[[nodiscard]] agent_proto::FrameworkError request_send_failed(std::string_view handle);

// INTERNAL_ERROR "Failed to send envelope to extension '{handle}'".
[[nodiscard]] agent_proto::FrameworkError envelope_send_failed(std::string_view handle);

// INTERNAL_ERROR "Failed to write Response to extension '{handle}'".
[[nodiscard]] agent_proto::FrameworkError response_send_failed(std::string_view handle);

// INTERNAL_ERROR "Response channel closed unexpectedly".
[[nodiscard]] agent_proto::FrameworkError reply_channel_closed();

// TOOL_TIMEOUT "Request to '{handle}' timed out after {timeout_ms}ms".
[[nodiscard]] agent_proto::FrameworkError request_timed_out(std::string_view handle, std::uint64_t timeout_ms);

}  // namespace agent_runtime::router
