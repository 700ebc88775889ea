#pragma once

// The WebSocket transport of the client: opening a plain WebSocket to a "ws://" URL and the two
// tasks that serve it. Each binary message carries one frame. The reader queues the envelope of
// each binary message for the client; a message without a complete frame is logged ("WS binary
// frame did not hold a complete envelope") and skipped, one whose frame does not decode too ("WS
// envelope decode failed", field `error`), bytes after the first frame are dropped, and text
// messages are ignored; the end of the stream, an error or a Close message ends it. A message
// longer than a frame of the size limit ends it as well (the WebSocket layer refuses it before
// it is read whole). The writer sends each envelope of the client's outgoing queue as one binary
// message; when the queue ends, or an envelope cannot be encoded ("WS envelope encode failed") or
// sent ("WS sink send failed", field `error`), it sends one Close message (no code, no reason)
// and ends. Log events are WARN with target "agent_sdk". Both tasks run on the stream's strand.

#include <expected>
#include <string>

#include "agent_async/task.hpp"
#include "agent_sdk/client/runtime_client.hpp"

namespace agent_sdk::client {

// How long the TCP connection and the upgrade together may take.
inline constexpr int kWebSocketConnectSeconds = 30;

// Opens a WebSocket to `url` ("ws://host[:port][/path]", port 80 when absent), starts both
// tasks on a new strand of the awaiting coroutine's executor and returns the client's queue
// ends. The host name is resolved and the first address that accepts is used. A "wss://" URL
// makes the TCP connection, drops it and fails with "TLS is not supported". When `sends_api_key`
// is set and the host is not loopback ("localhost" or a loopback address), logs a WARN first
// ("API key sent in clear over ws:// to a non-loopback host", field `host`); the key is never
// logged. Fails with the URL reader's, the resolver's or the connection's error text, or "timed
// out after 30 s" when the connection and upgrade have not ended within that time.
[[nodiscard]] agent_async::Task<std::expected<ClientQueues, std::string>> connect_ws(
    std::string url, bool sends_api_key);

}  // namespace agent_sdk::client
