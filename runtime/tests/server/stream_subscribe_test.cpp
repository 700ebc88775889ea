// "stream.subscribe" over real Unix sockets: a producing connection streams frames, another
// subscribes and reads its answer, then the frames under its own subscription id; the relay ends
// with the close frame and when the subscriber leaves; with organisations, only subscribers who
// may read the producer's organisation get its frames.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/task_group.hpp"
#include "agent_auth/scope.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/eventually.hpp"
#include "support/issued_keys.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::Envelope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::SocketRuntime;
using test_support::StandInExtension;

// "{type} {payload}" of an envelope the subscriber got, with its source checked.
std::string seen(const Envelope& envelope) {
  EXPECT_EQ(envelope.source, "runtime");
  return envelope.type + " " + agent_proto::json::dump(envelope.payload);
}

class StreamSubscribeTest : public ::testing::Test {
 protected:
  RuntimeServer server() { return builder_.build(); }

  // Sends the request and returns the next envelope, which must be its Response.
  static void subscribe(StandInExtension& subscriber, const std::string& source, const std::string& id) {
    const std::string correlation_id =
        subscriber.request("stream.subscribe", Json{{"source_id", source}, {"subscription_id", id}});
    const auto answer = subscriber.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->correlation_id, correlation_id);
    EXPECT_EQ(agent_proto::json::dump(answer->payload), R"({"result":{"subscription_id":")" + id + R"("}})");
  }

  // Makes the runtime read everything `extension` sent before: its Response comes after.
  static void round_trip(StandInExtension& extension) {
    const auto response = extension.call("no.such.method", Json::object());
    ASSERT_TRUE(response.has_value());
  }

  // Checks that nothing reached `subscriber` after what it has read: the next envelope is the
  // Response to a request sent now.
  static void expect_nothing_more(StandInExtension& subscriber) {
    const std::string correlation_id = subscriber.request("no.such.method", Json::object());
    const auto next = subscriber.receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->correlation_id, correlation_id);
    EXPECT_EQ(next->type, "response");
  }

  test_support::ServerBuilder builder_;
};

TEST_F(StreamSubscribeTest, AnswerFirstThenReplayedAndLiveFramesRelabelledUntilTheClose) {
  SocketRuntime runtime(server());
  StandInExtension producer(runtime.socket_path());
  ASSERT_TRUE(producer.register_client("producer"));
  StandInExtension subscriber(runtime.socket_path());
  ASSERT_TRUE(subscriber.register_client("subscriber"));

  producer.send_payload("stream_open", R"({"stream_id":"s1","purpose":"llm_response","metadata":{"m":1}})");
  producer.send_payload("stream_chunk", R"({"stream_id":"s1","seq":1,"data":"a","is_partial":true})");
  round_trip(producer);
  subscribe(subscriber, "s1", "mine");

  producer.send_payload("stream_steer", R"({"stream_id":"s1","signal":{"kind":"cancel","reason":"r"}})");
  producer.send_payload("stream_close", R"({"stream_id":"s1","status":"completed","final_data":{"x":2}})");
  producer.send_payload("stream_chunk", R"({"stream_id":"s1","seq":9,"data":"late","is_partial":false})");
  round_trip(producer);

  std::vector<std::string> frames;
  for (int i = 0; i < 4; ++i) {
    const auto envelope = subscriber.receive();
    ASSERT_TRUE(envelope.has_value());
    frames.push_back(seen(*envelope));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"(stream_open {"metadata":{"m":1},"purpose":"llm_response","stream_id":"mine"})",
                        R"(stream_chunk {"data":"a","is_partial":true,"seq":1,"stream_id":"mine"})",
                        R"(stream_steer {"signal":{"kind":"cancel","reason":"r"},"stream_id":"mine"})",
                        R"(stream_close {"final_data":{"x":2},"status":"completed","stream_id":"mine"})",
                    }));
  // Nothing follows the close.
  expect_nothing_more(subscriber);
}

TEST_F(StreamSubscribeTest, RefusesMissingIdsAndSubscribesNothing) {
  SocketRuntime runtime(server());
  StandInExtension subscriber(runtime.socket_path());
  ASSERT_TRUE(subscriber.register_client("subscriber"));
  struct Case {
    std::string_view name;
    Json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"NoSource", Json{{"subscription_id", "x"}}, "stream.subscribe missing 'source_id'"},
      {"SourceNotText", Json{{"source_id", 3}, {"subscription_id", "x"}}, "stream.subscribe missing 'source_id'"},
      {"NoSubscription", Json{{"source_id", "s"}}, "stream.subscribe missing 'subscription_id'"},
      {"ParamsNotAnObject", Json::array({"s", "x"}), "stream.subscribe missing 'source_id'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = subscriber.call("stream.subscribe", c.params);
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->error.has_value());
    EXPECT_EQ(response->error->code, FrameworkErrorCode::InternalError);
    EXPECT_EQ(response->error->message, c.message);
    EXPECT_EQ(response->error->details, std::nullopt);
  }
  // A refused request leaves no relay behind for a stream that later starts.
  StandInExtension producer(runtime.socket_path());
  ASSERT_TRUE(producer.register_client("producer"));
  producer.send_payload("stream_open", R"({"stream_id":"s","purpose":"tool_output","metadata":{}})");
  round_trip(producer);
  expect_nothing_more(subscriber);
}

// The relay of a subscriber that leaves ends, whether or not the stream sends another frame; a
// relay left waiting would hold its task (and its queue) for as long as the stream is silent.
TEST_F(StreamSubscribeTest, RelayEndsWhenTheSubscriberLeaves) {
  for (const bool later_frame : {false, true}) {
    SCOPED_TRACE(later_frame ? "WithALaterFrame" : "WithoutALaterFrame");
    SocketRuntime runtime(server());
    const agent_async::TaskGroup& tasks = runtime.server().tasks();
    StandInExtension producer(runtime.socket_path());
    ASSERT_TRUE(producer.register_client("producer"));
    producer.send_payload("stream_open", R"({"stream_id":"s","purpose":"tool_output","metadata":{}})");
    round_trip(producer);
    // Once the request task of the round trip has ended, only the producer's connection runs:
    // its reader and its writer.
    const std::size_t before = 2;
    ASSERT_TRUE(test_support::eventually([&] { return tasks.running() == before; })) << tasks.running();

    auto subscriber = std::make_optional<StandInExtension>(runtime.socket_path());
    ASSERT_TRUE(subscriber->register_client("subscriber"));
    subscribe(*subscriber, "s", "sub");
    const auto open = subscriber->receive();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->type, "stream_open");
    EXPECT_GT(tasks.running(), before);

    subscriber.reset();
    if (later_frame) {
      producer.send_payload("stream_chunk", R"({"stream_id":"s","seq":1,"data":"a","is_partial":true})");
      round_trip(producer);
    }
    EXPECT_TRUE(test_support::eventually([&] { return tasks.running() == before; }))
        << tasks.running() << " tasks running, " << before << " before the subscriber came";
  }
}

// With organisations a stream belongs to its producer's organisation: a subscriber of another
// organisation, even an "admin" one, gets its answer and then nothing, whether it came before the
// first frame or after the close; a subscriber of the same organisation and a "super_admin" one
// get every frame under their own ids.
TEST_F(StreamSubscribeTest, WithOrganisationsOnlyTheStreamsOrganisationAndSuperAdminsGetFrames) {
  using agent_auth::scope::Scope;
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.multi_tenant = true;
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  // Built first: building sets the hashing cost the keys below are stored with.
  RuntimeServer built = builder_.build(std::move(config));
  test_support::SqliteTestDatabase database(builder_.blocking());
  const std::shared_ptr<agent_storage::Storage> storage = database.open_storage();
  ASSERT_NE(storage, nullptr);
  const std::string own_org = test_support::run_task(storage->default_org_id())->value();
  const auto other = test_support::run_task(storage->create_org("other"));
  ASSERT_TRUE(other && other->has_value());
  const std::string other_org = other->value().id;
  SocketRuntime runtime(std::move(built).with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(storage)));
  const auto connect = [&](std::string_view id, Scope scope, const std::string& org) {
    auto client = std::make_unique<StandInExtension>(runtime.socket_path());
    EXPECT_TRUE(client->register_client(id, test_support::issue_key(*storage, scope, org).text));
    return client;
  };
  const auto producer = connect("producer", Scope::run, own_org);
  const auto colleague = connect("colleague", Scope::read, own_org);
  const auto early_stranger = connect("early-stranger", Scope::admin, other_org);
  const auto late_stranger = connect("late-stranger", Scope::admin, other_org);
  const auto overseer = connect("overseer", Scope::super_admin, other_org);

  subscribe(*colleague, "s", "colleague");
  subscribe(*early_stranger, "s", "early");
  producer->send_payload("stream_open", R"({"stream_id":"s","purpose":"tool_output","metadata":{}})");
  producer->send_payload("stream_chunk", R"({"stream_id":"s","seq":1,"data":"a","is_partial":false})");
  producer->send_payload("stream_close", R"({"stream_id":"s","status":"completed"})");
  round_trip(*producer);
  subscribe(*late_stranger, "s", "late");
  subscribe(*overseer, "s", "overseer");

  const auto frames_of = [](StandInExtension& subscriber) {
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) {
      const auto envelope = subscriber.receive();
      if (!envelope) break;
      frames.push_back(seen(*envelope));
    }
    return frames;
  };
  const auto relabelled = [](std::string_view id) {
    const std::string stream_id = R"("stream_id":")" + std::string(id) + "\"";
    return std::vector<std::string>{
        R"(stream_open {"metadata":{},"purpose":"tool_output",)" + stream_id + "}",
        R"(stream_chunk {"data":"a","is_partial":false,"seq":1,)" + stream_id + "}",
        R"(stream_close {"status":"completed",)" + stream_id + "}",
    };
  };
  EXPECT_EQ(frames_of(*colleague), relabelled("colleague"));
  EXPECT_EQ(frames_of(*overseer), relabelled("overseer"));
  for (StandInExtension* subscriber : {colleague.get(), overseer.get(), early_stranger.get(), late_stranger.get()}) {
    expect_nothing_more(*subscriber);
  }
}

}  // namespace
}  // namespace agent_runtime::server
