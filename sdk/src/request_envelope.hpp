#pragma once

// A client request on the wire: the envelope that carries it (source "client", "timeout_ms"
// 30000) and the test that picks its answer among incoming Responses by correlation id. Shared
// by plain requests and streamed workflow runs.

#include <expected>
#include <string>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"

namespace agent_sdk::client {

// The envelope of the request `method` with `params`. Error: PROTO_CODEC_ERROR "Failed to create
// envelope: {reason}" when the envelope cannot be made.
[[nodiscard]] std::expected<agent_proto::Envelope, agent_proto::FrameworkError> make_request_envelope(
    std::string method, agent_proto::Json params);

// Whether the Response `reply` answers the request sent under `correlation_id`. The runtime
// echoes the request's id; another id is a late answer to an earlier request that already failed
// here, and is logged at debug level as skipped.
[[nodiscard]] bool is_answer_to(const agent_proto::Envelope& reply, const std::string& correlation_id);

}  // namespace agent_sdk::client
