/*
 * Tests of the client's streamed workflow runs: submitting "workflow.run_stream", reading
 * DagEvents from stream chunks, and taking the final result from the stream's close. fake_for
 * builds a fake runtime that acknowledges Register and hands only the run request to a per-test
 * script. That script answers with frames from run_stream_frames. stream_run drives connect,
 * submit, event reading and into_final on a ClientLoop, recording each step in an
 * EventStreamOutcome. Tests then compare that outcome and the envelopes the fake received. The
 * cases cover frames arriving before or after the answer, ids named in the answer, submission
 * failures, the ways a stream ends, the one-shot final result, options, and event decoding.
 */
#include "agent_sdk/client/workflow_event_stream.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/message/message.hpp"
#include "support/client_loop.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_stream_frames.hpp"

namespace agent_sdk::client {

namespace event_stream_test {

// What one streamed run gave the client, step by step. (Outside the anonymous namespace: a
// coroutine frame of the header's test loop holds it.)
struct EventStreamOutcome {
  // Set when connect or submission fails. stream_run then returns at once, leaving every later
  // field empty.
  std::optional<agent_proto::FrameworkError> submit_error;
  std::string stream_id;
  std::string dag_id;
  std::vector<agent_dag::execution::DagEvent> events;
  // The first error from next_event. stream_run returns there, so `ended` stays false and `final`
  // unset.
  std::optional<agent_proto::FrameworkError> event_error;
  // Set when next_event reported the end; `ended_again` when a second call did too.
  bool ended = false;
  bool ended_again = false;
  // Whatever into_final returned, whether a DagResult or an error. It is present only after the
  // end was seen.
  std::optional<FinalResult> final;
};
}  // namespace event_stream_test

namespace {

using event_stream_test::EventStreamOutcome;

using agent_dag::execution::DagEvent;
using agent_dag::execution::DagResult;
using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Message;
using test_support::ClientLoop;
using test_support::FakeAction;
using test_support::FakeRuntime;
namespace frames = test_support;

// Connects, submits a streamed run of `workers` over `input`, reads every event and, after the
// end of the events, the final result.
agent_async::Task<EventStreamOutcome> stream_run(std::string target, std::vector<std::string> workers, Json input,
                                            WorkflowRunOptions options = {}) {
  // The steps run in a fixed order. Submitting consumes the client, and into_final consumes the
  // stream, so each is used last.
  EventStreamOutcome outcome;
  auto client = co_await RuntimeClient::connect(target);
  if (!client) {
    outcome.submit_error = std::move(client).error();
    co_return outcome;
  }
  auto stream = co_await std::move(*client).run_workflow_stream_with_options(std::move(workers), std::move(input),
                                                                            std::move(options));
  if (!stream) {
    outcome.submit_error = std::move(stream).error();
    co_return outcome;
  }
  outcome.stream_id = stream->stream_id();
  outcome.dag_id = stream->dag_id();
  while (true) {
    auto next = co_await stream->next_event();
    if (!next) {
      outcome.event_error = std::move(next).error();
      co_return outcome;
    }
    // A successful next_event holding no event marks the end of the events.
    if (!*next) break;
    outcome.events.push_back(std::move(**next));
  }
  outcome.ended = true;
  auto again = co_await stream->next_event();
  // True only when a call after the end again succeeds with no event. Reaching the end twice is
  // not an error.
  outcome.ended_again = again.has_value() && !again->has_value();
  outcome.final = std::move(*stream).into_final();
  co_return outcome;
}

// Every stream error these tests expect must match code and message exactly. It must also be
// non-retryable and carry neither details nor partial output.
void expect_stream_error(const FrameworkError& error, FrameworkErrorCode code, const std::string& message) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.details.has_value());
  EXPECT_FALSE(error.partial_output.has_value());
}

// Fixed events used both in scripts and in expectations. They are compared with what the client
// decoded after the codec's round trip.
DagEvent started() { return DagEvent::DagStarted{"dag-7"}; }
DagEvent node_done() { return DagEvent::NodeCompleted{"a", std::nullopt, Json(1), std::nullopt}; }
DagEvent run_done() { return DagEvent::DagCompleted{{{"a", Json(1)}}}; }

// One node "a" with result 1 and one attempt. The status is left at its default; HowAStreamEnds
// sets it to failed for the failed-run case.
DagResult completed_result() {
  DagResult result;
  result.node_results = {{"a", Json(1)}};
  result.node_attempt_counts = {{"a", 1}};
  return result;
}

// A script for the run's request: `frames` gets the request and the stream id it names.
using StreamScript = std::function<std::vector<FakeAction>(const Envelope& request, const std::string& stream_id)>;

// Register gets its acknowledgement from `acknowledging`. Any request other than
// "workflow.run_stream" gets an empty action list, so no answer. The run request goes to `script`
// with its stream id, or "" when it names none. The FakeRuntime is returned as a prvalue, so its
// deleted copy constructor is never needed.
FakeRuntime fake_for(StreamScript script) {
  return FakeRuntime(test_support::acknowledging([script = std::move(script)](const Envelope& received) {
    if (test_support::method_of(received) != "workflow.run_stream") return std::vector<FakeAction>{};
    return script(received, frames::stream_id_in(received));
  }));
}

// A Response under correlation id "earlier", which no pending request carries. Streams must pass
// it over.
Envelope stray_response() {
  return test_support::runtime_envelope(Message(agent_proto::ResponseMsg{Json("late"), std::nullopt}), "earlier");
}

class WorkflowEventStreamTest : public ::testing::Test {
 protected:
  // Workers {"a", "b"} and input {"q":1} are fixed. TheRequestNamesAFreshStreamAndNothingElse
  // checks they reach the request unchanged.
  std::optional<EventStreamOutcome> run(const FakeRuntime& fake, WorkflowRunOptions options = {}) {
    return loop_.run(stream_run(fake.socket_path().string(), {"a", "b"}, Json::parse(R"({"q":1})"), std::move(options)));
  }
  ClientLoop loop_;
};

TEST_F(WorkflowEventStreamTest, TheRequestNamesAFreshStreamAndNothingElse) {
  auto fake = fake_for([](const Envelope& request, const std::string& id) {
    return std::vector{FakeAction::send(frames::stream_answer_to(request, "dag-7")),
                       FakeAction::send(frames::result_close(id, completed_result()))};
  });
  // Two runs on one fake record Register, request, Register, request. So received[1] is the first
  // run's request and received[3] the second's.
  auto first = run(fake);
  auto second = run(fake);
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(first->submit_error) << first->submit_error->text();
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 4U);
  const Envelope& request = received[1];
  EXPECT_EQ(request.source, "client");
  EXPECT_EQ(test_support::method_of(request), "workflow.run_stream");
  // No options were given, so this is the client's default request timeout.
  EXPECT_EQ(request.payload.at("timeout_ms"), 30000);
  const std::string id = frames::stream_id_in(request);
  // "wf-" followed by 32 lowercase hex digits, checked from index 3 onwards.
  ASSERT_EQ(id.size(), 35U);
  EXPECT_TRUE(id.starts_with("wf-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  // Comparing the whole object proves the params carry workers, input and stream_id and no other
  // key.
  Json expected = Json::parse(R"({"workers":["a","b"],"input":{"q":1}})");
  expected["stream_id"] = id;
  EXPECT_EQ(frames::params_of(request), expected);
  EXPECT_EQ(first->stream_id, id);
  // Each run names a new id, so two runs on one connection never share a stream.
  EXPECT_NE(frames::stream_id_in(received[3]), id);
}

// The answer is sent last. Everything for the stream that came before it is held and replayed in
// order once the answer arrives. The heartbeat between chunks is not an event.
TEST_F(WorkflowEventStreamTest, FramesBeforeTheAnswerAreReplayedInArrivalOrder) {
  auto fake = fake_for([](const Envelope& request, const std::string& id) {
    return std::vector{FakeAction::send(frames::stream_open(id, "dag-7")),
                       FakeAction::send(frames::event_chunk(id, 0, started())),
                       FakeAction::send(test_support::heartbeat_envelope()),
                       FakeAction::send(frames::event_chunk(id, 1, node_done())),
                       FakeAction::send(frames::result_close(id, completed_result())),
                       // Kept after the close, never replayed.
                       FakeAction::send(frames::event_chunk(id, 2, run_done())),
                       FakeAction::send(frames::stream_answer_to(request, "dag-7"))};
  });
  auto outcome = run(fake);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->submit_error) << outcome->submit_error->text();
  EXPECT_EQ(outcome->dag_id, "dag-7");
  // Only the two chunks before the close count. The seq-2 chunk after it never surfaces.
  EXPECT_EQ(outcome->events, (std::vector<DagEvent>{started(), node_done()}));
  EXPECT_TRUE(outcome->ended);
  EXPECT_TRUE(outcome->ended_again);
  ASSERT_TRUE(outcome->final && outcome->final->has_value());
  EXPECT_EQ(**outcome->final, completed_result());
}

// After the answer, events are read live. The client must skip the stray responses, the progress
// event, and a whole other stream's open, chunk and close. It must also ignore a repeated open of
// its own stream id.
TEST_F(WorkflowEventStreamTest, FramesAfterTheAnswerArriveLiveAmongOtherTraffic) {
  auto fake = fake_for([](const Envelope& request, const std::string& id) {
    return std::vector{FakeAction::send(frames::stream_open(id, "dag-7")),
                       FakeAction::send(stray_response()),
                       FakeAction::send(frames::stream_answer_to(request, "dag-7")),
                       FakeAction::send(frames::event_chunk(id, 0, started())),
                       FakeAction::send(test_support::progress_event_envelope()),
                       FakeAction::send(frames::stream_open("other", "dag-8")),
                       FakeAction::send(frames::event_chunk("other", 0, run_done())),
                       FakeAction::send(frames::stream_close("other", std::nullopt)),
                       FakeAction::send(stray_response()),
                       FakeAction::send(frames::stream_open(id, "dag-7")),
                       FakeAction::send(frames::event_chunk(id, 1, node_done())),
                       FakeAction::send(frames::event_chunk(id, 2, run_done())),
                       FakeAction::send(frames::result_close(id, completed_result()))};
  });
  auto outcome = run(fake);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->submit_error) << outcome->submit_error->text();
  EXPECT_EQ(outcome->events, (std::vector<DagEvent>{started(), node_done(), run_done()}));
  EXPECT_TRUE(outcome->ended_again);
  ASSERT_TRUE(outcome->final && outcome->final->has_value());
  EXPECT_EQ(**outcome->final, completed_result());
}

// The answer's result may rename the stream and names the run. Non-string values count as absent.
// A non-object result falls back to the requested id and an empty dag id.
TEST_F(WorkflowEventStreamTest, TheAnswerNamesTheStreamAndTheRun) {
  struct Case {
    std::string name;
    // The answer's result; "{id}" in a text is the stream id the request named.
    Json result;
    // The stream's frames are sent under this id ("" for the request's own).
    std::string frames_under;
    std::string stream_id;  // "" for the request's own
    std::string dag_id;
  };
  const std::vector<Case> cases = {
      {"BothNamed", Json::parse(R"({"stream_id":"{id}","dag_id":"dag-1"})"), "", "", "dag-1"},
      {"NoStreamIdKeepsTheRequestsOwn", Json::parse(R"({"dag_id":"dag-1"})"), "", "", "dag-1"},
      {"NoDagIdGivesAnEmptyOne", Json::parse(R"({"stream_id":"{id}"})"), "", "", ""},
      {"TextsOnly", Json::parse(R"({"stream_id":5,"dag_id":["x"]})"), "", "", ""},
      {"NotAnObject", Json("ok"), "", "", ""},
      {"AnotherStreamIdIsFollowed", Json::parse(R"({"stream_id":"renamed","dag_id":"dag-2"})"), "renamed", "renamed",
       "dag-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = fake_for([&](const Envelope& request, const std::string& id) {
      Json result = c.result;
      // "{id}" is a placeholder because the requested id is only known inside the script.
      if (result.is_object() && result.value("stream_id", Json()) == "{id}") result["stream_id"] = id;
      const std::string under = c.frames_under.empty() ? id : c.frames_under;
      // The first chunk always goes under the requested id. The second chunk and the close go
      // under `under`. When `under` is the requested id, both events count; when the stream was
      // renamed, only the second does.
      return std::vector{FakeAction::send(test_support::result_to(request, result)),
                         FakeAction::send(frames::event_chunk(id, 0, node_done())),
                         FakeAction::send(frames::event_chunk(under, 1, started())),
                         FakeAction::send(frames::result_close(under, completed_result()))};
    });
    auto outcome = run(fake);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->submit_error) << outcome->submit_error->text();
    // Index 0 is the Register, so index 1 is the run request.
    const std::string requested = frames::stream_id_in(fake.received().at(1));
    EXPECT_EQ(outcome->stream_id, c.stream_id.empty() ? requested : c.stream_id);
    EXPECT_EQ(outcome->dag_id, c.dag_id);
    // Under another id the frames of the requested one are not this stream's.
    const std::vector<DagEvent> expected = c.frames_under.empty() ? std::vector{node_done(), started()}
                                                                  : std::vector{started()};
    EXPECT_EQ(outcome->events, expected);
    ASSERT_TRUE(outcome->final && outcome->final->has_value());
  }
}

// Before the answer, any frame for another stream or any other message kind is a protocol error.
// So is an envelope that does not parse. The runtime's own error Response is passed through
// unchanged, and a lost connection has its own message.
TEST_F(WorkflowEventStreamTest, SubmissionFailures) {
  const FrameworkError refusal(FrameworkErrorCode::RegistryNotFound, "Worker 'b' not found");
  const std::string unexpected = "Unexpected envelope before workflow.run_stream Response";
  struct Case {
    std::string name;
    StreamScript script;
    FrameworkErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"AnOpeningOfAnotherStream",
       [](const Envelope& r, const std::string&) {
         return std::vector{FakeAction::send(frames::stream_open("other", "d")),
                            FakeAction::send(frames::stream_answer_to(r, "d"))};
       },
       FrameworkErrorCode::ProtoMalformedMessage, unexpected},
      {"AChunkOfAnotherStream",
       [](const Envelope& r, const std::string&) {
         return std::vector{FakeAction::send(frames::event_chunk("other", 0, started())),
                            FakeAction::send(frames::stream_answer_to(r, "d"))};
       },
       FrameworkErrorCode::ProtoMalformedMessage, unexpected},
      {"ACloseOfAnotherStream",
       [](const Envelope& r, const std::string&) {
         return std::vector{FakeAction::send(frames::stream_close("other", Json::object())),
                            FakeAction::send(frames::stream_answer_to(r, "d"))};
       },
       FrameworkErrorCode::ProtoMalformedMessage, unexpected},
      {"AMessageOfAnotherKind",
       [](const Envelope& r, const std::string&) {
         // A RegisterAck sent in reply to the run request is a message of a kind not expected
         // before the Response.
         return std::vector{FakeAction::send(test_support::register_ack_to(r)),
                            FakeAction::send(frames::stream_answer_to(r, "d"))};
       },
       FrameworkErrorCode::ProtoMalformedMessage, unexpected},
      {"AnEnvelopeThatIsNoMessage",
       [](const Envelope& r, const std::string&) {
         return std::vector{
             FakeAction::send(Envelope{"stream_chunk", "x", "t", "runtime", Json::parse(R"({"seq":0,"data":1})")}),
             FakeAction::send(frames::stream_answer_to(r, "d"))};
       },
       FrameworkErrorCode::ProtoMalformedMessage, "Failed to parse envelope: missing field `stream_id`"},
      {"TheRuntimesRefusal",
       [&](const Envelope& r, const std::string& id) {
         // The close that follows the refusal does not change the outcome: the refusal already
         // ended the submission.
         return std::vector{FakeAction::send(test_support::error_to(r, refusal)),
                            FakeAction::send(frames::stream_close(id, Json::object()))};
       },
       FrameworkErrorCode::RegistryNotFound, "Worker 'b' not found"},
      {"TheConnectionEndsBeforeTheAnswer",
       [](const Envelope&, const std::string& id) {
         return std::vector{FakeAction::send(frames::stream_open(id, "d")), FakeAction::close()};
       },
       FrameworkErrorCode::ProtoCodecError, "Runtime connection closed before workflow.run_stream Response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = fake_for(c.script);
    auto outcome = run(fake);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->submit_error);
    expect_stream_error(*outcome->submit_error, c.code, c.message);
  }
}

// Every case first sends the answer and one started() chunk. `rest` decides the ending. Chunk,
// envelope and connection failures surface from next_event. Close problems surface from
// into_final. A failed run is still a successful result.
TEST_F(WorkflowEventStreamTest, HowAStreamEnds) {
  const FrameworkError failure(FrameworkErrorCode::DagValidationFailed, "cycle a -> a");
  DagResult failed = completed_result();
  failed.status = agent_proto::DagStatus::failed;
  struct Case {
    std::string name;
    // What follows the answer and one chunk carrying started().
    std::function<std::vector<FakeAction>(const std::string& id)> rest;
    // The error of next_event, or else the error of into_final, or else its result.
    std::optional<std::pair<FrameworkErrorCode, std::string>> event_error;
    std::optional<std::pair<FrameworkErrorCode, std::string>> final_error;
    std::optional<DagResult> result;
  };
  const std::vector<Case> cases = {
      {"AResult", [](const std::string& id) { return std::vector{FakeAction::send(frames::result_close(id, completed_result()))}; },
       std::nullopt, std::nullopt, completed_result()},
      {"AFailedRunIsAResult",
       [&](const std::string& id) { return std::vector{FakeAction::send(frames::result_close(id, failed))}; },
       std::nullopt, std::nullopt, failed},
      {"NeitherResultNorError",
       [](const std::string& id) { return std::vector{FakeAction::send(frames::stream_close(id, std::nullopt))}; },
       std::nullopt,
       std::pair{FrameworkErrorCode::InternalError, std::string("workflow.run_stream closed successfully but carried no final_data")},
       std::nullopt},
      {"AnErrorWinsOverFinalData",
       [&](const std::string& id) {
         // Both final_data and an error are present. The error decides the outcome, and final_data
         // is ignored.
         return std::vector{FakeAction::send(frames::stream_close(id, agent_proto::encoding::to_json(completed_result()), failure))};
       },
       std::nullopt, std::pair{FrameworkErrorCode::DagValidationFailed, std::string("cycle a -> a")}, std::nullopt},
      {"FinalDataThatIsNoResult",
       [](const std::string& id) { return std::vector{FakeAction::send(frames::stream_close(id, Json::parse(R"({"status":"completed"})")))}; },
       std::nullopt,
       std::pair{FrameworkErrorCode::ProtoMalformedMessage, std::string("Failed to parse final DagResult: missing field `node_results`")},
       std::nullopt},
      {"AChunkThatIsNoEvent",
       [](const std::string& id) {
         return std::vector{FakeAction::send(frames::stream_chunk(id, 1, Json::parse(R"({"type":"node_exploded"})")))};
       },
       std::pair{FrameworkErrorCode::ProtoMalformedMessage,
                 std::string("Failed to decode DagEvent chunk: unknown variant `node_exploded`, expected one of "
                             "`dag_started`, `node_started`, `node_completed`, `node_failed`, `node_skipped`, "
                             "`node_cancelled`, `dag_completed`, `dag_failed`, `dag_cancelled`, "
                             "`orchestrator_planning`, `orchestrator_plan_complete`")},
       std::nullopt, std::nullopt},
      {"ANullChunk",
       [](const std::string& id) { return std::vector{FakeAction::send(frames::stream_chunk(id, 1, Json()))}; },
       std::pair{FrameworkErrorCode::ProtoMalformedMessage,
                 std::string("Failed to decode DagEvent chunk: invalid type: null, expected internally tagged enum DagEvent")},
       std::nullopt, std::nullopt},
      {"AnEnvelopeThatIsNoMessage",
       [](const std::string&) {
         return std::vector{FakeAction::send(Envelope{"stream_close", "x", "t", "runtime", Json::object()})};
       },
       std::pair{FrameworkErrorCode::ProtoMalformedMessage, std::string("Failed to parse envelope: missing field `stream_id`")},
       std::nullopt, std::nullopt},
      {"TheConnectionIsLost", [](const std::string&) { return std::vector{FakeAction::close()}; },
       std::pair{FrameworkErrorCode::ProtoCodecError, std::string("Runtime connection closed mid-stream")}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = fake_for([&](const Envelope& request, const std::string& id) {
      std::vector actions{FakeAction::send(frames::stream_answer_to(request, "dag-7")),
                          FakeAction::send(frames::event_chunk(id, 0, started()))};
      // The common opening precedes each case's own frames, in order.
      for (auto& action : c.rest(id)) actions.push_back(std::move(action));
      return actions;
    });
    auto outcome = run(fake);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->submit_error) << outcome->submit_error->text();
    // The event received before the failure is kept.
    EXPECT_EQ(outcome->events, std::vector<DagEvent>{started()});
    // With an event error, stream_run returned before into_final, so there is no final result to
    // check.
    if (c.event_error) {
      ASSERT_TRUE(outcome->event_error);
      expect_stream_error(*outcome->event_error, c.event_error->first, c.event_error->second);
      continue;
    }
    ASSERT_FALSE(outcome->event_error) << outcome->event_error->text();
    ASSERT_TRUE(outcome->final);
    if (c.final_error) {
      ASSERT_FALSE(outcome->final->has_value());
      EXPECT_EQ(outcome->final->error().code, c.final_error->first);
      EXPECT_EQ(outcome->final->error().message, c.final_error->second);
    } else {
      ASSERT_TRUE(outcome->final->has_value()) << outcome->final->error().text();
      EXPECT_EQ(**outcome->final, *c.result);
    }
  }
}

// The final result is taken once, and only after the close.
agent_async::Task<std::vector<FinalResult>> final_results(std::string target) {
  std::vector<FinalResult> results;
  auto client = co_await RuntimeClient::connect(target);
  if (!client) co_return results;
  std::vector<std::string> workers{"a"};
  auto stream = co_await std::move(*client).run_workflow_stream(std::move(workers), Json::object());
  if (!stream) co_return results;
  results.push_back(stream->final_result_locked());
  while (true) {
    auto next = co_await stream->next_event();
    // Stops on an event error as well as on the end. The test then asserts that the second call
    // succeeded.
    if (!next || !*next) break;
  }
  results.push_back(stream->final_result_locked());
  results.push_back(stream->final_result_locked());
  co_return results;
}

TEST_F(WorkflowEventStreamTest, TheFinalResultIsTakenOnceAfterTheClose) {
  auto fake = fake_for([](const Envelope& request, const std::string& id) {
    return std::vector{FakeAction::send(frames::stream_answer_to(request, "dag-7")),
                       FakeAction::send(frames::event_chunk(id, 0, started())),
                       FakeAction::send(frames::result_close(id, completed_result()))};
  });
  auto results = loop_.run(final_results(fake.socket_path().string()));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3U);
  ASSERT_FALSE((*results)[0].has_value());
  expect_stream_error((*results)[0].error(), FrameworkErrorCode::InternalError, "WorkflowEventStream not yet closed");
  ASSERT_TRUE((*results)[1].has_value());
  EXPECT_EQ(*(*results)[1], completed_result());
  ASSERT_FALSE((*results)[2].has_value());
  expect_stream_error((*results)[2].error(), FrameworkErrorCode::InternalError,
               "WorkflowEventStream closed without StreamClose payload");
}

// Options set on the run appear in the request's params. dag_id is top-level and max_parallel goes
// under "options". The whole-object check shows that options left unset are omitted.
TEST_F(WorkflowEventStreamTest, OptionsAreLaidOverTheStreamedRequest) {
  auto fake = fake_for([](const Envelope& request, const std::string& id) {
    return std::vector{FakeAction::send(frames::stream_answer_to(request, "mine")),
                       FakeAction::send(frames::result_close(id, completed_result()))};
  });
  WorkflowRunOptions options;
  options.dag_id = "mine";
  options.max_parallel = 2;
  auto outcome = run(fake, options);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->submit_error) << outcome->submit_error->text();
  const Json params = frames::params_of(fake.received().at(1));
  EXPECT_EQ(params.at("dag_id"), "mine");
  EXPECT_EQ(params.at("options"), Json::parse(R"({"max_parallel":2})"));
  EXPECT_EQ(params.at("stream_id"), outcome->stream_id);
  EXPECT_EQ(outcome->dag_id, "mine");
}

// One event of each of the eleven variants listed in AChunkThatIsNoEvent's error message. Each
// must survive encoding with the executor's codec and decoding with decode_event_chunk unchanged.
TEST(DecodeEventChunkTest, ReadsEveryEventTheExecutorWrites) {
  const std::vector<DagEvent> events = {
      started(),
      DagEvent::NodeStarted{"a", "a#0", std::vector<std::string>{"team"}},
      node_done(),
      DagEvent::NodeFailed{"a", std::nullopt, FrameworkError(FrameworkErrorCode::WorkerTimeout, "late"), std::nullopt},
      DagEvent::NodeSkipped{"b", "condition_false", std::nullopt},
      DagEvent::NodeCancelled{"c", std::nullopt, std::nullopt},
      run_done(),
      DagEvent::DagFailed{FrameworkError(FrameworkErrorCode::WorkerTimeout, "late"), {}},
      DagEvent::DagCancelled{{}, "timeout"},
      DagEvent::OrchestratorPlanning{"planner"},
      DagEvent::OrchestratorPlanComplete{"planner", Json::parse(R"({"nodes":2})")},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(std::string(event.type()));
    auto decoded = decode_event_chunk(agent_proto::encoding::to_json(event));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, event);
  }
}

}  // namespace
}  // namespace agent_sdk::client
