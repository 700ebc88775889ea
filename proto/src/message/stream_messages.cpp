/*
 * Declares the JSON fields of the four stream records: open, chunk, steer and close. Each record
 * names its stream by stream_id as its first field. The list order is the order the record codec
 * writes their keys in, and the Fields specializations are placed before the explicit codec
 * instantiations that read them, as the language requires.
 */
#include "agent_proto/message/stream_messages.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

using encoding::field;

template <>
struct encoding::Fields<StreamOpenMsg> {
  static constexpr auto value = encoding::record("StreamOpenMsg",
      field("stream_id", &StreamOpenMsg::stream_id),
      field("purpose", &StreamOpenMsg::purpose),
      field("metadata", &StreamOpenMsg::metadata).defaulted());
};

template <>
struct encoding::Fields<StreamChunkMsg> {
  static constexpr auto value = encoding::record("StreamChunkMsg",
      field("stream_id", &StreamChunkMsg::stream_id),
      field("seq", &StreamChunkMsg::seq),
      field("data", &StreamChunkMsg::data),
      field("is_partial", &StreamChunkMsg::is_partial).defaulted());
};

template <>
struct encoding::Fields<StreamSteerMsg> {
  static constexpr auto value = encoding::record("StreamSteerMsg",
      field("stream_id", &StreamSteerMsg::stream_id),
      field("signal", &StreamSteerMsg::signal));
};

template <>
struct encoding::Fields<StreamCloseMsg> {
  static constexpr auto value = encoding::record("StreamCloseMsg",
      field("stream_id", &StreamCloseMsg::stream_id),
      field("status", &StreamCloseMsg::status),
      field("final_data", &StreamCloseMsg::final_data),
      field("error", &StreamCloseMsg::error));
};

template struct encoding::RecordCodec<StreamOpenMsg>;
template struct encoding::RecordCodec<StreamChunkMsg>;
template struct encoding::RecordCodec<StreamSteerMsg>;
template struct encoding::RecordCodec<StreamCloseMsg>;

}  // namespace agent_proto
