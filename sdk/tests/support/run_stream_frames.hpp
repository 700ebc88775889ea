#pragma once

// Test support: what a runtime sends for a streamed workflow run, for scripts of the stand-in
// runtime: the stream's opening, chunks carrying run events and its close, and the stream id
// and parameters of the "workflow.run_stream" request they answer. Events and results are
// written with the executor's own codecs.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/execution/dag_result.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/message/message.hpp"
#include "support/fake_runtime.hpp"

namespace agent_sdk::test_support {

// The "params" of a request envelope; null when there are none.
inline agent_proto::Json params_of(const agent_proto::Envelope& request) {
  if (!request.payload.is_object() || !request.payload.contains("params")) return agent_proto::Json();
  return request.payload.at("params");
}

// The "stream_id" the request names; empty when it names none.
inline std::string stream_id_in(const agent_proto::Envelope& request) {
  const agent_proto::Json params = params_of(request);
  if (!params.is_object() || !params.contains("stream_id") || !params.at("stream_id").is_string()) return {};
  return params.at("stream_id").get<std::string>();
}

inline agent_proto::Envelope stream_open(std::string stream_id, std::string dag_id) {
  agent_proto::StreamOpenMsg open;
  open.stream_id = std::move(stream_id);
  open.purpose = agent_proto::StreamPurpose::dag_events;
  open.metadata = agent_proto::Json::object();
  open.metadata["dag_id"] = std::move(dag_id);
  return runtime_envelope(agent_proto::Message(std::move(open)), "stream");
}

// A chunk whose "data" is `data` as it stands.
inline agent_proto::Envelope stream_chunk(std::string stream_id, std::uint64_t seq, agent_proto::Json data) {
  agent_proto::StreamChunkMsg chunk;
  chunk.stream_id = std::move(stream_id);
  chunk.seq = seq;
  chunk.data = std::move(data);
  chunk.is_partial = true;
  return runtime_envelope(agent_proto::Message(std::move(chunk)), "stream");
}

// A chunk carrying `event`.
inline agent_proto::Envelope event_chunk(std::string stream_id, std::uint64_t seq,
                                         const agent_dag::execution::DagEvent& event) {
  return stream_chunk(std::move(stream_id), seq, agent_proto::encoding::to_json(event));
}

inline agent_proto::Envelope stream_close(std::string stream_id, std::optional<agent_proto::Json> final_data,
                                          std::optional<agent_proto::FrameworkError> error = std::nullopt) {
  agent_proto::StreamCloseMsg close;
  close.stream_id = std::move(stream_id);
  close.status = error ? agent_proto::StreamStatus::error : agent_proto::StreamStatus::completed;
  close.final_data = std::move(final_data);
  close.error = std::move(error);
  return runtime_envelope(agent_proto::Message(std::move(close)), "stream");
}

// A close whose final data is `result`.
inline agent_proto::Envelope result_close(std::string stream_id, const agent_dag::execution::DagResult& result) {
  return stream_close(std::move(stream_id), agent_proto::encoding::to_json(result));
}

// The answer to a "workflow.run_stream" request: {"stream_id", "dag_id"}.
inline agent_proto::Envelope stream_answer_to(const agent_proto::Envelope& request, std::string dag_id) {
  agent_proto::Json answer = agent_proto::Json::object();
  answer["stream_id"] = stream_id_in(request);
  answer["dag_id"] = std::move(dag_id);
  return result_to(request, std::move(answer));
}

}  // namespace agent_sdk::test_support
