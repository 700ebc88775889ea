// Dispatch of the messages of a registered connection over a real Unix socket: capability
// updates, peer messages, and the request task with its Response and audit record.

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
#include "agent_proto/message/message.hpp"
#include "agent_runtime/audit/audit_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/log_capture.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::Envelope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using test_support::SocketRuntime;
using test_support::StandInExtension;

std::string worker(std::string_view name, int concurrency = 1) {
  return R"({"name":")" + std::string(name) + R"(","description":"d","input_schema":{},"output_schema":{},)" +
         R"("concurrency":)" + std::to_string(concurrency) + "}";
}
std::string tool(std::string_view name) {
  return R"({"name":")" + std::string(name) + R"(","description":"d","parameters":{}})";
}
std::string team(std::string_view name, std::string_view member) {
  return R"({"name":")" + std::string(name) + R"(","description":"d","input_schema":{},"output_schema":{},)" +
         R"("nodes":[")" + std::string(member) + R"("],"entry":")" + std::string(member) + R"(","exit":")" +
         std::string(member) + R"("})";
}

// Registers extension `id` declaring tool-{id}, worker-{id} and team-{id}; returns its handle.
std::string register_extension(StandInExtension& extension, std::string_view id) {
  const std::string suffix(id);
  const std::string payload = R"({"id":")" + suffix + R"(","version":"1","capabilities":{"tools":[)" +
                              tool("tool-" + suffix) + R"(],"workers":[)" + worker("worker-" + suffix) +
                              R"(],"teams":[)" + team("team-" + suffix, "worker-" + suffix) + "]}}";
  const std::string correlation_id = extension.send_payload("register", payload);
  auto reply = extension.receive_reply(correlation_id);
  EXPECT_TRUE(reply.has_value());
  if (!reply) return "";
  auto message = reply->to_message();
  EXPECT_TRUE(message.has_value());
  const auto* ack = message ? std::get_if<agent_proto::RegisterAckMsg>(&*message) : nullptr;
  EXPECT_NE(ack, nullptr);
  return ack != nullptr ? ack->handle : "";
}

// The Response to a request of `method` sent by `extension`.
agent_proto::ResponseMsg call(StandInExtension& extension, std::string_view method) {
  const std::string correlation_id =
      extension.send_payload("request", R"({"method":")" + std::string(method) + R"(","params":{"q":1}})");
  auto reply = extension.receive_reply(correlation_id);
  EXPECT_TRUE(reply.has_value());
  if (!reply) return {};
  auto message = reply->to_message();
  EXPECT_TRUE(message.has_value());
  const auto* response = message ? std::get_if<agent_proto::ResponseMsg>(&*message) : nullptr;
  EXPECT_NE(response, nullptr);
  return response != nullptr ? *response : agent_proto::ResponseMsg{};
}

// Keeps what is recorded; with `hold` set, every record then waits until the store goes away.
class RecordingAuditStore final : public audit::AuditStore {
 public:
  explicit RecordingAuditStore(bool hold) : hold_(hold) {
    auto gate = agent_async::make_bounded_queue<int>(1);
    gate_sender_.emplace(std::move(gate->first));
    gate_ = std::make_shared<agent_async::QueueReceiver<int>>(std::move(gate->second));
  }
  agent_async::Task<void> record(audit::AuditEntry entry) override {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    if (hold_) co_await gate_->wait();
  }
  agent_async::Task<std::vector<audit::AuditLogRecord>> list(std::string, std::optional<agent_proto::time::Timestamp>,
                                                             std::int64_t) override {
    co_return std::vector<audit::AuditLogRecord>{};
  }
  agent_async::Task<std::uint64_t> prune_before(agent_proto::time::Timestamp) override { co_return 0; }

  std::vector<audit::AuditEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  bool hold_;
  std::optional<agent_async::QueueSender<int>> gate_sender_;
  std::shared_ptr<agent_async::QueueReceiver<int>> gate_;
  mutable std::mutex mutex_;
  std::vector<audit::AuditEntry> entries_;
};

class IncomingDispatchTest : public ::testing::Test {
 protected:
  RuntimeServer server() { return builder_.build().with_default_org_id("single-tenant"); }

  test_support::ServerBuilder builder_;
};

TEST_F(IncomingDispatchTest, CapabilityUpdates) {
  struct Case {
    std::string_view name;
    std::string payload;
    std::string_view event;  // "added" and "removed" of the "capability_update" event
    std::vector<std::string> tools_after;
    std::optional<std::string_view> warning;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_proto::test_support::LogCapture logs;
    SocketRuntime runtime(server());
    StandInExtension other(runtime.socket_path());
    register_extension(other, "other");
    StandInExtension mine(runtime.socket_path());
    const std::string handle = register_extension(mine, "mine");
    mine.send_payload("capability_update", c.payload);
    // Messages of one connection are dispatched in order: the answer follows the update.
    call(mine, "no.such.method");

    const auto events = runtime.server().telemetry().recent();
    const auto update = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.event.event_type == "capability_update"; });
    ASSERT_NE(update, events.end());
    Json expected = parsed(c.event);
    expected["handle"] = handle;
    EXPECT_EQ(update->event.data, expected);
    auto tools = runtime.server().registry().list_tools();
    std::sort(tools.begin(), tools.end());
    EXPECT_EQ(tools, c.tools_after);
    const auto lines = logs.lines();
    if (c.warning) {
      std::string warning(*c.warning);
      warning.replace(warning.find("{handle}"), 8, handle);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&warning](const auto& line) { return line.text == warning; }))
          << warning;
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&handle](const auto& line) {
      return line.text == "capability_update applied extension=" + handle;
    }));
  }
}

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
  const auto forwarded = target.receive();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->type, "peer_message");
  EXPECT_EQ(forwarded->source, "runtime");
  EXPECT_EQ(forwarded->payload, parsed(R"({"dag_id":"d","from_node":"worker-a","to_node":"worker-b","data":2})"));
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&sender_handle](const auto& line) {
    return line.text == "peer_message: sender does not provide from_node; dropping from_ext=" + sender_handle +
                            " from_node=worker-b to_node=worker-b dag_id=d";
  }));
}

TEST_F(IncomingDispatchTest, RequestIsAnsweredThenAudited) {
  auto store = std::make_shared<RecordingAuditStore>(false);
  SocketRuntime runtime(server().with_audit_store(store));
  StandInExtension extension(runtime.socket_path());
  const std::string handle = register_extension(extension, "caller");
  const auto response = call(extension, "no.such.method");
  ASSERT_TRUE(response.error.has_value());
  EXPECT_EQ(response.error->code, FrameworkErrorCode::ProtoUnknownType);
  // A second round trip on the same connection comes after the first task's audit record.
  call(extension, "no.such.method");
  const auto entries = store->entries();
  ASSERT_GE(entries.size(), 1U);
  EXPECT_EQ(entries[0].org_id, "single-tenant");
  EXPECT_EQ(entries[0].principal_id, "local-dev");
  EXPECT_EQ(entries[0].extension_handle, handle);
  EXPECT_EQ(entries[0].rpc_method, "no.such.method");
  EXPECT_EQ(entries[0].request_summary, R"({"q":1})");
  EXPECT_EQ(entries[0].response_status, "ProtoUnknownType");
}

TEST_F(IncomingDispatchTest, BlockingAuditStoreDelaysNoResponse) {
  auto store = std::make_shared<RecordingAuditStore>(true);
  SocketRuntime runtime(server().with_audit_store(store));
  StandInExtension extension(runtime.socket_path());
  register_extension(extension, "caller");
  // Each request's audit record never completes; every Response still comes.
  for (int i = 0; i < 3; ++i) {
    const auto response = call(extension, "no.such.method");
    EXPECT_TRUE(response.error.has_value());
  }
  EXPECT_EQ(store->entries().size(), 3U);
}

}  // namespace
}  // namespace agent_runtime::server
