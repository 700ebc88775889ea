// "workflow.run_stream" over a real Unix socket: a client streams runs of workers that a stand-in
// extension serves by script, and reads the response, "stream_open", the numbered chunks and the
// "stream_close" as they come.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/model_runtime.hpp"
#include "support/one_key_store.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::SocketRuntime;
using test_support::StandInExtension;
using test_support::by_worker;
using test_support::called;
using test_support::eventually;
using test_support::holds;
using test_support::returns;

// Builds a reply script that answers every call to its worker with a WORKER_EXECUTION_ERROR "boom"
// error. The error has no "retryable" field, and the failed run's node_errors show it read as
// false.
std::function<ScriptedReply(const Json&)> fails() {
  return [](const Json&) { return ScriptedReply::error(parsed(R"({"code":"WORKER_EXECUTION_ERROR","message":"boom"})")); };
}

// "flaky" used in two sibling teams of "root" (so its nodes are named by instance id), beside
// "left" and "right".
Json flaky_in_two_teams() {
  const Json workers = Json::array({test_support::worker_json("flaky"), test_support::worker_json("left"),
                                    test_support::worker_json("right")});
  // "root" nests team_l and team_r under the instance names "l" and "r". The crash-hook test shows
  // the resulting node names "flaky@root/team_l" and "flaky@root/team_r".
  const Json teams = Json::array({test_support::team_json("team_l", Json::array({"flaky", "left"})),
                                  test_support::team_json("team_r", Json::array({"flaky", "right"})),
                                  test_support::team_json("root", Json::array({test_support::nested_team("l", "team_l"),
                                                                               test_support::nested_team("r", "team_r")}))});
  return test_support::capabilities_json(workers, teams);
}

// True only when `text` is `prefix` followed by exactly 32 lowercase hexadecimal digits; uppercase
// digits or any other length fail. For "dag-", the text must be 36 characters long.
bool is_hex_id(std::string_view text, std::string_view prefix) {
  // The length test comes first, so the digit scan below stays within the text and covers exactly
  // the 32 characters after the prefix.
  if (text.substr(0, prefix.size()) != prefix || text.size() != prefix.size() + 32) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a client saw of one streamed run: the Response and the frames of its stream, in order.
struct SeenStream {
  // Empty until a message with the request's correlation id arrives.
  std::optional<agent_proto::ResponseMsg> response;
  std::vector<agent_proto::Envelope> frames;  // stream_open, stream_chunk, stream_close

  // Payloads of the stream_chunk frames in arrival order, without the open and close frames.
  [[nodiscard]] std::vector<Json> chunks() const {
    std::vector<Json> payloads;
    for (const auto& frame : frames) {
      if (frame.type == "stream_chunk") payloads.push_back(frame.payload);
    }
    return payloads;
  }
  // Payload of the first stream_close frame, or nullopt when none was seen, as for a request
  // refused in its Response.
  [[nodiscard]] std::optional<Json> close() const {
    for (const auto& frame : frames) {
      if (frame.type == "stream_close") return frame.payload;
    }
    return std::nullopt;
  }
  // The "type" of every chunk's event, in order.
  [[nodiscard]] std::vector<std::string> event_types() const {
    std::vector<std::string> types;
    // A chunk without a "type" adds an empty string, so positions still match the chunk indices.
    for (const Json& chunk : chunks()) types.push_back(chunk.at("data").value("type", ""));
    return types;
  }
};

// Sends "workflow.run_stream" with `params` and reads until its Response has come and, unless the
// Response is an error, the close of the stream it names.
SeenStream stream(StandInExtension& client, const Json& params) {
  SeenStream seen;
  // The returned correlation id is what tells the Response apart from stream frames and other
  // traffic.
  const std::string request = client.request("workflow.run_stream", params);
  std::optional<std::string> stream_id;
  // A string stream_id in the params is known before the Response arrives. A non-string one is
  // left out, and the id is then taken from the Response.
  if (params.contains("stream_id") && params.at("stream_id").is_string()) stream_id = params.at("stream_id");
  bool closed = false;
  // Stops once the Response is in and is either an error or followed by the close of its stream. A
  // failed receive also ends the loop, which may leave the Response or the close absent for the
  // caller to check.
  while (!seen.response || (!seen.response->error && !closed)) {
    auto envelope = client.receive();
    if (!envelope) break;
    if (envelope->correlation_id == request) {
      seen.response = StandInExtension::response_of(*envelope);
      // The answered id replaces the requested one, since the runtime may generate it; a result
      // without "stream_id" yields the empty string.
      if (seen.response && seen.response->result) stream_id = seen.response->result->value("stream_id", "");
      continue;
    }
    // rfind at position 0 is a prefix test, so only "stream_"-typed envelopes are kept. Frames of
    // other streams on the connection are kept too; only the close of this stream ends the loop.
    if (envelope->type.rfind("stream_", 0) != 0) continue;
    seen.frames.push_back(*envelope);
    if (envelope->type == "stream_close" && stream_id && envelope->payload.value("stream_id", "") == *stream_id) {
      closed = true;
    }
  }
  return seen;
}

// Checks that chunks carry the numbers 0, 1, 2 ... in order, "is_partial" true and `stream_id`.
void expect_numbered(const SeenStream& seen, const std::string& stream_id) {
  // Numbering starts at the first chunk; the stream_open frame takes no number.
  const auto chunks = seen.chunks();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].at("seq"), Json(i));
    EXPECT_EQ(chunks[i].at("is_partial"), Json(true));
    EXPECT_EQ(chunks[i].at("stream_id"), Json(stream_id));
  }
}

// Each test builds its own runtime from servers_, so no runtime state carries from one test to the
// next.
class RunStreamTest : public ::testing::Test {
 protected:
  test_support::WorkflowServers servers_;
};

// Two workers run in order, a then b, and b binds its field x to a.out. Only a is scripted,
// returning {"out":7}, and the final data shows b's result carrying that 7 under x.
TEST_F(RunStreamTest, EveryEventIsAChunkInOrderAndTheResultCloses) {
  SocketRuntime runtime(servers_.build());
  const Json workers = Json::array({test_support::worker_json("a"),
                                    test_support::worker_json("b", Json{{"bindings", {{"x", "a.out"}}}})});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers),
                            by_worker({{"a", returns(parsed(R"({"out":7})"))}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));

  // Given ids make the Response, the open frame and the events exactly predictable.
  const SeenStream seen = stream(client, parsed(R"({"workers":["a","b"],"stream_id":"s1","dag_id":"run-1"})"));
  // The Response carries only the two ids; the run's outcome comes through the stream.
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(seen.response)), R"({"dag_id":"run-1","stream_id":"s1"})");
  ASSERT_FALSE(seen.frames.empty());
  // The open frame comes first, is sent by "runtime", names the purpose "dag_events" and puts the
  // run id under metadata.
  EXPECT_EQ(seen.frames.front().type, "stream_open");
  EXPECT_EQ(seen.frames.front().source, "runtime");
  EXPECT_EQ(agent_proto::json::dump(seen.frames.front().payload),
            R"({"metadata":{"dag_id":"run-1"},"purpose":"dag_events","stream_id":"s1"})");
  // One dag_started, a started and completed pair per node, and one dag_completed: 1 + 2*2 + 1 = 6
  // chunks.
  EXPECT_EQ(seen.event_types(), (std::vector<std::string>{"dag_started", "node_started", "node_completed",
                                                          "node_started", "node_completed", "dag_completed"}));
  expect_numbered(seen, "s1");
  // Chunk 2 is a's completion and holds a's scripted result.
  EXPECT_EQ(agent_proto::json::dump(seen.chunks().front().at("data")), R"({"dag_id":"run-1","type":"dag_started"})");
  EXPECT_EQ(agent_proto::json::dump(seen.chunks()[2].at("data")),
            R"({"node":"a","result":{"out":7},"type":"node_completed"})");

  const auto close = seen.close();
  ASSERT_TRUE(close.has_value());
  // Checks that the close is the last frame, not only that it is present.
  EXPECT_EQ(seen.frames.back().type, "stream_close");
  EXPECT_EQ(close->value("status", ""), "completed");
  EXPECT_FALSE(close->contains("error"));
  EXPECT_EQ(agent_proto::json::dump(close->at("final_data")),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"a":1,"b":1},"node_errors":{},)"
            R"("node_results":{"a":{"out":7},"b":{"x":7}},"skipped_nodes":[],"status":"completed","total_cost":)"
            R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0},)"
            R"("was_resumed":false})");
  // The count is lowered before the close is sent; the table entry goes right after it.
  EXPECT_EQ(runtime.server().active_dags(), 0U);
  EXPECT_TRUE(eventually([&] { return !runtime.server().live_dags()->contains("run-1"); }));
  // Each node call carries the run's id and, without "input", the empty object.
  ASSERT_EQ(extension.requests().size(), 2U);
  EXPECT_EQ(extension.requests()[0].params.at("dag_id"), Json("run-1"));
  EXPECT_EQ(extension.requests()[0].params.at("input"), Json::object());
}

// An empty stream_id is kept as given, while a numeric one is ignored and replaced by a generated
// "workflow-" id. An empty dag_id counts as none and gets a generated "dag-" id. A null input
// reaches the node as an empty object.
TEST_F(RunStreamTest, StreamAndRunIdsTakeTheirForms) {
  struct Case {
    std::string_view name;
    std::string params;
    std::optional<std::string> stream_id;  // none: "workflow-" and 32 hexadecimal digits
    std::optional<std::string> run_id;     // none: "dag-" and 32 hexadecimal digits
    // The input that the node call must receive.
    Json input;
  };
  const std::vector<Case> cases = {
      {"GivenIds", R"({"workers":["a"],"stream_id":"mine","dag_id":"run","input":{"q":1}})", "mine", "run",
       parsed(R"({"q":1})")},
      {"EmptyStreamIdIsKept", R"({"workers":["a"],"stream_id":""})", "", std::nullopt, Json::object()},
      {"NumericStreamIdIsIgnored", R"({"workers":["a"],"stream_id":7})", std::nullopt, std::nullopt, Json::object()},
      {"NoStreamId", R"({"target":"a","input":{"q":2}})", std::nullopt, std::nullopt, parsed(R"({"q":2})")},
      {"EmptyRunIdIsNone", R"({"workers":["a"],"dag_id":"","stream_id":"s"})", "s", std::nullopt, Json::object()},
      // The run's input is null; the node's input is assembled from it, an object.
      {"NullInputIsAssembled", R"({"workers":["a"],"input":null,"stream_id":"s"})", "s", std::nullopt, Json::object()},
  };
  // One runtime, extension and client serve all cases, so recorded worker calls accumulate, one
  // per case.
  SocketRuntime runtime(servers_.build());
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("a")})),
                            by_worker({}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const SeenStream seen = stream(client, parsed(c.params));
    const Json answer = test_support::result_of(seen.response);
    ASSERT_TRUE(answer.is_object());
    // The result holds only the two ids.
    EXPECT_EQ(answer.size(), 2U);
    // The default "-" makes a missing key fail both the exact comparison and is_hex_id.
    const std::string stream_id = answer.value("stream_id", "-");
    const std::string run_id = answer.value("dag_id", "-");
    if (c.stream_id) {
      EXPECT_EQ(stream_id, *c.stream_id);
    } else {
      EXPECT_TRUE(is_hex_id(stream_id, "workflow-")) << stream_id;
    }
    if (c.run_id) {
      EXPECT_EQ(run_id, *c.run_id);
    } else {
      EXPECT_TRUE(is_hex_id(run_id, "dag-")) << run_id;
    }
    // Every frame carries the stream's id; the opening names the run.
    for (const auto& frame : seen.frames) EXPECT_EQ(frame.payload.at("stream_id"), Json(stream_id));
    ASSERT_FALSE(seen.frames.empty());
    EXPECT_EQ(seen.frames.front().payload.at("metadata"), Json({{"dag_id", run_id}}));
    // ASSERT because back() below must be this case's call: there are exactly i + 1 calls after
    // case i.
    ASSERT_EQ(extension.requests().size(), i + 1);
    EXPECT_EQ(extension.requests().back().params.at("input"), c.input);
    EXPECT_EQ(extension.requests().back().params.at("dag_id"), Json(run_id));
  }
}

// One runtime serves three runs in turn: one that fails, one refused by the executor and one
// cancelled while its worker is held.
TEST_F(RunStreamTest, FailedCancelledAndRefusedRunsClose) {
  SocketRuntime runtime(servers_.build());
  const Json workers = Json::array({test_support::worker_json("bad"), test_support::worker_json("slow")});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers),
                            by_worker({{"bad", fails()}, {"slow", holds(1)}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));

  // A failed run closes "completed": its failure is read from the result.
  const SeenStream failed = stream(client, parsed(R"({"workers":["bad"],"stream_id":"f"})"));
  ASSERT_TRUE(failed.close().has_value());
  EXPECT_EQ(failed.close()->value("status", ""), "completed");
  EXPECT_EQ(failed.close()->at("final_data").value("status", ""), "failed");
  EXPECT_EQ(agent_proto::json::dump(failed.close()->at("final_data").at("node_errors")),
            R"({"bad":{"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false}})");
  // The failure shows as node_failed and then dag_failed, with no node_completed, giving four
  // chunks.
  EXPECT_EQ(failed.event_types(), (std::vector<std::string>{"dag_started", "node_started", "node_failed", "dag_failed"}));

  // The executor's refusal closes "error" with its error and no result.
  const SeenStream refused = stream(client, parsed(R"({"workers":["bad"],"stream_id":"r","options":{"max_parallel":0}})"));
  ASSERT_TRUE(refused.close().has_value());
  EXPECT_EQ(agent_proto::json::dump(*refused.close()),
            R"({"error":{"code":"PROTO_MALFORMED_MESSAGE","details":{"field":"max_parallel","value":0},)"
            R"("message":"max_parallel must be >= 1","retryable":false},)"
            R"("status":"error","stream_id":"r"})");
  EXPECT_TRUE(refused.chunks().empty());

  // A cancelled run closes "cancelled" with its result.
  const std::string request = client.request("workflow.run_stream", parsed(R"({"workers":["slow"],"stream_id":"c","dag_id":"run-c"})"));
  // The failed run's single attempt at "bad" is the first recorded call, so a count of two means
  // the call to "slow" has arrived and is held.
  ASSERT_TRUE(extension.wait_for_requests(2));
  EXPECT_EQ(runtime.server().active_dags(), 1U);
  EXPECT_TRUE(runtime.server().live_dags()->contains("run-c"));
  // The cancel is answered on its own call; the stream then closes with the run's result.
  const auto cancel = client.call("workflow.cancel", parsed(R"({"dag_id":"run-c"})"));
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(cancel)), R"({"cancelled":true,"dag_id":"run-c"})");
  std::optional<Json> close;
  // Frames are read until a close arrives; the stream's Response may come first and is passed
  // over.
  while (!close) {
    auto envelope = client.receive();
    ASSERT_TRUE(envelope.has_value());
    if (envelope->type == "stream_close") close = envelope->payload;
  }
  EXPECT_EQ(close->value("status", ""), "cancelled");
  EXPECT_EQ(close->at("final_data").value("status", ""), "cancelled");
  EXPECT_FALSE(close->contains("error"));
  EXPECT_EQ(runtime.server().active_dags(), 0U);
  EXPECT_TRUE(eventually([&] { return !runtime.server().live_dags()->contains("run-c"); }));
  // The held call to "slow" is no longer pending in the router once the run is cancelled.
  EXPECT_TRUE(eventually([&] { return runtime.server().router().pending_count() == 0; }));
  // Releases the held reply of "slow", so the extension is not left holding it when the test ends.
  extension.release_held();
  // The correlation id is not needed further; the cast marks it as used.
  static_cast<void>(request);
}

// Requests refused before a stream opens must get an error Response and no frames. A held run,
// "busy", stays live throughout, so the LiveRunId case has an id in flight and that run's frames
// can be told apart.
TEST_F(RunStreamTest, RefusedRequestsOpenNoStream) {
  SocketRuntime runtime(servers_.build());
  Json capabilities = test_support::capabilities_json(
      Json::array({test_support::worker_json("a"), test_support::worker_json("held")}));
  ScriptedStandIn extension(runtime.socket_path(), "ext", capabilities, by_worker({{"held", holds(1)}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // Its Response and open frame are read later, among the envelopes received during the cases.
  client.request("workflow.run_stream", parsed(R"({"workers":["held"],"dag_id":"busy","stream_id":"busy"})"));
  ASSERT_TRUE(extension.wait_for_requests(1));

  struct Case {
    std::string_view name;
    std::string params;
    FrameworkErrorCode code;
    std::string message;
  };
  // The errors come from each stage: parsing the source, the orchestrator and the options, the
  // live-run table, and resolving workers or a target. BadOptions has no fixed message and is
  // checked by prefix below.
  const std::vector<Case> cases = {
      {"NoSource", R"({"input":{}})", FrameworkErrorCode::ProtoMalformedMessage,
       "workflow.run_stream requires either a 'workers' array of registered worker names or a 'target' name that "
       "the runtime resolves as a worker or team."},
      {"EmptyWorkers", R"({"workers":[]})", FrameworkErrorCode::ProtoMalformedMessage,
       "workflow.run_stream 'workers' array must not be empty"},
      {"OrchestratorNotText", R"({"workers":["a"],"orchestrator":5})", FrameworkErrorCode::ProtoMalformedMessage,
       "workflow.run_stream 'orchestrator' must be a string (the name of a registered orchestrator) or omitted"},
      {"UnknownOrchestrator", R"({"workers":["a"],"orchestrator":"nobody"})", FrameworkErrorCode::RegistryNotFound,
       "Orchestrator 'nobody' is not registered"},
      {"BadOptions", R"({"workers":["a"],"options":{"loop_configs":{}}})", FrameworkErrorCode::ProtoMalformedMessage,
       ""},
      {"LiveRunId", R"({"workers":["a"],"dag_id":"busy"})", FrameworkErrorCode::RegistryConflict,
       "dag_id 'busy' is already in flight"},
      {"UnknownWorker", R"({"workers":["a","ghost"]})", FrameworkErrorCode::WorkerNotFound,
       "Worker 'ghost' is not registered"},
      {"UnknownTarget", R"({"target":"ghost"})", FrameworkErrorCode::RegistryNotFound,
       "Submission target 'ghost' is neither a registered worker nor a registered team."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index of the first envelope received for this case.
    const std::size_t before = client.received().size();
    const auto error = test_support::error_of(client.call("workflow.run_stream", parsed(c.params)));
    EXPECT_EQ(error.code, c.code);
    if (c.message.empty()) {
      EXPECT_EQ(error.message.rfind("options.loop_configs: ", 0), 0U) << error.message;
    } else {
      EXPECT_EQ(error.message, c.message);
    }
    // A later request's answer comes after anything the refused one could have sent.
    test_support::result_of(client.call("runtime.status", Json::object()));
    // Any stream frame seen since `before` must belong to "busy", whose open frame may arrive at
    // any time. A frame with another id would mean a refused request opened a stream.
    for (std::size_t i = before; i < client.received().size(); ++i) {
      const auto& envelope = client.received()[i];
      if (envelope.type.rfind("stream_", 0) != 0) continue;
      EXPECT_EQ(envelope.payload.value("stream_id", ""), "busy") << agent_proto::json::dump(envelope.payload);
    }
  }
  // After all refusals, only the held run is counted and live, and no refused request reached the
  // worker.
  EXPECT_EQ(runtime.server().active_dags(), 1U);
  EXPECT_EQ(runtime.server().live_dags()->size(), 1U);
  EXPECT_EQ(extension.requests().size(), 1U);
  extension.release_held();
}

// Two streams with the same new dag_id are sent at once. Exactly one run may be entered, and
// exactly one refusal must be collected, whether from a Response or from an error close.
TEST_F(RunStreamTest, OfTwoStreamsWithOneNewRunIdExactlyOneRuns) {
  SocketRuntime runtime(servers_.build());
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("w")})),
                            by_worker({{"w", holds(1)}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // Both requests may pass the run-id check before either run is entered; the second to enter is
  // then refused in its close instead of its response.
  const std::string first = client.request("workflow.run_stream", parsed(R"({"workers":["w"],"dag_id":"same","stream_id":"one"})"));
  const std::string second = client.request("workflow.run_stream", parsed(R"({"workers":["w"],"dag_id":"same","stream_id":"two"})"));
  std::vector<agent_proto::FrameworkError> refusals;
  std::size_t responses = 0;
  // Collects every refusal, whether from an error Response to either request or from a
  // stream_close with status "error". Responses are counted so the loop knows when both have
  // arrived.
  auto take = [&](const agent_proto::Envelope& envelope) {
    if (envelope.correlation_id == first || envelope.correlation_id == second) {
      ++responses;
      const auto response = StandInExtension::response_of(envelope);
      if (response && response->error) refusals.push_back(*response->error);
    } else if (envelope.type == "stream_close" && envelope.payload.value("status", "") == "error") {
      auto error = agent_proto::encoding::from_json<agent_proto::FrameworkError>(envelope.payload.at("error"));
      if (error) refusals.push_back(*error);
    }
  };
  // Reads until both Responses are in and a refusal has been seen.
  while (responses < 2 || refusals.empty()) {
    auto envelope = client.receive();
    ASSERT_TRUE(envelope.has_value());
    take(*envelope);
  }
  // Only one run called the worker, and its call is held.
  ASSERT_TRUE(extension.wait_for_requests(1));
  extension.release_held();
  // The run that was entered ends with a close "completed"; no second refusal comes before it.
  while (true) {
    auto envelope = client.receive();
    ASSERT_TRUE(envelope.has_value());
    take(*envelope);
    if (envelope->type == "stream_close" && envelope->payload.value("status", "") == "completed") break;
  }
  // Refusals seen during the second loop also land here, so this checks that none followed the
  // first.
  ASSERT_EQ(refusals.size(), 1U);
  const std::optional<agent_proto::FrameworkError> refusal = refusals.front();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code, FrameworkErrorCode::RegistryConflict);
  EXPECT_EQ(refusal->message, "dag_id 'same' is already in flight");
  // The refusal's details name the contested id.
  EXPECT_EQ(refusal->details, Json({{"dag_id", "same"}}));
  // With the entered run completed, no run is counted.
  EXPECT_EQ(runtime.server().active_dags(), 0U);
  EXPECT_EQ(extension.requests().size(), 1U);
}

// A runtime with the stand-in model server and an extension serving the worker "a" (held until
// released when `hold`) and registering the orchestrator "planner".
struct PlannedStreams {
  // Starts the model-backed runtime, then registers an extension whose capabilities add the
  // orchestrator "planner" using "model-a". With `hold`, each call to "a" is held and later
  // answered with {"done":true}.
  explicit PlannedStreams(bool hold) {
    runtime.start(runtime.config());
    Json capabilities = test_support::capabilities_json(Json::array({test_support::worker_json("a")}));
    capabilities["orchestrator"] = parsed(R"({"name":"planner","description":"plans","model":"model-a"})");
    extension.emplace(runtime.socket_path(), "ext", capabilities,
                      hold ? by_worker({{"a", holds(Json{{"done", true}})}}) : by_worker({}));
  }
  test_support::ModelRuntime runtime;
  // Optional so that it is constructed after the runtime has started; declared after `runtime`, it
  // is destroyed first.
  std::optional<ScriptedStandIn> extension;
};

// With an orchestrator, chunks 0 and 1 report the planning and "dag_started" is chunk 2; the
// answered run id is the run's id in the live-run table, in its events and in its worker calls.
TEST_F(RunStreamTest, APlannedStreamReportsItsPlanningFirst) {
  PlannedStreams planned(true);
  // Queues the model's plan: run worker "a" with input {"q":2}.
  planned.runtime.enqueue(test_support::plan_answer(parsed(R"({"workers":["a"],"input":{"q":2}})")));
  StandInExtension& client = planned.runtime.client();
  // The request names worker "b" and no orchestrator, yet the node call below goes to "a" with the
  // planned input, so the run follows the plan rather than the request.
  const std::string request = client.request("workflow.run_stream", parsed(R"({"workers":["b"],"stream_id":"p"})"));
  std::optional<agent_proto::ResponseMsg> response;
  std::vector<Json> chunks;
  // Waits for the Response and the first three chunks: the two planning chunks and dag_started.
  while (!response || chunks.size() < 3) {
    auto envelope = client.receive();
    ASSERT_TRUE(envelope.has_value());
    if (envelope->correlation_id == request) response = StandInExtension::response_of(*envelope);
    if (envelope->type == "stream_chunk") chunks.push_back(envelope->payload);
  }
  ASSERT_TRUE(response && response->result);
  const std::string run_id = response->result->value("dag_id", "");
  ASSERT_TRUE(planned.extension->wait_for_requests(1));
  // While "a" is held, the answered run id is the key of the live run.
  EXPECT_TRUE(planned.runtime.server().live_dags()->find(run_id).has_value());
  EXPECT_EQ(planned.extension->requests()[0].params.value("dag_id", ""), run_id);
  EXPECT_EQ(planned.extension->requests()[0].params.at("input"), parsed(R"({"q":2})"));
  planned.extension->release_held();
  // Reads until the close. An empty receive ends the loop, and the size check below then fails if
  // chunks are missing.
  while (auto envelope = client.receive()) {
    if (envelope->type == "stream_chunk") chunks.push_back(envelope->payload);
    if (envelope->type == "stream_close") {
      EXPECT_EQ(envelope->payload.value("status", ""), "completed");
      break;
    }
  }
  ASSERT_GE(chunks.size(), 3U);
  // Numbering is continuous from 0 across planning and run events.
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].at("seq"), Json(i));
  EXPECT_EQ(agent_proto::json::dump(chunks[0].at("data")), R"({"orchestrator":"planner","type":"orchestrator_planning"})");
  EXPECT_EQ(agent_proto::json::dump(chunks[1].at("data")),
            R"({"dag_summary":{"workers":["a"]},"orchestrator":"planner","type":"orchestrator_plan_complete"})");
  EXPECT_EQ(chunks[2].at("data").value("type", ""), "dag_started");
  EXPECT_EQ(chunks[2].at("data").value("dag_id", ""), run_id);
  EXPECT_EQ(chunks.back().at("data").value("type", ""), "dag_completed");
  // Polled, since the live entry may outlast the close.
  EXPECT_TRUE(eventually([&] { return planned.runtime.server().live_dags()->size() == 0; }));
}

// The last user message of the model request recorded in `body`.
std::string user_text_of(const std::string& body) {
  const Json request = parsed(body);
  std::string text;
  for (const auto& message : request.at("messages")) {
    if (message.value("role", "") != "user") continue;
    // A string content is taken as is, and any other content as its JSON text. Each later user
    // message overwrites the earlier one, so the last is returned.
    text = message.at("content").is_string() ? message.value("content", "") : message.at("content").dump();
  }
  return text;
}

// An input given as null reaches the planning model as null, from a streamed run as from
// "workflow.run".
TEST_F(RunStreamTest, ANullInputIsPassedOnAsWorkflowRunPassesIt) {
  PlannedStreams planned(false);
  // One plan answer for each of the two runs below, since each run consults the model once.
  planned.runtime.enqueue(test_support::plan_answer(parsed(R"({"workers":["a"]})")));
  planned.runtime.enqueue(test_support::plan_answer(parsed(R"({"workers":["a"]})")));
  const Json params = parsed(R"({"workers":["a"],"orchestrator":"planner","input":null})");
  // The same params go first to "workflow.run" and then to "workflow.run_stream", so the two
  // recorded model requests can be compared.
  const auto run = planned.runtime.call("workflow.run", params);
  ASSERT_TRUE(run.result.has_value());
  const SeenStream seen = stream(planned.runtime.client(), params);
  ASSERT_TRUE(seen.close().has_value());
  EXPECT_EQ(seen.close()->value("status", ""), "completed");
  const auto requests = planned.runtime.requests();
  ASSERT_EQ(requests.size(), 2U);
  // A null input reaches the model as the text "null" in both the plain and the streamed run.
  EXPECT_EQ(user_text_of(requests[0].body), "null");
  EXPECT_EQ(user_text_of(requests[1].body), "null");
}

// A plan that cannot be prepared closes the stream with its error after the two planning chunks;
// a planning that fails closes it after the first. The run is never live.
TEST_F(RunStreamTest, AFailedPlanClosesTheStreamWithItsError) {
  // `frames` lists the expected frame types in order; `reason` is the expected details.reason of
  // the close's error.
  struct Case {
    std::string_view name;
    agent_providers::test_support::ScriptedAnswer answer;
    std::vector<std::string> frames;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Unpreparable", test_support::plan_answer(parsed(R"({"workers":["ghost"]})")),
       {"stream_open", "stream_chunk", "stream_chunk", "stream_close"}, "planned DAG validation failed"},
      {"ModelCallFailed", agent_providers::test_support::ScriptedAnswer::whole(500, "application/json", "{}"),
       {"stream_open", "stream_chunk", "stream_close"}, "LLM call failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime per case, so each case starts with only its own queued answer and an empty
    // live table.
    PlannedStreams planned(false);
    planned.runtime.enqueue(c.answer);
    const SeenStream seen = stream(planned.runtime.client(), parsed(R"({"workers":["a"],"stream_id":"p"})"));
    // The Response is still a result: the plan's failure reaches the client only through the
    // close.
    ASSERT_TRUE(seen.response && seen.response->result);
    std::vector<std::string> frames;
    for (const auto& frame : seen.frames) frames.push_back(frame.type);
    // The unpreparable plan, which names an unregistered worker, closes after both planning
    // chunks; the failed model call, answered with status 500, closes after the first.
    EXPECT_EQ(frames, c.frames);
    const auto close = seen.close();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->value("status", ""), "error");
    EXPECT_FALSE(close->contains("final_data"));
    EXPECT_EQ(close->at("error").value("code", ""), "ORCHESTRATOR_PLAN_ERROR");
    EXPECT_EQ(close->at("error").at("details").value("reason", ""), c.reason);
    EXPECT_EQ(seen.event_types().front(), "orchestrator_planning");
    // No worker is called, and the run never enters the live table or the count.
    EXPECT_TRUE(planned.extension->requests().empty());
    EXPECT_EQ(planned.runtime.server().live_dags()->size(), 0U);
    EXPECT_EQ(planned.runtime.server().active_dags(), 0U);
  }
}

// A client starts a chain and disconnects while "a" is held. The run must then be dropped, its
// pending calls abandoned and its id freed.
TEST_F(RunStreamTest, ACallerThatLeavesAbandonsTheRun) {
  SocketRuntime runtime(servers_.build());
  // A baseline, so counts are compared with the runtime's state before the run.
  const std::size_t before = runtime.server().active_dags();
  // A chain a -> b -> c whose every call is held until the test releases it.
  const Json workers = Json::array({test_support::worker_json("a"),
                                    test_support::worker_json("b", Json{{"bindings", {{"x", "a.out"}}}}),
                                    test_support::worker_json("c", Json{{"bindings", {{"x", "b.out"}}}})});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers),
                            by_worker({{"a", holds(Json{{"out", 1}})}, {"b", holds(Json{{"out", 2}})},
                                       {"c", holds(Json{{"out", 3}})}}));
  {
    // The client lives only in this block, so leaving the block closes the connection while "a" is
    // held.
    StandInExtension client(runtime.socket_path());
    ASSERT_TRUE(client.register_client("client"));
    client.request("workflow.run_stream", parsed(R"({"workers":["a","b","c"],"dag_id":"left","stream_id":"s"})"));
    ASSERT_TRUE(extension.wait_for_requests(1));
    EXPECT_EQ(runtime.server().active_dags(), before + 1);
  }
  // The next event finds the caller gone: the run is aborted, its calls abandoned.
  extension.release_held();
  EXPECT_TRUE(eventually([&] { return runtime.server().active_dags() == before; }));
  EXPECT_TRUE(eventually([&] { return !runtime.server().live_dags()->contains("left"); }));
  EXPECT_TRUE(eventually([&] { return runtime.server().router().pending_count() == 0; }));
  const auto names = called(extension);
  // "c" is never called, so the run stopped before the end of the chain.
  EXPECT_EQ(std::count(names.begin(), names.end(), "c"), 0) << names.size();
  // The id is free again.
  StandInExtension next(runtime.socket_path());
  ASSERT_TRUE(next.register_client("next"));
  // A fresh client gets this error, which shows the id is no longer in flight.
  const auto cancel = test_support::error_of(next.call("workflow.cancel", parsed(R"({"dag_id":"left"})")));
  EXPECT_EQ(cancel.message, "DAG 'left' is not in flight");
  // Releases any call held since the first release.
  extension.release_held();
}

TEST_F(RunStreamTest, StoppingTheRuntimeMidRunGivesTheRunBack) {
  // Optional so the runtime can be destroyed mid-run; the shared server pointer keeps the server
  // queryable afterwards.
  std::optional<SocketRuntime> runtime(std::in_place, servers_.build());
  const std::shared_ptr<const server::RuntimeServer> server = runtime->shared_server();
  ScriptedStandIn extension(runtime->socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("a")})),
                            by_worker({{"a", holds(1)}}));
  StandInExtension client(runtime->socket_path());
  ASSERT_TRUE(client.register_client("client"));
  client.request("workflow.run_stream", parsed(R"({"workers":["a"],"dag_id":"stopped","stream_id":"s"})"));
  ASSERT_TRUE(extension.wait_for_requests(1));
  EXPECT_EQ(server->active_dags(), 1U);
  // The runtime stops while the stream task waits for the run's next event: its tasks are
  // destroyed, not resumed.
  runtime.reset();
  // Even with its tasks destroyed, the run is given back: its count drops and its live entry is
  // gone.
  EXPECT_EQ(server->active_dags(), 0U);
  EXPECT_FALSE(server->live_dags()->contains("stopped"));
}

// 2499 workers give 1 + 2*2499 + 1 = 5000 chunks, numbered 0 to 4999.
TEST_F(RunStreamTest, ASlowReaderGetsEveryChunkOfAFiveThousandEventRun) {
  SocketRuntime runtime(servers_.build());
  // 2499 independent workers: "dag_started", two events per node and "dag_completed". Each output
  // is 4 KiB, so the chunks outgrow the connection's queue and the socket's buffers while the
  // client does not read.
  constexpr int kWorkers = 2499;
  Json workers = Json::array();
  Json names = Json::array();
  for (int i = 0; i < kWorkers; ++i) {
    const std::string name = "w" + std::to_string(i);
    workers.push_back(test_support::worker_json(name));
    names.push_back(name);
  }
  // Each reply is a JSON string of 4096 characters.
  const Json output = std::string(4096, 'x');
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers),
                            [output](const agent_proto::RequestMsg&) { return ScriptedReply::result(output); });
  extension.stop_recording();
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  Json params = Json::object();
  params["workers"] = names;
  params["stream_id"] = "big";
  const std::string request = client.request("workflow.run_stream", params);
  // Reading starts only once 300 nodes have been answered: their 600 chunks cannot all wait in the
  // connection's queue of 256 and the socket's buffers, so the stream waits for room meanwhile.
  ASSERT_TRUE(extension.wait_for_requests(300));

  // The seq expected next; a gap or reordering stops the test at the first bad chunk.
  std::uint64_t next = 0;
  std::optional<Json> close;
  while (!close) {
    auto envelope = client.receive();
    ASSERT_TRUE(envelope.has_value());
    if (envelope->type == "stream_chunk") {
      ASSERT_EQ(envelope->payload.at("seq"), Json(next)) << "a chunk is missing or out of order";
      ++next;
    } else if (envelope->type == "stream_close") {
      close = envelope->payload;
    }
  }
  // All 5000 chunks arrived despite the reader's delay.
  EXPECT_EQ(next, 5000U);
  EXPECT_EQ(close->value("status", ""), "completed");
  // The final data holds one result per worker.
  EXPECT_EQ(close->at("final_data").at("node_results").size(), static_cast<std::size_t>(kWorkers));
  EXPECT_EQ(runtime.server().active_dags(), 0U);
  static_cast<void>(request);
}

// Two instances of "flaky" each try twice and fail every time. The hook must see all four failed
// attempts under the worker's name, not the instance names, together with the caller's
// organisation.
TEST_F(RunStreamTest, EveryFailedAttemptReachesTheCrashHookUnderTheWorkersName) {
  std::mutex mutex;
  std::vector<std::string> crashed;
  // The hook runs on the runtime's side, so its record is guarded by `mutex`; each entry has the
  // form worker@org.
  server::RuntimeServer built = servers_.build().with_worker_crash_hook(
      [&mutex, &crashed](std::string worker, std::string org_id) -> agent_async::Task<void> {
        std::lock_guard lock(mutex);
        crashed.push_back(std::move(worker) + "@" + org_id);
        co_return;
      });
  SocketRuntime runtime(std::move(built));
  // "flaky" is used in two sibling teams: its nodes are named by instance id. Each node tries
  // twice.
  ScriptedStandIn extension(runtime.socket_path(), "ext", flaky_in_two_teams(),
                            by_worker({{"flaky", [](const Json&) {
                                          return ScriptedReply::error(parsed(
                                              R"({"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":true})"));
                                        }}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));

  // The override keyed by the worker name "flaky" applies to both its instances: two attempts with
  // a 1 ms backoff, and a multiplier of 1.0 so the wait does not grow.
  const SeenStream seen = stream(client, parsed(R"({"target":"root","stream_id":"t","options":{"node_overrides":)"
                                                R"({"flaky":{"retry":{"max_attempts":2,"backoff_ms":1,"backoff_multiplier":1.0}}}}})"));
  ASSERT_TRUE(seen.close().has_value());
  EXPECT_EQ(seen.close()->at("final_data").value("status", ""), "failed");
  std::vector<std::string> failed_nodes;
  for (const Json& chunk : seen.chunks()) {
    if (chunk.at("data").value("type", "") == "node_failed") failed_nodes.push_back(chunk.at("data").value("node", ""));
  }
  // Sorted, since the two instances' failures may interleave. node_failed is reported once per
  // attempt, giving two per instance.
  std::sort(failed_nodes.begin(), failed_nodes.end());
  EXPECT_EQ(failed_nodes, (std::vector<std::string>{"flaky@root/team_l", "flaky@root/team_l", "flaky@root/team_r",
                                                    "flaky@root/team_r"}));
  // Polled, since the hook may run after the close has been read.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return crashed.size() == failed_nodes.size();
  }));
  std::lock_guard lock(mutex);
  // The run acts for the caller's organisation: the local development principal's, which is the
  // server's default organisation.
  EXPECT_EQ(crashed, (std::vector<std::string>(4, "flaky@" + runtime.server().default_org_id().value_or(""))));
}

// The runtime's own hook: every failed attempt of a worker reaches the conversation rooms that
// list it, by each room's crash policy; other rooms and closed ones stay as they were.
TEST_F(RunStreamTest, EveryFailedAttemptReachesTheRoomsThatListTheWorker) {
  SocketRuntime runtime(servers_.build());
  ScriptedStandIn extension(runtime.socket_path(), "ext", flaky_in_two_teams(),
                            by_worker({{"flaky", fails()}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // Five rooms: "passing" lists flaky with auto_pass, "waiting" with wait, and "closing" with
  // terminate. "closed" uses auto_pass but is terminated before the run, and "unrelated" lists
  // only "left".
  for (const auto& [name, policy, participants] :
       std::vector<std::tuple<std::string, std::string, Json>>{{"passing", "auto_pass", Json::array({"flaky", "left"})},
                                                               {"waiting", "wait", Json::array({"flaky"})},
                                                               {"closing", "terminate", Json::array({"flaky"})},
                                                               {"closed", "auto_pass", Json::array({"flaky"})},
                                                               {"unrelated", "auto_pass", Json::array({"left"})}}) {
    const auto created = client.call("conversation.create", Json{{"name", name},
                                                                  {"participants", participants},
                                                                  {"participant_crash_policy", policy}});
    ASSERT_TRUE(created && created->result) << name;
  }
  // Terminated before the run, so the failures must not reach it.
  ASSERT_TRUE(client.call("conversation.terminate", Json{{"name", "closed"}})->result);

  // There is no retry override here, so the failures are counted from the node_failed chunks
  // rather than fixed in advance.
  const SeenStream seen = stream(client, parsed(R"({"target":"root","stream_id":"t"})"));
  ASSERT_TRUE(seen.close().has_value());
  EXPECT_EQ(seen.close()->at("final_data").value("status", ""), "failed");
  std::size_t failures = 0;
  for (const Json& chunk : seen.chunks()) {
    if (chunk.at("data").value("type", "") == "node_failed") ++failures;
  }
  ASSERT_GE(failures, 1U);
  const auto transcript = [&](const std::string& name) {
    return client.call("conversation.get_transcript", Json{{"name", name}})->result.value_or(Json()).at("turns");
  };
  // The auto_pass room gets one pass turn per failed attempt.
  EXPECT_TRUE(eventually([&] { return transcript("passing").size() == failures; }));
  for (const Json& turn : transcript("passing")) {
    EXPECT_EQ(turn.at("sender"), "flaky");
    EXPECT_EQ(turn.at("turn_type"), "pass");
    EXPECT_EQ(turn.at("payload").at("reason"), "crashed");
  }
  // The terminate policy ends the room with the reason participant_crash.
  EXPECT_TRUE(eventually([&] {
    const auto described = client.call("conversation.describe", Json{{"name", "closing"}});
    return described->result && described->result->at("termination_reason") == "participant_crash";
  }));
  // The wait policy adds no turn and, as checked below, leaves the room open.
  EXPECT_EQ(transcript("waiting").size(), 0U);
  EXPECT_EQ(transcript("closed").size(), 0U);
  EXPECT_EQ(transcript("unrelated").size(), 0U);
  EXPECT_EQ(client.call("conversation.describe", Json{{"name", "waiting"}})->result->at("terminated"), false);
}

// A connection whose key has only the read scope is refused workflow.run_stream before any stream
// opens.
TEST_F(RunStreamTest, AReadKeyCannotStream) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  // A small hashing memory and a single iteration make verifying the key cheap.
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  server::RuntimeServer built = servers_.build(std::move(config));
  // Creates one key of scope read for the organisation "single-tenant", along with a store holding
  // it.
  const auto key = test_support::one_key(agent_auth::scope::Scope::read, "single-tenant");
  ASSERT_TRUE(key.has_value());
  SocketRuntime runtime(std::move(built).with_api_key_store(key->store));
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("a")})),
                            by_worker({}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("reader", key->text));
  // stream() stops at the error Response, since no stream follows it.
  const SeenStream seen = stream(client, parsed(R"({"workers":["a"],"stream_id":"x"})"));
  const auto refused = test_support::error_of(seen.response);
  EXPECT_EQ(refused.code, FrameworkErrorCode::AuthorizationDenied);
  EXPECT_EQ(refused.message, "scope 'run' required to call this RPC; the connection's api_key has scope 'read'");
  // Neither a frame nor a worker call results.
  EXPECT_TRUE(seen.frames.empty());
  EXPECT_TRUE(extension.requests().empty());
}

}  // namespace
}  // namespace agent_runtime::workflow
