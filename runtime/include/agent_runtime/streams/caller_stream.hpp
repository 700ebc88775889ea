#pragma once

// Sending a stream's messages to the connection that asked for the stream. Streamed workflow
// runs and streamed model completions answer their request at once and then send the caller
// "stream_open", numbered "stream_chunk"s and a "stream_close" through this one function, each
// as an envelope from "runtime" queued on the caller's outbox. It keeps no state: numbering the
// chunks and deciding what a failed send means belong to the stream's task.

#include <string_view>

#include "agent_proto/message/message.hpp"

namespace agent_runtime::router {
class Router;
}

namespace agent_runtime::streams {

// Queues `message`, wrapped in a new envelope from "runtime", on the outbox of connection
// `caller` through `router`. True when it was queued, and also when no envelope could be made
// (no correlation id could be drawn: the message is skipped); false when the send failed: the
// caller is not connected, its outbox has ended, or the frame passes the size limit. Never
// waits for the caller (a full outbox gives the caller up as a slow consumer); any thread.
[[nodiscard]] bool send_to_caller(const router::Router& router, std::string_view caller, agent_proto::Message message);

}  // namespace agent_runtime::streams
