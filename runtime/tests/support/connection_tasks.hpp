#pragma once

// Stand-ins for a connection owner's tasks, for the router's tests and benchmarks: reading a
// queue's next value, reading the envelopes an outbox hands its writer, the writer task that
// drains a connection's outbox into its socket, and the reader task that hands every Response
// read from the socket to the router.
// The server's own connection tasks do more (registration, dispatch of every message kind).

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_stream.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/router/router.hpp"

namespace agent_runtime::test_support {

// The next value of `queue`, waiting for one; none once the queue has ended.
template <class T>
agent_async::Task<std::optional<T>> next_value(agent_async::QueueReceiver<T>& queue) {
  for (;;) {
    co_await queue.wait();
    auto value = queue.try_recv();
    if (value) co_return std::move(*value);
    if (value.error() == agent_async::QueueRecvError::closed) co_return std::nullopt;
  }
}

// The envelopes of the next batch `outbox` hands its writer, in order, as the peer reads them;
// none once the outbox has ended (or a frame of the batch does not decode).
inline agent_async::Task<std::optional<std::vector<agent_proto::Envelope>>> next_envelopes(
    router::ConnectionOutbox& outbox) {
  std::string frames;
  const bool taken = co_await outbox.take(frames);
  if (!taken) co_return std::nullopt;
  std::vector<agent_proto::Envelope> envelopes;
  for (;;) {
    auto decoded = agent_proto::codec::decode_from_bytes(frames);
    if (!decoded) co_return std::nullopt;
    if (!*decoded) break;
    envelopes.push_back(std::move(**decoded));
  }
  co_return envelopes;
}

// Writes every batch of `outbox` to `socket`, until the outbox ends or a write fails.
inline agent_async::Task<void> write_frames(agent_proto::codec::UnixStream& socket, router::Outbox outbox) {
  std::string frames;
  for (;;) {
    frames.clear();
    const bool taken = co_await outbox->take(frames);
    if (!taken) co_return;
    auto written = co_await agent_proto::codec::write_frames(socket, frames);
    if (!written) co_return;
  }
}

// Reads frames from `socket` until it fails or ends, and hands every Response to `router`.
inline agent_async::Task<void> read_responses(agent_proto::codec::UnixStream& socket, router::Router router) {
  for (;;) {
    auto envelope = co_await agent_proto::codec::read_envelope(socket);
    if (!envelope) co_return;
    auto message = envelope->to_message();
    if (!message) continue;
    if (auto* response = std::get_if<agent_proto::ResponseMsg>(&*message)) {
      router.handle_response(envelope->correlation_id, std::move(*response));
    }
  }
}

}  // namespace agent_runtime::test_support
