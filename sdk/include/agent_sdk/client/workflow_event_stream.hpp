#pragma once

// `WorkflowEventStream`: one streamed workflow run as the client sees it. The runtime answers
// "workflow.run_stream" with the stream's id and the run id, and then sends the run's events as
// stream chunks and its end as the stream's close; since it may start streaming before its
// answer reaches the client, frames that arrive before the answer are kept and replayed first.
// The stream owns the client it reads from, so no other request can take envelopes from the
// client's incoming queue while it exists; dropping the stream drops the client and closes the
// connection. Events and the final result are read with the executor's own codecs, so the
// client reads exactly what the runtime writes. Nothing here retries or steers a run.

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "agent_async/task.hpp"
#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/execution/dag_result.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_sdk/client/runtime_client.hpp"

namespace agent_sdk::client {

// One stream frame that arrived before the answer to "workflow.run_stream".
namespace stream_frame {
// A "stream_open": nothing of it is kept.
struct Opening {};
// A "stream_chunk": its "data".
struct Chunk {
  agent_proto::Json data;
};
// A "stream_close": its "final_data" and "error" (its "status" is not read).
struct Close {
  std::optional<agent_proto::Json> final_data;
  std::optional<agent_proto::FrameworkError> error;
};
}  // namespace stream_frame

using StreamFramePrelude = std::variant<stream_frame::Opening, stream_frame::Chunk, stream_frame::Close>;

class WorkflowEventStream;
using EventStreamResult = std::expected<WorkflowEventStream, agent_proto::FrameworkError>;
// The next event, none at the end of the events, or the error that ended the stream.
using NextEventResult = std::expected<std::optional<agent_dag::execution::DagEvent>, agent_proto::FrameworkError>;
using FinalResult = std::expected<agent_dag::execution::DagResult, agent_proto::FrameworkError>;

// decode_event_chunk()
//
// The run event that a chunk's `data` holds, read with the event's own reader. Error:
// PROTO_MALFORMED_MESSAGE "Failed to decode DagEvent chunk: {reader's error}". Pure.
[[nodiscard]] std::expected<agent_dag::execution::DagEvent, agent_proto::FrameworkError> decode_event_chunk(
    const agent_proto::Json& data);

// submit_workflow_stream()
//
// Sends "workflow.run_stream" with `params` (which name the stream `stream_id`) and "timeout_ms"
// 30000 on `client`, and waits for the runtime's answer. Meanwhile heartbeats and events are
// dropped, a Response to another request (a late answer to an earlier one) is skipped and
// logged at debug level, and the opening, chunks and close of the stream `stream_id` are kept
// in arrival order for the stream to replay. The stream's id is the answer's "stream_id" when it
// is a text (else `stream_id`), its run id the answer's "dag_id" when it is a text (else empty).
// Errors, after which the client is dropped:
// - PROTO_CODEC_ERROR "Failed to create envelope: {reason}";
// - INTERNAL_ERROR "Runtime connection closed while sending workflow.run_stream";
// - PROTO_CODEC_ERROR "Runtime connection closed before workflow.run_stream Response";
// - PROTO_MALFORMED_MESSAGE "Failed to parse envelope: {reason}";
// - PROTO_MALFORMED_MESSAGE "Unexpected envelope before workflow.run_stream Response" for a
//   frame of another stream or a message of any other kind;
// - the answer's own error, unchanged.
// Runs on the caller's task, which awaits at once.
[[nodiscard]] agent_async::Task<EventStreamResult> submit_workflow_stream(RuntimeClient client, std::string stream_id,
                                                                         agent_proto::Json params);

class WorkflowEventStream {
 public:
  WorkflowEventStream(WorkflowEventStream&&) noexcept = default;
  WorkflowEventStream& operator=(WorkflowEventStream&&) noexcept = default;
  WorkflowEventStream(const WorkflowEventStream&) = delete;
  WorkflowEventStream& operator=(const WorkflowEventStream&) = delete;
  ~WorkflowEventStream() = default;

  // The id the stream's frames carry.
  [[nodiscard]] const std::string& stream_id() const noexcept { return stream_id_; }
  // The run id the runtime reported; empty when it reported none.
  [[nodiscard]] const std::string& dag_id() const noexcept { return dag_id_; }

  // next_event()
  //
  // The next run event, or none once the stream's close has been seen (then and on every later
  // call). Frames kept before the runtime's answer come first, in arrival order (an opening is
  // skipped; frames kept after a close are never replayed); then envelopes from the connection,
  // of which everything but this stream's chunks and close is dropped. Errors:
  // - PROTO_MALFORMED_MESSAGE "Failed to decode DagEvent chunk: {reason}" (decode_event_chunk);
  // - PROTO_CODEC_ERROR "Runtime connection closed mid-stream";
  // - PROTO_MALFORMED_MESSAGE "Failed to parse envelope: {reason}".
  // After an error the stream is not to be used again. One call at a time; the caller awaits at
  // once.
  [[nodiscard]] agent_async::Task<NextEventResult> next_event();

  // into_final()
  //
  // Consumes the stream and returns final_result_locked() of it; the client goes with it.
  [[nodiscard]] FinalResult into_final() &&;

  // final_result_locked()
  //
  // Takes the close's outcome: its error unchanged when it carried one (any final data is
  // dropped), otherwise its final data read as a DagResult. Errors:
  // - INTERNAL_ERROR "WorkflowEventStream not yet closed" before the close was seen;
  // - INTERNAL_ERROR "WorkflowEventStream closed without StreamClose payload" once taken;
  // - PROTO_MALFORMED_MESSAGE "Failed to parse final DagResult: {reason}";
  // - INTERNAL_ERROR "workflow.run_stream closed successfully but carried no final_data" for a
  //   close with neither final data nor an error.
  [[nodiscard]] FinalResult final_result_locked();

 private:
  friend agent_async::Task<EventStreamResult> submit_workflow_stream(RuntimeClient, std::string, agent_proto::Json);

  WorkflowEventStream(RuntimeClient client, std::string stream_id, std::string dag_id,
                      std::deque<StreamFramePrelude> buffered)
      : client_(std::move(client)),
        stream_id_(std::move(stream_id)),
        dag_id_(std::move(dag_id)),
        buffered_(std::move(buffered)) {}

  // What replaying `frame` gives next_event(): the chunk's event or its decoding error, or the
  // end of the events after a close (which is stored as the stream's outcome); none for an
  // opening.
  [[nodiscard]] std::optional<NextEventResult> take(StreamFramePrelude frame);

  RuntimeClient client_;
  std::string stream_id_;
  std::string dag_id_;
  std::deque<StreamFramePrelude> buffered_;
  // The close's outcome, from the close until final_result_locked() takes it.
  std::optional<stream_frame::Close> close_result_;
  bool closed_ = false;
};

}  // namespace agent_sdk::client
