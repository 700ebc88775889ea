#pragma once

// One frame of a stream that an extension sends to the runtime: its "stream_open",
// "stream_chunk", "stream_steer" or "stream_close" message, each record carrying its own stream
// id. The stream router buffers and fans out frames; what a frame means to its producer and its
// subscribers is theirs.

#include <string>
#include <variant>

#include "agent_proto/message/stream_messages.hpp"

namespace agent_runtime::streams {

struct StreamFrame
    : std::variant<agent_proto::StreamOpenMsg, agent_proto::StreamChunkMsg, agent_proto::StreamSteerMsg,
                   agent_proto::StreamCloseMsg> {
  using variant::variant;

  // The id of the stream the frame belongs to.
  [[nodiscard]] const std::string& stream_id() const;

  // True for a close frame, the last of its stream.
  [[nodiscard]] bool is_close() const { return std::holds_alternative<agent_proto::StreamCloseMsg>(*this); }

  friend bool operator==(const StreamFrame&, const StreamFrame&) = default;
};

}  // namespace agent_runtime::streams
