/*
 * Exercises the Message variant from construction to wire and back. samples() pairs messages of
 * every kind with the exact payload text each must be written as. The tests push those pairs
 * through to_type_and_payload, through Envelope and the frame codec and back, and through the
 * debug printers. Further tests read payloads with message_from to pin the error texts for unknown
 * kinds, non-object input and wrongly typed nested values, and to show how null optionals,
 * defaults and unknown keys behave. record_from and the small builders produce nested records from
 * JSON text so the samples stay short.
 */
#include "agent_proto/message/message.hpp"

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/envelope.hpp"
#include "support/messages.hpp"
#include "support/sources.hpp"

namespace agent_proto {

namespace {

using test_support::expect_same_message;
using test_support::message_from;
using test_support::parsed;
using test_support::payload_text;

// The record that `text` reads as; a text that does not read fails the calling test.
template <class T>
T record_from(std::string_view text) {
  // parsed turns the text into a Json value first; from_json then yields either the record or an
  // error that carries text().
  auto value = encoding::from_json<T>(parsed(text));
  // On a failed read the test is marked failed but goes on with a default T, so the remaining
  // samples still run and report.
  if (!value) {
    ADD_FAILURE() << "test record does not read: " << value.error().text();
    return T{};
  }
  return std::move(*value);
}

// Read from JSON rather than constructed, so fields the text leaves out take their defaults. The
// RegisterMsg sample's expected text shows them written out, such as cost_class "cheap",
// max_dag_depth 5 and empty strategies.
Capabilities declared_capabilities() {
  return record_from<Capabilities>(
      R"({"tools":[{"name":"grep","description":"search","parameters":{"type":"object"}}],)"
      R"("orchestrator":{"name":"planner","description":"plans","api_key":"sk-orchestrator"}})");
}

// The nodes array mixes a bare id string with an object holding team and id. entry_bindings is
// absent here and comes back as an empty object when written in the TeamExecuteMsg sample.
TeamDeclaration inline_team() {
  return record_from<TeamDeclaration>(
      R"({"name":"pair","description":"two","input_schema":{},"output_schema":null,)"
      R"("nodes":["a",{"team":"inner","id":"m"}],"entry":"a","exit":"m","exit_bindings":{"z":"a.out"}})");
}

// A node status with one finished instance, reused by the DagStatusMsg and TeamStatusMsg samples.
// Its result objects hold keys out of order, such as {"b":1,"a":2}, so the expected payloads show
// them sorted. The nullopt error in the node and the instance is omitted when written.
DagNodeStatus finished_node() {
  return DagNodeStatus{"n1",
                       DagNodeType::worker,
                       NodeStatus::completed,
                       {InstanceStatus{"n1#0", NodeStatus::completed, parsed(R"({"b":1,"a":2})"), std::nullopt,
                                       UsageStats{1, 2, 0, 0, 0.25}}},
                       2,
                       parsed(R"({"y":true,"x":[{"q":1,"p":0}]})"),
                       std::nullopt,
                       "2024-05-01T10:00:00Z",
                       "later",
                       UsageStats{3, 4, 5, 6, 0.5}};
}

// One message of every kind the variant holds, with nested objects whose keys are out of order
// and optional fields both present and absent, and the payload each is written as: keys in
// ascending byte order at every depth.
struct Sample {
  // Built in code rather than read, so writing it tests the encoder alone.
  Message message;
  // Compared byte for byte, so key order, number form such as 0.0 and 2.0, and which absent
  // optionals are dropped all matter.
  std::string_view payload;
};

// There are more samples than kinds. Several kinds appear twice, once fully filled and once with
// optionals absent or defaulted, like the two RegisterMsg and two HeartbeatMsg entries.
std::vector<Sample> samples() {
  std::vector<Sample> out;
  // Carries api_key at two depths, top level and inside the orchestrator, which the debug-form
  // test later requires to be hidden.
  out.push_back({RegisterMsg{"ext-1", "1.2.0", "0.1", "sk-extension", declared_capabilities(),
                             Permissions{{"/data"}, {}, {"HOME"}}, ProcessInfo{42, "python", "0.1.6"}},
                 R"({"api_key":"sk-extension","capabilities":{"orchestrator":{"api_key":"sk-orchestrator",)"
                 R"("description":"plans","max_dag_depth":5,"max_parallel_dags":1,"name":"planner","strategies":[]},)"
                 R"("tools":[{"cost_class":"cheap","description":"search","idempotent":false,)"
                 R"("latency_class":"seconds","name":"grep","parameters":{"type":"object"},)"
                 R"("requires_approval":false,"steerable":false,"streaming":false}]},"id":"ext-1",)"
                 R"("permissions":{"env_vars":["HOME"],"fs_paths":["/data"]},)"
                 R"("process_info":{"language":"python","pid":42,"sdk_version":"0.1.6"},)"
                 R"("protocol_version":"0.1","version":"1.2.0"})"});
  // With its optionals nullopt, api_key, protocol_version and process_info disappear, while the
  // empty capabilities and permissions are still written as {}.
  out.push_back({RegisterMsg{"client", "0.1.6", std::nullopt, std::nullopt, {}, {}, std::nullopt},
                 R"({"capabilities":{},"id":"client","permissions":{},"version":"0.1.6"})"});
  // active_extensions keeps the given order, "ext-b" before "ext-a": only object keys are sorted,
  // never array elements. The empty available_workers list is still written.
  out.push_back({RegisterAckMsg{"h-1", "0.1.6", "0.1", "0.1", {"ext-b", "ext-a"}, {"t"}, {}, {"team"}},
                 R"({"active_extensions":["ext-b","ext-a"],"available_teams":["team"],"available_tools":["t"],)"
                 R"("available_workers":[],"handle":"h-1","minimum_supported_version":"0.1",)"
                 R"("runtime_protocol_version":"0.1","runtime_version":"0.1.6"})"});
  out.push_back({HeartbeatMsg{3, LoadInfo{2, 512}}, R"({"load":{"active_tasks":2,"memory_mb":512},"seq":3})"});
  // An absent load is omitted, not written as null.
  out.push_back({HeartbeatMsg{0, std::nullopt}, R"({"seq":0})"});
  out.push_back({ShutdownMsg{"stopping", 250}, R"({"reason":"stopping","timeout_ms":250})"});
  // Every field is optional here, so the default message writes as an empty object.
  out.push_back({CapabilityUpdateMsg{}, "{}"});
  // Inside RemovedCapabilities only the non-empty list is written; the two empty lists around
  // "old-worker" leave no key.
  out.push_back({CapabilityUpdateMsg{declared_capabilities(), RemovedCapabilities{{}, {"old-worker"}, {}}},
                 R"({"added":{"orchestrator":{"api_key":"sk-orchestrator","description":"plans","max_dag_depth":5,)"
                 R"("max_parallel_dags":1,"name":"planner","strategies":[]},"tools":[{"cost_class":"cheap",)"
                 R"("description":"search","idempotent":false,"latency_class":"seconds","name":"grep",)"
                 R"("parameters":{"type":"object"},"requires_approval":false,"steerable":false,"streaming":false}]},)"
                 R"("removed":{"workers":["old-worker"]}})"});
  // Sorting reaches every depth: "a" moves before "z" in args, and "c" before "d" inside the array
  // element.
  out.push_back({RequestMsg{"tool.call", parsed(R"({"tool":"grep","args":{"z":1,"a":[{"d":0,"c":1}]}})"), 30000},
                 R"({"method":"tool.call","params":{"args":{"a":[{"c":1,"d":0}],"z":1},"tool":"grep"},)"
                 R"("timeout_ms":30000})"});
  // A default Json() params is still written, as null, while the absent timeout_ms is dropped.
  out.push_back({RequestMsg{"runtime.status", Json(), std::nullopt}, R"({"method":"runtime.status","params":null})"});
  out.push_back({ResponseMsg{parsed(R"({"b":2,"a":1})"), std::nullopt}, R"({"result":{"a":1,"b":2}})"});
  // The error writes retryable false although only a code and a message were given, and the code
  // is written in upper snake case.
  out.push_back({ResponseMsg{std::nullopt, FrameworkError(FrameworkErrorCode::WorkerTimeout, "late")},
                 R"({"error":{"code":"WORKER_TIMEOUT","message":"late","retryable":false}})"});
  // Both result and error absent writes as {}.
  out.push_back({ResponseMsg{}, "{}"});
  out.push_back({StreamOpenMsg{"s-1", StreamPurpose::dag_events, parsed(R"({"dag_id":"d"})")},
                 R"({"metadata":{"dag_id":"d"},"purpose":"dag_events","stream_id":"s-1"})"});
  out.push_back({StreamChunkMsg{"s-1", 4, parsed(R"({"node":"n","event":"node_started"})"), true},
                 R"({"data":{"event":"node_started","node":"n"},"is_partial":true,"seq":4,"stream_id":"s-1"})"});
  // The steer signal writes as an object tagged by "kind" with its contents under "data",
  // themselves sorted.
  out.push_back({StreamSteerMsg{"s-1", SteerSignal(SteerSignal::Context{parsed(R"({"y":[],"x":{}})")})},
                 R"({"signal":{"data":{"x":{},"y":[]},"kind":"context"},"stream_id":"s-1"})"});
  // final_data says "failed" while the close status is "completed", so the payload is carried as
  // given with no cross-check against the status.
  out.push_back({StreamCloseMsg{"s-1", StreamStatus::completed, parsed(R"({"status":"failed"})"), std::nullopt},
                 R"({"final_data":{"status":"failed"},"status":"completed","stream_id":"s-1"})"});
  // with_details adds a details object, which is sorted like any other payload value.
  out.push_back({StreamCloseMsg{"s-1", StreamStatus::error, std::nullopt,
                                FrameworkError(FrameworkErrorCode::DagTimeout, "run timed out")
                                    .with_details(parsed(R"({"timeout_ms":10,"dag_id":"d"})"))},
                 R"({"error":{"code":"DAG_TIMEOUT","details":{"dag_id":"d","timeout_ms":10},"message":"run timed out",)"
                 R"("retryable":false},"status":"error","stream_id":"s-1"})"});
  out.push_back({EventMsg{EventCategory::webhook, "received", parsed(R"({"name":"gh","body":{"b":1,"a":0}})")},
                 R"({"category":"webhook","data":{"body":{"a":0,"b":1},"name":"gh"},"event_type":"received"})"});
  // The full submit shows a string Binding written as a bare string, a Condition written as
  // {"expression":...}, the RetryPolicy's nullopt last member dropped and 2.0 keeping its decimal
  // point.
  out.push_back({DagSubmitMsg{"d-1",
                              {DagNode{"n1", DagNodeType::worker, "summarise",
                                       BindingMap{{"text", Binding(std::string("input.doc"))}}, Condition{"true"},
                                       RetryPolicy{3, 100, 2.0, std::nullopt}, 5000},
                               DagNode{"n2", DagNodeType::team, "reviewers", {}, std::nullopt, std::nullopt,
                                       std::nullopt}},
                              {{"n2", BindingMap{{"draft", Binding(std::string("n1.summary"))}}}},
                              {LoopConfig{{"n1", "n2"}, "n2.approved == true", 3, OnMaxIterations::fail}},
                              60000,
                              4,
                              BudgetLimit{1.5, 1000}},
                 R"({"binding_overrides":{"n2":{"draft":"n1.summary"}},)"
                 R"("budget_limit":{"max_cost_usd":1.5,"max_tokens":1000},"dag_id":"d-1","global_timeout_ms":60000,)"
                 R"("loop_configs":[{"between":["n1","n2"],"condition":"n2.approved == true","max_iterations":3,)"
                 R"("on_max":"fail"}],"max_parallel_nodes":4,"nodes":[{"binding_overrides":{"text":"input.doc"},)"
                 R"("conditions":{"expression":"true"},"id":"n1","name":"summarise","retry":{"backoff_ms":100,)"
                 R"("backoff_multiplier":2.0,"max_attempts":3},"timeout_ms":5000,"type":"worker"},)"
                 R"({"id":"n2","name":"reviewers","type":"team"}]})"});
  // The empty submit keeps its empty collections and drops the absent global_timeout_ms.
  // BudgetLimit's absent members, unlike most optionals here, are written as null.
  out.push_back({DagSubmitMsg{"d-2", {}, {}, {}, std::nullopt, 20, BudgetLimit{}},
                 R"({"binding_overrides":{},"budget_limit":{"max_cost_usd":null,"max_tokens":null},"dag_id":"d-2",)"
                 R"("loop_configs":[],"max_parallel_nodes":20,"nodes":[]})"});
  // Node n2 shows an empty UsageStats written as zeros with cost_usd 0.0. Its empty instances list
  // and absent iteration, result and times are all omitted.
  out.push_back({DagStatusMsg{"d-1", DagStatus::failed,
                              {finished_node(), DagNodeStatus{"n2", DagNodeType::team, NodeStatus::failed, {},
                                                              std::nullopt, std::nullopt,
                                                              FrameworkError(FrameworkErrorCode::WorkerTimeout, "late"),
                                                              std::nullopt, std::nullopt, UsageStats{}}},
                              UsageStats{3, 4, 5, 6, 0.5}},
                 R"({"cost_total":{"cache_read_tokens":5,"cache_write_tokens":6,"cost_usd":0.5,"tokens_in":3,)"
                 R"("tokens_out":4},"dag_id":"d-1","nodes":[{"completed_at":"later","cost":{"cache_read_tokens":5,)"
                 R"("cache_write_tokens":6,"cost_usd":0.5,"tokens_in":3,"tokens_out":4},"id":"n1",)"
                 R"("instances":[{"cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.25,)"
                 R"("tokens_in":1,"tokens_out":2},"instance_id":"n1#0","result":{"a":2,"b":1},"status":"completed"}],)"
                 R"("iteration":2,"result":{"x":[{"p":0,"q":1}],"y":true},"started_at":"2024-05-01T10:00:00Z",)"
                 R"("status":"completed","type":"worker"},{"cost":{"cache_read_tokens":0,"cache_write_tokens":0,)"
                 R"("cost_usd":0.0,"tokens_in":0,"tokens_out":0},"error":{"code":"WORKER_TIMEOUT","message":"late",)"
                 R"("retryable":false},"id":"n2","status":"failed","type":"team"}],"status":"failed"})"});
  // The "at" array keeps its order 3,2,1 while the object keys around it are sorted.
  out.push_back({PeerMsg{"d", "a", "b", parsed(R"({"note":"hi","at":[3,2,1]})")},
                 R"({"dag_id":"d","data":{"at":[3,2,1],"note":"hi"},"from_node":"a","to_node":"b"})"});
  // A TeamReference made from a string writes as the bare team name. The override's nullopt
  // members are dropped from its object.
  out.push_back({TeamExecuteMsg{"e-1", TeamReference(std::string("reviewers")), parsed(R"({"text":"t","id":1})"),
                                {{"critic", NodeConfigOverride{"small", 2, std::nullopt, 1000, std::nullopt}}}},
                 R"({"execution_id":"e-1","input":{"id":1,"text":"t"},)"
                 R"("overrides":{"critic":{"concurrency":2,"model":"small","timeout_ms":1000}},"team":"reviewers"})"});
  // A TeamReference holding a declaration writes the whole declaration in place, and a default
  // Json() input writes as null.
  out.push_back({TeamExecuteMsg{"e-2", TeamReference(inline_team()), Json(), {}},
                 R"({"execution_id":"e-2","input":null,"team":{"description":"two","entry":"a",)"
                 R"("entry_bindings":{},"exit":"m","exit_bindings":{"z":"a.out"},"input_schema":{},)"
                 R"("name":"pair","nodes":["a",{"id":"m","team":"inner"}],"output_schema":null}})"});
  // scope_chain keeps its given order, outer scope first.
  out.push_back({TeamStatusMsg{"e-1", "reviewers", DagStatus::running, {"outer", "reviewers"}, {finished_node()},
                               UsageStats{}},
                 R"({"cost_total":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,)"
                 R"("tokens_out":0},"execution_id":"e-1","nodes":[{"completed_at":"later","cost":)"
                 R"({"cache_read_tokens":5,"cache_write_tokens":6,"cost_usd":0.5,"tokens_in":3,"tokens_out":4},)"
                 R"("id":"n1","instances":[{"cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.25,)"
                 R"("tokens_in":1,"tokens_out":2},"instance_id":"n1#0","result":{"a":2,"b":1},)"
                 R"("status":"completed"}],"iteration":2,"result":{"x":[{"p":0,"q":1}],"y":true},)"
                 R"("started_at":"2024-05-01T10:00:00Z","status":"completed","type":"worker"}],)"
                 R"("scope_chain":["outer","reviewers"],"status":"running","team":"reviewers"})"});
  return out;
}

TEST(MessageTest, HoldsEveryKindInKindOrder) {
  // texts lists the variant alternatives' kind texts. Comparing it to a fixed list pins both which
  // kinds the variant holds and their order.
  const auto& texts = encoding::Tagged<Message>::texts;
  const std::vector<std::string_view> held(texts.begin(), texts.end());
  const std::vector<std::string_view> expected = {
      "register",     "register_ack", "heartbeat",    "shutdown",     "capability_update", "request",
      "response",     "stream_open",  "stream_chunk", "stream_steer", "stream_close",      "event",
      "dag_submit",   "dag_status",   "peer_message", "team_execute", "team_status"};
  EXPECT_EQ(held, expected);
}

TEST(MessageTest, SamplesCoverEveryKind) {
  // One flag per kind index. A kind with no sample leaves its flag false, and the failure names
  // that kind's text.
  std::vector<bool> seen(kMessageKindCount, false);
  for (const auto& sample : samples()) seen[static_cast<std::size_t>(sample.message.kind())] = true;
  for (std::size_t kind = 0; kind < kMessageKindCount; ++kind) {
    EXPECT_TRUE(seen[kind]) << encoding::text_of(static_cast<MessageKind>(kind));
  }
}

TEST(MessageTest, ToTypeAndPayloadGivesTheKindTextAndAPayloadWithoutType) {
  for (const auto& [message, payload] : samples()) {
    SCOPED_TRACE(payload);
    // The kind travels separately as type, so the payload must be an object without a type key of
    // its own.
    const TypeAndPayload converted = message.to_type_and_payload();
    EXPECT_EQ(converted.type, encoding::text_of(message.kind()));
    ASSERT_TRUE(converted.payload.is_object());
    EXPECT_FALSE(converted.payload.contains("type"));
    // json::dump of the payload must match the sample text exactly, which is where the sorting and
    // omission rules are pinned.
    EXPECT_EQ(json::dump(converted.payload), payload);
  }
}

TEST(MessageTest, EveryKindRoundTripsThroughAFrame) {
  for (const auto& [message, payload] : samples()) {
    SCOPED_TRACE(payload);
    // make fills correlation_id and timestamp, and the expected text below reads those back from
    // the envelope.
    auto envelope = Envelope::make("runtime", message);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    std::string bytes;
    ASSERT_TRUE(codec::encode_to_bytes(*envelope, bytes).has_value());
    // The envelope's own keys in declaration order; the payload's sorted at every depth.
    const std::string expected_text = R"({"type":")" + std::string(encoding::text_of(message.kind())) +
                                       R"(","correlation_id":")" + envelope->correlation_id + R"(","timestamp":")" +
                                       envelope->timestamp + R"(","source":"runtime","payload":)" +
                                       std::string(payload) + "}";
    // Skip the kLengthPrefixBytes-byte length prefix and compare only the JSON body.
    EXPECT_EQ(bytes.substr(codec::kLengthPrefixBytes), expected_text);
    // The result has two layers: the outer carries a decode error, and the inner must hold a
    // frame. bytes is expected to be empty afterwards, which shows the frame was taken out of the
    // buffer with nothing left behind.
    auto decoded = codec::decode_from_bytes(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    ASSERT_TRUE(decoded->has_value());
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(**decoded, *envelope);
    // to_message reads the payload according to the envelope's type, and expect_same_message
    // compares the result with the original.
    auto read = (*decoded)->to_message();
    ASSERT_TRUE(read.has_value()) << read.error().text();
    expect_same_message(*read, message);
  }
}

TEST(MessageTest, DebugFormShowsTheKindAndPayloadWithSecretsRedacted) {
  for (const auto& [message, payload] : samples()) {
    SCOPED_TRACE(payload);
    std::ostringstream streamed;
    // Three routes to the text, debug_string, operator<< and gtest's PrintToString, must all begin
    // with the kind text followed by " {". None may contain "sk-" anywhere, which covers api_key
    // both at top level and nested in capabilities.
    streamed << message;
    for (const std::string& form : {message.debug_string(), streamed.str(), testing::PrintToString(message)}) {
      EXPECT_TRUE(form.starts_with(std::string(encoding::text_of(message.kind())) + " {")) << form;
      EXPECT_EQ(form.find("sk-"), std::string::npos) << form;
    }
  }
  const Message heartbeat = HeartbeatMsg{3, LoadInfo{2, 512}};
  // Without secrets the debug form is just the kind text, a space and the sorted payload.
  EXPECT_EQ(heartbeat.debug_string(), R"(heartbeat {"load":{"active_tasks":2,"memory_mb":512},"seq":3})");
  // Redaction keeps the api_key key and replaces only its value with [REDACTED].
  const Message registration = RegisterMsg{"ext", "1", std::nullopt, "sk-1", {}, {}, std::nullopt};
  EXPECT_EQ(registration.debug_string(),
            R"(register {"api_key":"[REDACTED]","capabilities":{},"id":"ext","permissions":{},"version":"1"})");
}

// The error of reading `T` from a JSON number.
template <class T>
std::string error_for_a_number() {
  // Json(1) is an integer, so reading a record from it must fail. On an unexpected success the
  // helper returns "read", which then fails the comparison below.
  auto read = encoding::from_json<T>(Json(1));
  return read ? std::string("read") : read.error().text();
}

// Each record, including nested ones such as RemovedCapabilities, DagNode and DagNodeStatus and
// the Envelope itself, must name itself in the error, e.g. "invalid type: integer `1`, expected
// struct DagNode".
TEST(MessageTest, RecordsNameThemselvesAsStructs) {
  struct Case {
    std::string error;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {error_for_a_number<RegisterMsg>(), "RegisterMsg"},
      {error_for_a_number<RegisterAckMsg>(), "RegisterAckMsg"},
      {error_for_a_number<HeartbeatMsg>(), "HeartbeatMsg"},
      {error_for_a_number<ShutdownMsg>(), "ShutdownMsg"},
      {error_for_a_number<CapabilityUpdateMsg>(), "CapabilityUpdateMsg"},
      {error_for_a_number<RemovedCapabilities>(), "RemovedCapabilities"},
      {error_for_a_number<RequestMsg>(), "RequestMsg"},
      {error_for_a_number<ResponseMsg>(), "ResponseMsg"},
      {error_for_a_number<StreamOpenMsg>(), "StreamOpenMsg"},
      {error_for_a_number<StreamChunkMsg>(), "StreamChunkMsg"},
      {error_for_a_number<StreamSteerMsg>(), "StreamSteerMsg"},
      {error_for_a_number<StreamCloseMsg>(), "StreamCloseMsg"},
      {error_for_a_number<EventMsg>(), "EventMsg"},
      {error_for_a_number<DagSubmitMsg>(), "DagSubmitMsg"},
      {error_for_a_number<DagNode>(), "DagNode"},
      {error_for_a_number<DagStatusMsg>(), "DagStatusMsg"},
      {error_for_a_number<DagNodeStatus>(), "DagNodeStatus"},
      {error_for_a_number<PeerMsg>(), "PeerMsg"},
      {error_for_a_number<TeamExecuteMsg>(), "TeamExecuteMsg"},
      {error_for_a_number<TeamStatusMsg>(), "TeamStatusMsg"},
      {error_for_a_number<Envelope>(), "Envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, "invalid type: integer `1`, expected struct " + std::string(c.name));
  }
}

TEST(MessageTest, EnvelopeTypeAloneDecidesTheKind) {
  // The payload's own "type" key is ignored like any unknown key, so the envelope type "shutdown"
  // wins over "heartbeat".
  auto message = message_from("shutdown", R"({"type":"heartbeat","reason":"r"})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(message->kind(), MessageKind::Shutdown);
  // timeout_ms is missing from the payload, reads as 5000, and is then written out explicitly.
  EXPECT_EQ(std::get<ShutdownMsg>(*message), (ShutdownMsg{"r", 5000}));
  EXPECT_EQ(payload_text(*message), R"({"reason":"r","timeout_ms":5000})");
}

TEST(MessageTest, UnknownKindTextsFail) {
  const std::string expected_kinds =
      "one of `register`, `register_ack`, `heartbeat`, `shutdown`, `capability_update`, `request`, `response`, "
      "`stream_open`, `stream_chunk`, `stream_steer`, `stream_close`, `event`, `dag_submit`, `dag_status`, "
      "`peer_message`, `team_execute`, `team_status`";
  // Kind texts match exactly, so a capitalised, upper-case, hyphenated, space-led or empty text
  // each fails. The error quotes the text and lists all 17 kinds in kind order.
  for (const std::string_view type : {"Register", "", "RESPONSE", "stream-open", " request"}) {
    SCOPED_TRACE(type);
    auto message = message_from(type, R"({"method":"m"})");
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().text(), "unknown variant `" + std::string(type) + "`, expected " + expected_kinds);
  }
}

TEST(MessageTest, OptionalFieldHoldingNullReadsBackAsAbsent) {
  // Json(nullptr) makes the optional present, so it writes as "result":null. Reading that null
  // back gives nullopt, so a present null does not survive the round trip.
  const Message sent = ResponseMsg{Json(nullptr), std::nullopt};
  EXPECT_EQ(payload_text(sent), R"({"result":null})");
  auto read = message_from("response", payload_text(sent));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(std::get<ResponseMsg>(*read).result, std::nullopt);
}

TEST(MessageTest, ExtraPayloadKeysAreGoneWhenWrittenAgain) {
  // The unknown "extra" key is dropped on read. The absent metadata is then written as null rather
  // than omitted.
  auto message = message_from("stream_open", R"({"stream_id":"s","purpose":"tool_output","extra":{"a":1}})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(payload_text(*message), R"({"metadata":null,"purpose":"tool_output","stream_id":"s"})");
}

TEST(MessageTest, NestedValueOfTheWrongKindFails) {
  // signal must be an object tagged by kind, so a bare string such as "cancel" fails, with the
  // error naming SteerSignal.
  auto message = message_from("stream_steer", R"({"stream_id":"s","signal":"cancel"})");
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().text(), "invalid type: string \"cancel\", expected internally tagged enum SteerSignal");
}

}  // namespace
}  // namespace agent_proto
