#pragma once

// What a connection makes of one frame it has read, on either transport: the frame's envelope and
// the message the envelope carries. Decoding costs in proportion to the frame, so a connection
// decodes a large frame (agent_proto/codec/large_frame.hpp) on the server's CPU pool and awaits
// it before it reads on, and decodes any other frame in place: its messages keep their order, and
// its io thread, which serves every other connection too, is never held by a large one.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server {

struct IncomingFrame {
  // The frame's envelope, or the decoder's error, which ends the connection's reading.
  std::expected<agent_proto::Envelope, agent_proto::FrameworkError> envelope;
  // With an envelope: the message it carries, or the text under which the connection reports a
  // conversion that failed (Envelope::describe_conversion_failure). Without one: an empty text.
  std::expected<agent_proto::Message, std::string> message;
};

// The frame whose decoding gave `decoded`, with the envelope's message converted. Pure; callable
// from any thread.
[[nodiscard]] inline IncomingFrame incoming_frame(
    std::expected<agent_proto::Envelope, agent_proto::FrameworkError> decoded) {
  if (!decoded) return IncomingFrame{std::move(decoded), std::unexpected(std::string())};
  auto message = decoded->to_message();
  if (!message) {
    // The description measures the payload's text: for a large frame that is work of its own
    // size, done here with the rest of the decoding.
    std::string failure = decoded->describe_conversion_failure(message.error());
    return IncomingFrame{std::move(decoded), std::unexpected(std::move(failure))};
  }
  return IncomingFrame{std::move(decoded), std::move(*message)};
}

// The pool a frame whose text is `text_bytes` long is decoded on: the server's CPU pool for a
// large frame, none (in place) for any other frame or when the server has no pool.
[[nodiscard]] inline agent_async::BlockingPool* decoding_pool(const RuntimeServer& server, std::size_t text_bytes) {
  if (!agent_proto::codec::is_large_frame(text_bytes)) return nullptr;
  return server.cpu().get();
}

// A frame's decoding into its envelope, or the decoder's error.
using FrameDecoder = std::function<std::expected<agent_proto::Envelope, agent_proto::FrameworkError>()>;

// The frame `decode` gives, decoded and converted on `pool`; the caller resumes on its own
// executor. `decode` may refer to the caller's locals, which stay alive while it awaits; it is
// called once, on a thread of the pool. None when the awaiting coroutine was cancelled meanwhile
// (the server stopping): the pool's work is not cancelled, but the frame is dropped and the
// caller ends its reading as after a cancelled read, since any further co_await of it would
// throw and skip its clean-up.
[[nodiscard]] inline agent_async::Task<std::optional<IncomingFrame>> decode_on(agent_async::BlockingPool& pool,
                                                                               FrameDecoder decode) {
  std::optional<IncomingFrame> incoming;
  // Built apart from the co_await: a capturing lambda inside its operand is miscompiled by GCC 12.
  std::function<void()> work = [&incoming, &decode] { incoming.emplace(incoming_frame(decode())); };
  co_await pool.run(std::move(work));
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  co_return incoming;
}

// Frees a large frame's decoded values and `bytes`, what the frame was read into, on `pool` (the
// one it was decoded on): freeing them costs time that grows with them.
template <class Bytes>
void release_on(agent_async::BlockingPool& pool, IncomingFrame incoming, Bytes bytes) {
  agent_async::destroy_on(pool, std::move(incoming));
  agent_async::destroy_on(pool, std::move(bytes));
}

}  // namespace agent_runtime::server
