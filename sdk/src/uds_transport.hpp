#pragma once

// The Unix-domain socket transport of the client: opening the connection and the two tasks that
// serve it. The reader reads frames and queues their envelopes for the client; any read failure
// (end of stream, an I/O error, a length above the frame-size limit, a text that is not an
// envelope) ends it silently, and its end closes the client's incoming queue. The writer takes
// envelopes from the client's outgoing queue and writes them as frames; a write failure is
// logged ("UDS writer failed", WARN, target "agent_sdk", field `error`) and ends it. When the
// writer ends it shuts the socket's sending direction, so the runtime sees the end of the
// stream. Both tasks run on the socket's strand; they share the socket and nothing else.

#include <expected>
#include <memory>
#include <string>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/codec/frame_stream.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_sdk/client/runtime_client.hpp"

namespace agent_sdk::client {

// Starts the reader task on the socket's executor and returns at once.
void spawn_uds_reader(std::shared_ptr<agent_proto::codec::UnixStream> socket,
                      agent_async::QueueSender<agent_proto::Envelope> incoming);

// Starts the writer task on the socket's executor and returns at once.
void spawn_uds_writer(std::shared_ptr<agent_proto::codec::UnixStream> socket,
                      agent_async::QueueReceiver<agent_proto::Envelope> outgoing);

// Connects once to the socket at `path` (no retry, no time limit), starts both tasks on a new
// strand of the awaiting coroutine's executor and returns the client's queue ends. Fails with
// the system's text and error number ("No such file or directory (os error 2)").
[[nodiscard]] agent_async::Task<std::expected<ClientQueues, std::string>> connect_uds(std::string path);

}  // namespace agent_sdk::client
