#pragma once

// The request handler that attaches a connection to a running stream: "stream.subscribe" opens
// a subscription on the stream router and, once its answer has been queued, relays the stream's
// frames to the calling connection under the caller's own subscription id.

#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/server/method_table.hpp"
#include "agent_runtime/streams/stream_router.hpp"

namespace agent_runtime::server::methods {

// "stream.subscribe": subscribes the calling connection to the stream named by the text
// parameter "source_id", for the caller's organisation (every organisation in single-tenant
// mode and for a "super_admin" caller), and answers {"subscription_id": the text parameter
// "subscription_id"}. The relay of the frames (`forward_frames`) starts after the Response has
// been queued. Errors, INTERNAL_ERROR and nothing subscribed: "stream.subscribe missing
// 'source_id'", "stream.subscribe missing 'subscription_id'"; the caller's organisation check
// unchanged.
[[nodiscard]] agent_async::Task<MethodResult> stream_subscribe(std::shared_ptr<const RuntimeServer> server,
                                                               const agent_proto::Json& params,
                                                               const auth::Principal& caller,
                                                               const std::string& handle);

// Sends every frame that `frames` yields to connection `handle` as the stream message of the
// frame's kind, with source "runtime" and `subscription_id` in place of the frame's stream id,
// one at a time in order. Ends after the close frame, when the queue ends, or when a send fails
// (the connection has gone or its outbox has ended; its handle never comes back); the queue is
// dropped then. A frame whose envelope cannot be made is skipped. Reports nothing. Holds no
// reference to the server.
[[nodiscard]] agent_async::Task<void> forward_frames(router::Router router, std::string handle,
                                                     std::string subscription_id, streams::FrameReceiver frames);

}  // namespace agent_runtime::server::methods
