#pragma once

// The records of a stream: a sequence of items that belong together under one stream id,
// chosen by whoever starts the stream. `StreamOpenMsg` starts it, `StreamChunkMsg` carries one
// numbered item, `StreamSteerMsg` steers its producer, `StreamCloseMsg` ends it with a status.
// All four are one-way. Numbering chunks, routing streams to subscribers and keeping their
// recent frames belong to the senders and to the stream router, not to these records.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/message_kind.hpp"
#include "agent_proto/types/stream_values.hpp"

namespace agent_proto {

// "stream_id" and "purpose" are required; "metadata" is null when the key is missing. All
// three are always written.
struct StreamOpenMsg {
  static constexpr MessageKind kKind = MessageKind::StreamOpen;

  std::string stream_id;
  StreamPurpose purpose = StreamPurpose::llm_response;
  Json metadata;

  friend bool operator==(const StreamOpenMsg&, const StreamOpenMsg&) = default;
};

// "stream_id", "seq" and "data" are required ("data" may be null). "is_partial" is false when
// the key is missing, a null is of the wrong kind. All four are always written.
struct StreamChunkMsg {
  static constexpr MessageKind kKind = MessageKind::StreamChunk;

  std::string stream_id;
  std::uint64_t seq = 0;
  Json data;
  bool is_partial = false;

  friend bool operator==(const StreamChunkMsg&, const StreamChunkMsg&) = default;
};

// Both fields required and always written.
struct StreamSteerMsg {
  static constexpr MessageKind kKind = MessageKind::StreamSteer;

  std::string stream_id;
  SteerSignal signal;

  friend bool operator==(const StreamSteerMsg&, const StreamSteerMsg&) = default;
};

// "stream_id" and "status" are required and always written. "final_data" and "error" are
// absent when missing or null, and left out when absent.
struct StreamCloseMsg {
  static constexpr MessageKind kKind = MessageKind::StreamClose;

  std::string stream_id;
  StreamStatus status = StreamStatus::completed;
  std::optional<Json> final_data;
  std::optional<FrameworkError> error;

  friend bool operator==(const StreamCloseMsg&, const StreamCloseMsg&) = default;
};

template <>
struct encoding::Codec<StreamOpenMsg> : encoding::RecordCodec<StreamOpenMsg> {};
extern template struct encoding::RecordCodec<StreamOpenMsg>;

template <>
struct encoding::Codec<StreamChunkMsg> : encoding::RecordCodec<StreamChunkMsg> {};
extern template struct encoding::RecordCodec<StreamChunkMsg>;

template <>
struct encoding::Codec<StreamSteerMsg> : encoding::RecordCodec<StreamSteerMsg> {};
extern template struct encoding::RecordCodec<StreamSteerMsg>;

template <>
struct encoding::Codec<StreamCloseMsg> : encoding::RecordCodec<StreamCloseMsg> {};
extern template struct encoding::RecordCodec<StreamCloseMsg>;

}  // namespace agent_proto
