// Dispatch of the messages of a registered connection over a real Unix socket, kind by kind:
// heartbeats, events, stream frames, responses to the runtime's requests, capability updates,
// peer messages, the kinds that are only logged, and the request task with its Response and
// audit record.

#include "agent_runtime/server/incoming_dispatch.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/bounded_queue.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/schema/validator.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/audit/audit_store.hpp"
#include "agent_runtime/budget/budget_tracker.hpp"
#include "agent_runtime/budget_store/in_memory_budget_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/streams/stream_frame.hpp"
#include "agent_runtime/streams/stream_router.hpp"
#include "support/connection_tasks.hpp"
#include "support/log_capture.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/telemetry_events.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::Envelope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using test_support::SocketRuntime;
using test_support::StandInExtension;
using test_support::next_event;

// Builds the JSON text of one worker declaration with empty input and output schemas; concurrency
// is written as a bare number, so worker("w0", 0) yields "concurrency":0, the value the
// ConcurrencyZero case uses to make a whole add fail.
std::string worker(std::string_view name, int concurrency = 1) {
  return R"({"name":")" + std::string(name) + R"(","description":"d","input_schema":{},"output_schema":{},)" +
         R"("concurrency":)" + std::to_string(concurrency) + "}";
}
std::string tool(std::string_view name) {
  return R"({"name":")" + std::string(name) + R"(","description":"d","parameters":{}})";
}
// A team whose single node `member` is both its entry and its exit, so team("team-x", "worker-x")
// depends only on the worker declared beside it.
std::string team(std::string_view name, std::string_view member) {
  return R"({"name":")" + std::string(name) + R"(","description":"d","input_schema":{},"output_schema":{},)" +
         R"("nodes":[")" + std::string(member) + R"("],"entry":")" + std::string(member) + R"(","exit":")" +
         std::string(member) + R"("})";
}

// Registers extension `id` declaring tool-{id}, worker-{id} and team-{id}, and `extra`
// capability members (text starting with a comma); returns its handle.
std::string register_extension(StandInExtension& extension, std::string_view id, std::string_view extra = "") {
  const std::string suffix(id);
  // For id "mine" this declares tool-mine, worker-mine and team-mine. `extra` is spliced in after
  // the teams array but still inside "capabilities", which is how the event test adds
  // "events_subscribe".
  const std::string payload = R"({"id":")" + suffix + R"(","version":"1","capabilities":{"tools":[)" +
                              tool("tool-" + suffix) + R"(],"workers":[)" + worker("worker-" + suffix) +
                              R"(],"teams":[)" + team("team-" + suffix, "worker-" + suffix) + "]" +
                              std::string(extra) + "}}";
  // send_payload returns the correlation id it used, and receive_reply waits for the reply
  // carrying that same id.
  const std::string correlation_id = extension.send_payload("register", payload);
  auto reply = extension.receive_reply(correlation_id);
  EXPECT_TRUE(reply.has_value());
  // The EXPECTs above have already failed the test here; returning an empty handle lets the caller
  // carry on, so later checks on the handle fail instead of crashing.
  if (!reply) return "";
  auto message = reply->to_message();
  EXPECT_TRUE(message.has_value());
  // A reply of any other message kind leaves ack null, so the handle comes back empty.
  const auto* ack = message ? std::get_if<agent_proto::RegisterAckMsg>(&*message) : nullptr;
  EXPECT_NE(ack, nullptr);
  return ack != nullptr ? ack->handle : "";
}

// The Response to a request of `method` sent by `extension`.
agent_proto::ResponseMsg call(StandInExtension& extension, std::string_view method) {
  // Every request carries params {"q":1}, which is why the audit test expects {"q":1} as the
  // request summary. Tests also use this round trip as a barrier: its Response shows that
  // everything the extension sent before it has been dispatched.
  const std::string correlation_id =
      extension.send_payload("request", R"({"method":")" + std::string(method) + R"(","params":{"q":1}})");
  auto reply = extension.receive_reply(correlation_id);
  EXPECT_TRUE(reply.has_value());
  if (!reply) return {};
  auto message = reply->to_message();
  EXPECT_TRUE(message.has_value());
  const auto* response = message ? std::get_if<agent_proto::ResponseMsg>(&*message) : nullptr;
  EXPECT_NE(response, nullptr);
  // A default ResponseMsg is returned when no Response arrived, after the EXPECTs above have
  // already failed the test.
  return response != nullptr ? *response : agent_proto::ResponseMsg{};
}

// Keeps what is recorded; with `hold` set, every record then waits until the store goes away.
class RecordingAuditStore final : public audit::AuditStore {
 public:
  // Two queues are set up. `gate_` is what a held record awaits, and `recorded_` carries a copy of
  // each entry to next_recorded(), so a test can await a record instead of polling entries().
  explicit RecordingAuditStore(bool hold) : hold_(hold) {
    auto gate = agent_async::make_bounded_queue<int>(1);
    gate_sender_.emplace(std::move(gate->first));
    gate_ = std::make_shared<agent_async::QueueReceiver<int>>(std::move(gate->second));
    auto recorded = agent_async::make_bounded_queue<audit::AuditEntry>(64);
    recorded_sender_.emplace(std::move(recorded->first));
    recorded_.emplace(std::move(recorded->second));
  }
  // The entry is stored in entries_ before the queue send and before any hold, so a record that
  // then waits forever is still counted; BlockingAuditStoreDelaysNoResponse depends on that order.
  agent_async::Task<void> record(audit::AuditEntry entry) override {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
    }
    // The outcome of this send is discarded; entries() keeps the full list whatever the queue
    // accepts.
    static_cast<void>(recorded_sender_->try_send(std::move(entry)));
    // Nothing in this class sends on gate_sender_, so a held record stays suspended here for as
    // long as the store lives.
    if (hold_) co_await gate_->wait();
  }
  agent_async::Task<std::vector<audit::AuditLogRecord>> list(std::string, std::optional<agent_proto::time::Timestamp>,
                                                             std::int64_t) override {
    co_return std::vector<audit::AuditLogRecord>{};
  }
  agent_async::Task<std::uint64_t> prune_before(agent_proto::time::Timestamp) override { co_return 0; }

  // Returns a copy taken under the lock, so a test can read it while server coroutines are still
  // recording.
  std::vector<audit::AuditEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  // The next entry recorded; await from one coroutine at a time.
  agent_async::Task<std::optional<audit::AuditEntry>> next_recorded() {
    co_return co_await test_support::next_value(*recorded_);
  }

 private:
  // When true, every record call waits on the gate after storing its entry.
  bool hold_;
  std::optional<agent_async::QueueSender<audit::AuditEntry>> recorded_sender_;
  std::optional<agent_async::QueueReceiver<audit::AuditEntry>> recorded_;
  std::optional<agent_async::QueueSender<int>> gate_sender_;
  std::shared_ptr<agent_async::QueueReceiver<int>> gate_;
  mutable std::mutex mutex_;
  std::vector<audit::AuditEntry> entries_;
};

// The in-memory budget store whose cumulative totals are answered only once `release` is called:
// it holds a "runtime.status" request inside its handler for as long as a test needs.
class HeldBudgetStore final : public budget_store::BudgetStore {
 public:
  // The gate holds one value. release() puts one in and cumulative() takes one out before it
  // delegates, so each cumulative call needs its own release.
  HeldBudgetStore() {
    auto gate = agent_async::make_bounded_queue<int>(1);
    release_.emplace(std::move(gate->first));
    gate_.emplace(std::move(gate->second));
  }
  void release() { static_cast<void>(release_->try_send(1)); }

  agent_async::Task<std::optional<budget_store::BudgetSnapshot>> charge(budget_store::BudgetScope scope,
                                                                      agent_proto::UsageStats usage) override {
    // Every method except cumulative() passes straight through to the in-memory store, so charges
    // and snapshots behave as usual.
    co_return co_await store_.charge(std::move(scope), usage);
  }
  agent_async::Task<agent_proto::UsageStats> cumulative() override {
    // Until release() has put a value in the gate, the call is suspended here, and so is the
    // handler that asked for the totals.
    co_await test_support::next_value(*gate_);
    co_return co_await store_.cumulative();
  }
  agent_async::Task<agent_proto::UsageStats> worker(std::string name) override {
    co_return co_await store_.worker(std::move(name));
  }
  agent_async::Task<agent_proto::UsageStats> dag(std::string id) override { co_return co_await store_.dag(std::move(id)); }
  agent_async::Task<budget_store::UsageByName> worker_snapshot() override { co_return co_await store_.worker_snapshot(); }
  agent_async::Task<budget_store::UsageByName> dag_snapshot() override { co_return co_await store_.dag_snapshot(); }
  agent_async::Task<void> reset() override { co_await store_.reset(); }

 private:
  budget_store::InMemoryBudgetStore store_;
  std::optional<agent_async::QueueSender<int>> release_;
  std::optional<agent_async::QueueReceiver<int>> gate_;
};

// A stream frame's kind text, and a chunk's sequence number.
std::string describe(const streams::StreamFrame& frame) {
  // A chunk carries its sequence number so tests can tell which chunk was kept: seq 1 gives
  // "stream_chunk 1", and the forged seq 9 would give "stream_chunk 9".
  if (const auto* chunk = std::get_if<agent_proto::StreamChunkMsg>(&frame)) return "stream_chunk " + std::to_string(chunk->seq);
  // Every other frame kind is described by its record type's kKind text alone, e.g. an open frame
  // as "stream_open".
  return std::visit(
      []<class Record>(const Record&) { return std::string(agent_proto::encoding::text_of(Record::kKind)); }, frame);
}

// The frames `streams` keeps for stream `id`, described.
agent_async::Task<std::vector<std::string>> kept_frames(streams::StreamRouter streams, std::string id) {
  // The stream test expects frames sent before this subscription to come back from it, so the
  // router's kept frames are read through subscribe.
  auto frames = co_await streams.subscribe(std::move(id), "reader", std::nullopt);
  // try_recv takes only frames already available, and the loop stops at the first empty result.
  // The list is what the router holds at this moment, with no waiting for more.
  std::vector<std::string> seen;
  while (auto frame = frames.try_recv()) seen.push_back(describe(*frame));
  co_return seen;
}

// Whether `logs` holds a line of exactly `text`.
bool logged(const agent_proto::test_support::LogCapture& logs, const std::string& text) {
  const auto lines = logs.lines();
  // Whole lines are compared, so a line that merely contains `text` does not count.
  return std::any_of(lines.begin(), lines.end(), [&text](const auto& line) { return line.text == text; });
}

// Builds a fresh RuntimeServer from builder_ for each socket runtime; tests add their stores with
// the with_* calls before handing it over.
class IncomingDispatchTest : public ::testing::Test {
 protected:
  // The default org "single-tenant" set here is the org_id the audit test expects.
  RuntimeServer server() { return builder_.build().with_default_org_id("single-tenant"); }

  test_support::ServerBuilder builder_;
};

TEST_F(IncomingDispatchTest, CapabilityUpdates) {
  // Each case holds the capability_update payload "mine" sends, the expected event data before its
  // handle is added, the sorted tool list afterwards, and an optional warning line.
  struct Case {
    std::string_view name;
    std::string payload;
    std::string_view event;  // "added" and "removed" of the "capability_update" event
    std::vector<std::string> tools_after;
    // nullopt means no warning is checked for, not that none may be logged.
    std::optional<std::string_view> warning;
  };
  // In AddAndRemove the removal names both extensions' items, but only "mine"'s own are removed
  // and reported, leaving {"t2","tool-other"}. In the rejected cases one bad entry drops the valid
  // t2 as well, so the event lists are empty and the tools stay as registered. OwnToolAgain shows
  // that re-adding a name the extension already holds is refused as a conflict too. LargeSchema
  // uses one value more than kCostlySchemaValues.
  const std::vector<Case> cases = {
      {"Empty", "{}",
       R"({"added":{"teams":[],"tools":[],"workers":[]},"removed":{"teams":[],"tools":[],"workers":[]}})",
       {"tool-mine", "tool-other"}, std::nullopt},
      {"AddAndRemove",
       R"({"added":{"tools":[)" + tool("t2") + R"(],"workers":[)" + worker("w2") + R"(],"teams":[)" + team("team2", "w2") +
           R"(]},"removed":{"tools":["tool-mine","tool-other"],"workers":["worker-mine","worker-other"],)"
           R"("teams":["team-mine","team-other"]}})",
       R"({"added":{"teams":["team2"],"tools":["t2"],"workers":["w2"]},)"
       R"("removed":{"teams":["team-mine"],"tools":["tool-mine"],"workers":["worker-mine"]}})",
       {"t2", "tool-other"}, std::nullopt},
      {"ConcurrencyZeroRejectsTheWholeAdd",
       R"({"added":{"tools":[)" + tool("t2") + R"(],"workers":[)" + worker("w0", 0) + R"(],"teams":[)" + team("team2", "w0") +
           "]}}",
       R"({"added":{"teams":[],"tools":[],"workers":[]},"removed":{"teams":[],"tools":[],"workers":[]}})",
       {"tool-mine", "tool-other"},
       "capability_update add rejected extension={handle} error=[ProtoMalformedMessage] Worker 'w0': concurrency must be >= 1"},
      {"TakenToolName", R"({"added":{"tools":[)" + tool("t2") + "," + tool("tool-other") + "]}}",
       R"({"added":{"teams":[],"tools":[],"workers":[]},"removed":{"teams":[],"tools":[],"workers":[]}})",
       {"tool-mine", "tool-other"},
       "capability_update add rejected extension={handle} error=[RegistryConflict] Tool 'tool-other' is already "
       "registered by another extension"},
      {"OwnToolAgain", R"({"added":{"tools":[)" + tool("tool-mine") + "]}}",
       R"({"added":{"teams":[],"tools":[],"workers":[]},"removed":{"teams":[],"tools":[],"workers":[]}})",
       {"tool-mine", "tool-other"},
       "capability_update add rejected extension={handle} error=[RegistryConflict] Tool 'tool-mine' is already "
       "registered by another extension"},
      {"SchemaThatDoesNotCompileRejectsTheWholeAdd",
       R"({"added":{"tools":[)" + tool("t2") +
           R"(],"workers":[{"name":"w2","description":"d","input_schema":{"type":"whatever"},"output_schema":{}}]}})",
       R"({"added":{"teams":[],"tools":[],"workers":[]},"removed":{"teams":[],"tools":[],"workers":[]}})",
       {"tool-mine", "tool-other"},
       "capability_update add rejected extension={handle} error=[RegistryInvalidSchema] Invalid JSON Schema: unknown "
       "type \"whatever\" at '#'"},
      // Compiled on the CPU pool; the connection's next message waits for the update all the same.
      {"LargeSchemaIsAdded",
       R"({"added":{"tools":[)" + tool("t2") + R"(],"workers":[{"name":"w2","description":"d","input_schema":)" +
           agent_proto::json::dump(test_support::schema_of_values(agent_proto::schema::kCostlySchemaValues + 1)) +
           R"(,"output_schema":{}}]}})",
       R"({"added":{"teams":[],"tools":["t2"],"workers":["w2"]},"removed":{"teams":[],"tools":[],"workers":[]}})",
       {"t2", "tool-mine", "tool-other"}, std::nullopt},
  };
  // Each case gets its own runtime and log capture, so registry contents, telemetry and log lines
  // never carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_proto::test_support::LogCapture logs;
    SocketRuntime runtime(server());
    StandInExtension other(runtime.socket_path());
    // "other" registers first, so tool-other, worker-other and team-other are already taken before
    // "mine" adds or removes anything.
    register_extension(other, "other");
    StandInExtension mine(runtime.socket_path());
    const std::string handle = register_extension(mine, "mine");
    // capability_update gets no reply of its own; the request right after it is what the test
    // waits on.
    mine.send_payload("capability_update", c.payload);
    // Messages of one connection are dispatched in order: the answer follows the update.
    call(mine, "no.such.method");

    // recent() also holds the registration events, so the first event typed capability_update is
    // searched for; each case sends exactly one update.
    const auto events = runtime.server().telemetry().recent();
    const auto update = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.event.event_type == "capability_update"; });
    ASSERT_NE(update, events.end());
    Json expected = parsed(c.event);
    // The handle is known only after registration, so it is written into the expected data here
    // rather than in the case table.
    expected["handle"] = handle;
    EXPECT_EQ(update->event.data, expected);
    auto tools = runtime.server().registry().list_tools();
    // Sorted so the comparison does not depend on the order list_tools returns; the expected lists
    // are already sorted.
    std::sort(tools.begin(), tools.end());
    EXPECT_EQ(tools, c.tools_after);
    const auto lines = logs.lines();
    if (c.warning) {
      std::string warning(*c.warning);
      // "{handle}" is 8 characters long, so the placeholder is swapped in place for the real
      // handle: "extension={handle} error=..." becomes "extension=" followed by the handle.
      warning.replace(warning.find("{handle}"), 8, handle);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&warning](const auto& line) { return line.text == warning; }))
          << warning;
    }
    // This is checked in every case, rejected adds included: the update is reported as applied
    // even when its add part was refused.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&handle](const auto& line) {
      return line.text == "capability_update applied extension=" + handle;
    }));
  }
}

// Extension "a" provides only worker-a, so a peer_message from it naming worker-b as from_node
// must not reach "b".
TEST_F(IncomingDispatchTest, PeerMessageIsForwardedOnlyFromTheProviderOfFromNode) {
  agent_proto::test_support::LogCapture logs;
  SocketRuntime runtime(server());
  StandInExtension sender(runtime.socket_path());
  const std::string sender_handle = register_extension(sender, "a");
  StandInExtension target(runtime.socket_path());
  register_extension(target, "b");
  // A forged sender names a worker of the target's, then a real one follows.
  sender.send_payload("peer_message", R"({"dag_id":"d","from_node":"worker-b","to_node":"worker-b","data":1})");
  sender.send_payload("peer_message", R"({"dag_id":"d","from_node":"worker-a","to_node":"worker-b","data":2})");
  // The first envelope the target receives is the second message, with data 2, which shows the
  // forged one never reached it.
  const auto forwarded = target.receive();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->type, "peer_message");
  EXPECT_EQ(forwarded->source, "runtime");
  // The payload is forwarded unchanged, with the runtime named as its source.
  EXPECT_EQ(forwarded->payload, parsed(R"({"dag_id":"d","from_node":"worker-a","to_node":"worker-b","data":2})"));
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&sender_handle](const auto& line) {
    return line.text == "peer_message: sender does not provide from_node; dropping from_ext=" + sender_handle +
                            " from_node=worker-b to_node=worker-b dag_id=d";
  }));
}

TEST_F(IncomingDispatchTest, RequestIsAnsweredThenAudited) {
  // Not held, so each record call completes at once.
  auto store = std::make_shared<RecordingAuditStore>(false);
  SocketRuntime runtime(server().with_audit_store(store));
  StandInExtension extension(runtime.socket_path());
  const std::string handle = register_extension(extension, "caller");
  const auto response = call(extension, "no.such.method");
  ASSERT_TRUE(response.error.has_value());
  // An unknown method is answered with ProtoUnknownType, and the audit entry records that code's
  // name as its response_status.
  EXPECT_EQ(response.error->code, FrameworkErrorCode::ProtoUnknownType);
  // A second round trip on the same connection comes after the first task's audit record.
  call(extension, "no.such.method");
  // This is read only after the second round trip has returned, by which time the first request's
  // record is in place.
  const auto entries = store->entries();
  ASSERT_GE(entries.size(), 1U);
  EXPECT_EQ(entries[0].org_id, "single-tenant");
  EXPECT_EQ(entries[0].principal_id, "local-dev");
  EXPECT_EQ(entries[0].extension_handle, handle);
  EXPECT_EQ(entries[0].rpc_method, "no.such.method");
  // The summary is the JSON text of the params object, {"q":1} as sent by call().
  EXPECT_EQ(entries[0].request_summary, R"({"q":1})");
  EXPECT_EQ(entries[0].response_status, "ProtoUnknownType");
}

TEST_F(IncomingDispatchTest, BlockingAuditStoreDelaysNoResponse) {
  // Held: every record call stores its entry and then never returns.
  auto store = std::make_shared<RecordingAuditStore>(true);
  SocketRuntime runtime(server().with_audit_store(store));
  StandInExtension extension(runtime.socket_path());
  register_extension(extension, "caller");
  // Each request's audit record never completes; every Response still comes.
  for (int i = 0; i < 3; ++i) {
    const auto response = call(extension, "no.such.method");
    EXPECT_TRUE(response.error.has_value());
  }
  // A request is audited after its answer has left: one more round trip follows the records of
  // the three before it.
  call(extension, "no.such.method");
  // The count is at least three because record stores each entry before it waits; the fourth
  // request's record may or may not be in yet.
  EXPECT_GE(store->entries().size(), 3U);
}

TEST_F(IncomingDispatchTest, HeartbeatMarksTheExtensionAlive) {
  SocketRuntime runtime(server());
  StandInExtension extension(runtime.socket_path());
  const std::string handle = register_extension(extension, "beating");
  extension.send_payload("heartbeat", R"({"seq":1,"load":{"memory_mb":1,"active_tasks":0}})");
  // The Response to this request shows that the heartbeat sent before it has been dispatched.
  call(extension, "no.such.method");
  const auto entries = runtime.server().registry().all_extension_entries();
  // Only one extension is registered on this server, so its entry is the only one.
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].handle, handle);
  // Registration set both instants; only the heartbeat moves the second one on.
  EXPECT_GT(entries[0].last_heartbeat, entries[0].registered_at);
  EXPECT_EQ(entries[0].missed_heartbeats, 0U);
}

TEST_F(IncomingDispatchTest, EventReachesItsSubscribersThenTheTelemetryBus) {
  SocketRuntime runtime(server());
  // Subscribed before any extension connects, so no event emitted afterwards can be missed.
  auto telemetry = runtime.server().telemetry().subscribe();
  StandInExtension subscriber(runtime.socket_path());
  // The event sent below has category "agent", which this extension's "agent.*" pattern is
  // expected to match and the "dag.*" pattern below is not.
  register_extension(subscriber, "listening", R"(,"events_subscribe":["agent.*"])");
  StandInExtension deaf(runtime.socket_path());
  register_extension(deaf, "deaf", R"(,"events_subscribe":["dag.*"])");
  StandInExtension sender(runtime.socket_path());
  register_extension(sender, "sending");

  const std::string payload = R"({"category":"agent","event_type":"Progress","data":{"step":2,"of":3}})";
  sender.send_payload("event", payload);
  // Only the subscriber is read here; the non-matching extension and the sender are checked at the
  // end.
  const auto delivered = subscriber.receive();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->type, "event");
  EXPECT_EQ(delivered->source, "runtime");
  EXPECT_EQ(delivered->payload, parsed(payload));

  // Waits on the telemetry subscription for an event typed Progress. An empty outer result from
  // run is flattened to nullopt, so the ASSERT below catches both kinds of failure.
  const auto emitted = runtime.run(next_event(telemetry, "Progress")).value_or(std::nullopt);
  ASSERT_TRUE(emitted.has_value());
  EXPECT_EQ(emitted->event.category, agent_proto::EventCategory::agent);
  EXPECT_EQ(emitted->event.data, parsed(R"({"step":2,"of":3})"));
  // Neither the extension subscribed to other events nor the sender got it.
  call(deaf, "no.such.method");
  call(sender, "no.such.method");
  // The round trips above come first, so anything sent to these two ahead of their Responses is
  // already in received().
  for (const StandInExtension* other : {&deaf, &sender}) {
    for (const Envelope& envelope : other->received()) EXPECT_NE(envelope.type, "event");
  }
}

TEST_F(IncomingDispatchTest, StreamFramesAreKeptAsTheSendersOwn) {
  SocketRuntime runtime(server());
  StandInExtension owner(runtime.socket_path());
  const std::string owner_handle = register_extension(owner, "owner");
  StandInExtension stranger(runtime.socket_path());
  register_extension(stranger, "stranger");

  // Open, chunk and steer come from the owner over one connection and are dispatched in that
  // order. The round trip after them makes sure the stream exists before the stranger writes to
  // it.
  owner.send_payload("stream_open", R"({"stream_id":"s","purpose":"llm_response","metadata":{}})");
  owner.send_payload("stream_chunk", R"({"stream_id":"s","seq":1,"data":"a","is_partial":true})");
  owner.send_payload("stream_steer", R"({"stream_id":"s","signal":{"kind":"cancel","reason":"r"}})");
  call(owner, "no.such.method");
  // The stream is the owner's: a frame of another connection for it is dropped.
  stranger.send_payload("stream_chunk", R"({"stream_id":"s","seq":9,"data":"forged","is_partial":false})");
  // This round trip makes sure the forged chunk has been dispatched, and dropped, before the owner
  // closes the stream.
  call(stranger, "no.such.method");
  owner.send_payload("stream_close", R"({"stream_id":"s","status":"completed"})");
  call(owner, "no.such.method");

  // The forged seq 9 chunk is absent from the kept frames, and the close is the owner's.
  EXPECT_EQ(runtime.run(kept_frames(runtime.server().streams(), "s")),
            (std::vector<std::string>{"stream_open", "stream_chunk 1", "stream_steer", "stream_close"}));
}

TEST_F(IncomingDispatchTest, ResponseCompletesTheRuntimesPendingRequest) {
  SocketRuntime runtime(server());
  StandInExtension extension(runtime.socket_path());
  const std::string handle = register_extension(extension, "answering");
  // Starts the runtime's own request to the extension without waiting; `answered` completes once a
  // matching response comes back.
  auto answered = runtime.start(runtime.server().router().request(handle, "probe.ask", Json{{"n", 1}}));
  const auto request = extension.receive();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->type, "request");
  EXPECT_EQ(request->payload, parsed(R"({"method":"probe.ask","params":{"n":1}})"));
  // A response nobody waits for is dropped; the connection goes on.
  extension.send(Envelope{"response", "c-unmatched", "2026-01-01T00:00:00.000Z", "stand-in", parsed(R"({"result":0})")});
  // The correlation id of the received request is what ties this response to the pending call.
  extension.send(Envelope{"response", request->correlation_id, "2026-01-01T00:00:00.000Z", "stand-in",
                          parsed(R"({"result":{"ok":true}})")});
  const auto result = SocketRuntime::wait(answered);
  ASSERT_TRUE(result.has_value());
  // The outer optional tells whether waiting produced anything; the inner value is the request's
  // result or its error.
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, parsed(R"({"ok":true})"));
  // Completing the request removed it from the router's pending set, and the unmatched response
  // added nothing to it.
  EXPECT_EQ(runtime.server().router().pending_count(), 0U);
  // The connection still serves requests after the unmatched response; an unknown method gets no
  // result.
  EXPECT_FALSE(call(extension, "no.such.method").result.has_value());
}

TEST_F(IncomingDispatchTest, KindsWithoutARecipientAreOnlyLogged) {
  struct Case {
    std::string_view type;
    std::string_view payload;
  };
  // Each payload parses, so the expected log line names an unhandled type rather than a parse
  // failure.
  const std::vector<Case> cases = {
      {"register", R"({"id":"again","version":"1","capabilities":{}})"},
      {"register_ack",
       R"({"handle":"h","runtime_version":"0.1.6","runtime_protocol_version":"0.1","minimum_supported_version":"0.1",)"
       R"("active_extensions":[],"available_tools":[],"available_workers":[],"available_teams":[]})"},
      {"dag_submit", R"({"dag_id":"d","nodes":[]})"},
      {"dag_status",
       R"({"dag_id":"d","status":"running","nodes":[],"cost_total":{"tokens_in":0,"tokens_out":0,)"
       R"("cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0}})"},
      {"team_execute",
       R"({"execution_id":"e","team":{"name":"t","description":"d","input_schema":{},"output_schema":{},)"
       R"("nodes":["a"],"entry":"a","exit":"a"},"input":{}})"},
      {"team_status", R"({"execution_id":"e","team":"t","status":"running","scope_chain":[],"nodes":[]})"},
  };
  agent_proto::test_support::LogCapture logs;
  SocketRuntime runtime(server());
  StandInExtension extension(runtime.socket_path());
  const std::string handle = register_extension(extension, "talkative");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // No reply is expected; the request right after it serves as the barrier.
    extension.send_payload(c.type, c.payload);
    // The connection stays open and is served.
    EXPECT_TRUE(call(extension, "no.such.method").error.has_value());
    EXPECT_TRUE(logged(logs, "Unhandled message type from extension extension=" + handle + " msg_type=" + std::string(c.type)));
  }
  // The second "register" added no extension "again": only the first registration's id is listed.
  EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"talkative"}));
  EXPECT_EQ(runtime.server().telemetry().recent().size(), 1U);  // "registered" alone
}

TEST_F(IncomingDispatchTest, ShutdownIsLoggedAndChangesNoState) {
  agent_proto::test_support::LogCapture logs;
  SocketRuntime runtime(server());
  StandInExtension extension(runtime.socket_path());
  const std::string handle = register_extension(extension, "leaving");
  extension.send_payload("shutdown", R"({"reason":"done","timeout_ms":5})");
  // No envelope comes back for the shutdown; receive comes back empty once the connection has
  // ended.
  EXPECT_FALSE(extension.receive().has_value());
  // The connection's end follows the dispatch: its clean-up, not the dispatch, removed the rest.
  const auto lines = logs.lines();
  const auto requested = std::find_if(lines.begin(), lines.end(), [&handle](const auto& line) {
    return line.text == "Extension requested shutdown extension=" + handle + " reason=done";
  });
  const auto disconnected = std::find_if(lines.begin(), lines.end(), [&handle](const auto& line) {
    return line.text == "Extension disconnected extension=" + handle;
  });
  ASSERT_NE(requested, lines.end());
  ASSERT_NE(disconnected, lines.end());
  // Iterators into the same vector compare by position, so the request line was logged before the
  // disconnect line.
  EXPECT_LT(requested, disconnected);
  EXPECT_EQ(requested->level, agent_log::Level::info);
}

TEST_F(IncomingDispatchTest, ResponseToAGoneConnectionIsWarnedOfAndStillAudited) {
  agent_proto::test_support::LogCapture logs;
  auto audit_store = std::make_shared<RecordingAuditStore>(false);
  // The budget tracker is built on the held store, so the runtime.status request cannot finish
  // until release().
  auto budget_store = std::make_shared<HeldBudgetStore>();
  // The tracker takes the per-call token limit and the soft and hard USD limits from the base
  // config.
  const config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  SocketRuntime runtime(server()
                            .with_audit_store(audit_store)
                            .with_budget_tracker(budget::BudgetTracker::with_store(
                                config.budget.per_call_max_tokens, budget_store, config.budget.soft_limit_usd,
                                config.budget.hard_limit_usd)));
  // Subscribed before the extension connects, so its "disconnected" event is seen below.
  auto telemetry = runtime.server().telemetry().subscribe();
  std::string handle;
  {
    // The extension lives only in this block; leaving the block closes the connection while the
    // status request is still held.
    StandInExtension extension(runtime.socket_path());
    handle = register_extension(extension, "impatient");
    // The status answer waits for the budget store, which answers only after the connection has gone.
    extension.send_payload("request", R"({"method":"runtime.status","params":{"verbose":true}})");
  }
  // The release comes only after the runtime has reported the disconnect, so the Response is sent
  // to a connection that is already gone.
  ASSERT_TRUE(runtime.run(next_event(telemetry, "disconnected")).value_or(std::nullopt).has_value());
  budget_store->release();
  // The audit record still arrives, with status "ok" because the handler itself succeeded; only
  // the delivery failed.
  const auto entry = runtime.run(audit_store->next_recorded()).value_or(std::nullopt);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->extension_handle, handle);
  EXPECT_EQ(entry->rpc_method, "runtime.status");
  EXPECT_EQ(entry->request_summary, R"({"verbose":true})");
  EXPECT_EQ(entry->response_status, "ok");
  EXPECT_EQ(entry->principal_id, "local-dev");
  // The delivery failure is logged with the request's correlation id and the not-connected error.
  EXPECT_TRUE(logged(logs, "Failed to deliver Response to extension extension=" + handle +
                               " correlation_id=c-2 error=[InternalError] Extension '" + handle + "' is not connected"));
}

TEST_F(IncomingDispatchTest, UnreadableMessageIsLoggedAndDropped) {
  agent_proto::test_support::LogCapture logs;
  SocketRuntime runtime(server());
  StandInExtension extension(runtime.socket_path());
  const std::string handle = register_extension(extension, "sloppy");
  // This request has no "method", so it cannot be parsed into a message.
  extension.send_payload("request", R"({"params":{"api_key":"secret-73194627"}})");
  // The unreadable message gets no reply, yet this request is still answered, so the connection
  // stayed open.
  EXPECT_TRUE(call(extension, "no.such.method").error.has_value());
  // The log gives the kind, the correlation id, the payload length and the parse error; length=40
  // is the character count of the payload text sent above, and the parameters themselves are not
  // written.
  EXPECT_TRUE(logged(logs, "Failed to parse message extension=" + handle +
                               R"( error=kind="request" correlation_id="c-2" length=40 error="missing field `method`")"));
  // No log line may contain the digits from the params value, not even as part of a longer line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("73194627"), std::string::npos) << line.text;
}

}  // namespace
}  // namespace agent_runtime::server
