/*
 * Starts a streamed workflow run on a client's queues and turns the stream's frames into workflow
 * events and a final result. submit_workflow_stream sends the run_stream request and buffers
 * frames of its stream that arrive before the matching Response. It then builds a
 * WorkflowEventStream that holds those frames. next_event replays the buffered frames first and
 * then reads the incoming queue, passing each frame through take, which decodes chunks and records
 * the close. After the close, into_final or final_result_locked turns the stored close payload
 * into a DagResult once.
 */
#include "agent_sdk/client/workflow_event_stream.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/message/message.hpp"
#include "client_errors.hpp"
#include "request_envelope.hpp"
#include "transport_queues.hpp"

namespace agent_sdk::client {

namespace {

using agent_dag::execution::DagEvent;
using agent_dag::execution::DagResult;
using agent_proto::Json;
using agent_proto::Message;

// The stream id a stream frame carries; null for any other message.
const std::string* stream_id_of(const Message& message) {
  // Only the three stream kinds carry a stream id; the returned pointer refers into `message` and
  // is valid only while it lives.
  if (const auto* open = std::get_if<agent_proto::StreamOpenMsg>(&message)) return &open->stream_id;
  if (const auto* chunk = std::get_if<agent_proto::StreamChunkMsg>(&message)) return &chunk->stream_id;
  if (const auto* close = std::get_if<agent_proto::StreamCloseMsg>(&message)) return &close->stream_id;
  return nullptr;
}

// What is kept of a stream frame until it is replayed.
StreamFramePrelude prelude_of(Message&& message) {
  if (auto* chunk = std::get_if<agent_proto::StreamChunkMsg>(&message)) return stream_frame::Chunk{std::move(chunk->data)};
  if (auto* close = std::get_if<agent_proto::StreamCloseMsg>(&message)) {
    return stream_frame::Close{std::move(close->final_data), std::move(close->error)};
  }
  // An opening frame keeps nothing, and take later skips it.
  return stream_frame::Opening{};
}

// The member `key` of `result` when it is a text.
std::optional<std::string> text_member(const Json& result, const char* key) {
  // A non-object result, a missing key or a non-text value all give none, so the caller falls back
  // to its default.
  if (!result.is_object()) return std::nullopt;
  const auto found = result.find(key);
  if (found == result.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::expected<DagEvent, agent_proto::FrameworkError> decode_event_chunk(const Json& data) {
  auto event = agent_proto::encoding::from_json<DagEvent>(data);
  if (!event) return std::unexpected(errors::event_chunk_not_decoded(event.error().text()));
  return std::move(*event);
}

agent_async::Task<EventStreamResult> submit_workflow_stream(RuntimeClient client, std::string stream_id, Json params) {
  auto envelope = make_request_envelope("workflow.run_stream", std::move(params));
  if (!envelope) co_return std::unexpected(std::move(envelope).error());
  // Copied before the envelope is moved into the queue, so the Response can be matched against it.
  const std::string correlation_id = envelope->correlation_id;
  const bool sent = co_await client.queues_.outgoing.send(std::move(*envelope));
  if (!sent) co_return std::unexpected(errors::closed_while_sending_run_stream());

  // The runtime starts streaming before its answer is queued, so the stream's first frames may
  // come first.
  std::deque<StreamFramePrelude> buffered;
  while (true) {
    auto reply = co_await next_envelope(client.queues_.incoming);
    if (!reply) co_return std::unexpected(errors::closed_before_run_stream_response());
    auto message = reply->to_message();
    if (!message) co_return std::unexpected(errors::envelope_not_parsed(message.error().text()));
    const auto kind = message->kind();
    // Heartbeats and Event messages are skipped while waiting for the answer.
    if (kind == agent_proto::MessageKind::Heartbeat || kind == agent_proto::MessageKind::Event) continue;
    if (const std::string* frame_stream = stream_id_of(*message)) {
      // A frame of another stream before the answer fails the request; next_event instead drops
      // such frames.
      if (*frame_stream != stream_id) co_return std::unexpected(errors::unexpected_before_run_stream_response());
      buffered.push_back(prelude_of(std::move(*message)));
      continue;
    }
    auto* response = std::get_if<agent_proto::ResponseMsg>(&*message);
    if (response == nullptr) co_return std::unexpected(errors::unexpected_before_run_stream_response());
    // A Response with a different correlation id is skipped, and the wait goes on.
    if (!is_answer_to(*reply, correlation_id)) continue;
    if (response->error) co_return std::unexpected(std::move(*response->error));
    const Json result = std::move(response->result).value_or(Json(nullptr));
    // A stream_id in the result takes precedence over the one sent; e.g. a result {"dag_id":"d1"}
    // keeps the requested id and sets dag_id to d1, and a result without dag_id gives an empty
    // text.
    std::string answered_stream = text_member(result, "stream_id").value_or(std::move(stream_id));
    std::string dag_id = text_member(result, "dag_id").value_or(std::string());
    co_return WorkflowEventStream(std::move(client), std::move(answered_stream), std::move(dag_id),
                                  std::move(buffered));
  }
}

std::optional<NextEventResult> WorkflowEventStream::take(StreamFramePrelude frame) {
  if (auto* chunk = std::get_if<stream_frame::Chunk>(&frame)) {
    auto event = decode_event_chunk(chunk->data);
    // A chunk that does not decode as a DagEvent is returned as an error, and the stream stays
    // open.
    if (!event) return NextEventResult(std::unexpect, std::move(event).error());
    return NextEventResult(std::move(*event));
  }
  if (auto* close = std::get_if<stream_frame::Close>(&frame)) {
    closed_ = true;
    close_result_ = std::move(*close);
    // Frames kept after the close are never replayed.
    buffered_.clear();
    return NextEventResult(std::nullopt);
  }
  // An opening frame yields no outcome, so the caller moves on to the next frame.
  return std::nullopt;
}

agent_async::Task<NextEventResult> WorkflowEventStream::next_event() {
  // Once closed, every call returns none without touching the queue.
  if (closed_) co_return std::nullopt;
  while (!buffered_.empty()) {
    StreamFramePrelude frame = std::move(buffered_.front());
    buffered_.pop_front();
    if (auto outcome = take(std::move(frame))) co_return std::move(*outcome);
  }
  while (true) {
    auto envelope = co_await next_envelope(client_.queues_.incoming);
    // The incoming queue closing before the close frame is an error, not the end of the stream.
    if (!envelope) co_return std::unexpected(errors::closed_mid_stream());
    auto message = envelope->to_message();
    if (!message) co_return std::unexpected(errors::envelope_not_parsed(message.error().text()));
    // Heartbeats, events, openings, other streams' frames and stray Responses are dropped.
    const std::string* frame_stream = stream_id_of(*message);
    if (frame_stream == nullptr || *frame_stream != stream_id_) continue;
    if (auto outcome = take(prelude_of(std::move(*message)))) co_return std::move(*outcome);
  }
}

FinalResult WorkflowEventStream::into_final() && {
  WorkflowEventStream stream = std::move(*this);
  return stream.final_result_locked();
}

FinalResult WorkflowEventStream::final_result_locked() {
  // Fails until next_event has returned the close; the stored close is then taken out, so a second
  // call fails with stream_closed_without_payload.
  if (!closed_) return std::unexpected(errors::stream_not_closed());
  if (!close_result_) return std::unexpected(errors::stream_closed_without_payload());
  stream_frame::Close close = std::move(*close_result_);
  close_result_.reset();
  // A close that carries an error reports it, even when final data is present too.
  if (close.error) return std::unexpected(std::move(*close.error));
  if (!close.final_data) return std::unexpected(errors::stream_closed_without_final_data());
  auto result = agent_proto::encoding::from_json<DagResult>(*close.final_data);
  if (!result) return std::unexpected(errors::final_result_not_parsed(result.error().text()));
  return std::move(*result);
}

}  // namespace agent_sdk::client
