// Connections over a real Unix socket with stand-in extensions: what only the Unix socket does
// (skills of the extension's directory, the end after a Shutdown, the accept loop), and the
// writer's limits. The handshake that both transports share is tested over both in
// connection_transports_test.cpp.

#include "agent_runtime/server/unix_connection.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/bounded_queue.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_runtime/auth/api_key_store.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/server/connection_handshake.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/streams/stream_router.hpp"
#include "support/eventually.hpp"
#include "support/held_pool.hpp"
#include "support/issued_keys.hpp"
#include "support/log_capture.hpp"
#include "support/one_key_store.hpp"
#include "support/register_exchange.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/telemetry_events.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::Envelope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using test_support::SocketRuntime;
using test_support::StandInExtension;
using test_support::next_event;
using test_support::register_and_ack;
using test_support::register_payload;
using test_support::reply_message;

class UnixConnectionTest : public ::testing::Test {
 protected:
  RuntimeServer server(config::RuntimeConfig config = test_support::ServerBuilder::base_config()) {
    return builder_.build(std::move(config)).with_default_org_id("single-tenant");
  }

  test_support::ServerBuilder builder_;
};


// Interceptors, context providers and session storage need a key of scope "admin".
TEST_F(UnixConnectionTest, AdministrativeDeclarationsNeedAnAdminKey) {
  struct Case {
    std::string_view name;
    agent_auth::scope::Scope scope;
    std::string_view declared;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"SessionStorageWithRunKey", agent_auth::scope::Scope::run, R"("session_storage":true)", false},
      {"ContextProviderWithRunKey", agent_auth::scope::Scope::run, R"("context_providers":[{"name":"m"}])", false},
      {"SessionStorageWithAdminKey", agent_auth::scope::Scope::admin, R"("session_storage":true)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.auth.argon2.memory_kib = 8;
    config.auth.argon2.iterations = 1;
    RuntimeServer built = server(std::move(config));
    const auto key = test_support::one_key(c.scope, "org-1");
    ASSERT_TRUE(key.has_value());
    SocketRuntime runtime(std::move(built).with_api_key_store(key->store));
    StandInExtension extension(runtime.socket_path());
    const std::string payload = R"({"id":"e","version":"1","api_key":")" + key->text +
                                R"(","capabilities":{)" + std::string(c.declared) + "}}";
    const std::string correlation_id = extension.send_payload("register", payload);
    const auto message = reply_message(extension.receive_reply(correlation_id));
    if (c.admitted) {
      EXPECT_TRUE(std::holds_alternative<agent_proto::RegisterAckMsg>(message)) << message;
      continue;
    }
    const auto* response = std::get_if<agent_proto::ResponseMsg>(&message);
    ASSERT_NE(response, nullptr);
    ASSERT_TRUE(response->error.has_value());
    EXPECT_EQ(response->error->code, FrameworkErrorCode::AuthorizationDenied);
    EXPECT_EQ(response->error->message,
              "scope 'admin' required to call this RPC; the connection's api_key has scope 'run'");
    EXPECT_TRUE(runtime.server().registry().list_extensions().empty());
  }
}

TEST_F(UnixConnectionTest, KeyOfAnotherTypeEndsTheConnectionWithoutTraceOfItsValue) {
  const std::vector<std::string_view> keys = {"73194627", R"({"k":"73194627"})", "7319.4627"};
  for (const auto key : keys) {
    SCOPED_TRACE(key);
    agent_proto::test_support::LogCapture logs;
    SocketRuntime runtime(server());
    StandInExtension extension(runtime.socket_path());
    extension.send_payload("register", register_payload("e", std::string(R"(,"api_key":)") + std::string(key)));
    EXPECT_FALSE(extension.receive().has_value());
    // A later connection's round trip orders the first one's end before the look at the logs.
    StandInExtension probe(runtime.socket_path());
    register_and_ack(probe, "probe");
    bool ended_with_error = false;
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.text.find("7319"), std::string::npos) << line.text;
      if (line.text.starts_with("Connection handler error")) ended_with_error = true;
    }
    EXPECT_TRUE(ended_with_error);
    EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"probe"}));
  }
}

TEST_F(UnixConnectionTest, SilentCloseEndsWithOneHandlerError) {
  agent_proto::test_support::LogCapture logs;
  SocketRuntime runtime(server());
  { StandInExtension silent(runtime.socket_path()); }
  StandInExtension probe(runtime.socket_path());
  register_and_ack(probe, "probe");
  std::vector<std::string> errors;
  for (const auto& line : logs.lines()) {
    if (line.level == agent_log::Level::error) errors.push_back(line.text);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Connection handler error error=[ProtoCodecError] Failed to read length prefix: End of file"}));
  EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"probe"}));
}

// The skills of an extension's declared directory are loaded under its handle at registration
// and removed at its disconnect.
TEST_F(UnixConnectionTest, DeclaredSkillsLiveAsLongAsTheConnection) {
  struct Case {
    std::string_view name;
    bool with_skill;
    std::size_t loaded;
  };
  const std::vector<Case> cases = {{"MissingDirectory", false, 0}, {"OneSkill", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_proto::test_support::LogCapture logs;
    SocketRuntime runtime(server());
    const std::filesystem::path directory = runtime.socket_path().parent_path() / "bundled";
    if (c.with_skill) {
      std::filesystem::create_directories(directory / "helper");
      std::ofstream(directory / "helper" / "SKILL.md") << "---\nname: helper\ndescription: Use when helping\n---\nSteps.\n";
    }
    const auto& skills = *runtime.server().skills();
    std::string handle;
    {
      StandInExtension extension(runtime.socket_path());
      const std::string correlation_id = extension.send_payload(
          "register", R"({"id":"bundler","version":"1","capabilities":{"skills_directory":")" + directory.string() + R"("}})");
      const auto message = reply_message(extension.receive_reply(correlation_id));
      const auto* ack = std::get_if<agent_proto::RegisterAckMsg>(&message);
      ASSERT_NE(ack, nullptr) << message;
      handle = ack->handle;
      EXPECT_EQ(skills.skill_count(), c.loaded);
      const auto lines = logs.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
        return line.text == "Scanned extension-bundled skills extension=" + handle + " directory=" + directory.string() +
                                " skills_loaded=" + std::to_string(c.loaded);
      }));
      extension.shut_writing();
      EXPECT_FALSE(extension.receive().has_value());
    }
    StandInExtension probe(runtime.socket_path());
    register_and_ack(probe, "probe");
    EXPECT_EQ(skills.skill_count(), 0U);
    const auto lines = logs.lines();
    const std::string removed =
        "Removed extension-bundled skills on disconnect extension=" + handle + " skills_dropped=1";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.text == removed; }),
              c.loaded > 0 ? 1 : 0);
  }
}

// Whether the runtime has written anything to `extension` that it has not read yet; does not wait.
bool has_unread_bytes(const StandInExtension& extension) {
  pollfd watched{extension.native_handle(), POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0;
}

// A Register whose skills directory holds thousands of skills waits for the scan on the blocking
// pool, while the io_context serves the other connections: held on a busy pool, the scan has not
// begun when another connection's "runtime.status" is answered, and the RegisterAck follows only
// once the pool is free, with every skill loaded.
TEST_F(UnixConnectionTest, ARegistersSkillsScanLeavesOtherConnectionsServed) {
  constexpr std::size_t kSkills = 3000;
  SocketRuntime runtime(server());
  const std::filesystem::path directory = runtime.socket_path().parent_path() / "bundled";
  for (std::size_t i = 0; i < kSkills; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    std::filesystem::create_directories(directory / name);
    std::ofstream(directory / name / "SKILL.md") << "---\nname: " << name << "\ndescription: Use when testing " << name
                                                 << "\n---\nSteps.\n";
  }
  StandInExtension probe(runtime.socket_path());
  register_and_ack(probe, "probe");
  const auto& skills = *runtime.server().skills();

  agent_proto::test_support::LogCapture logs;
  test_support::HeldPool hold(builder_.blocking());
  StandInExtension bundler(runtime.socket_path());
  const std::string correlation_id = bundler.send_payload(
      "register", R"({"id":"bundler","version":"1","capabilities":{"skills_directory":")" + directory.string() + R"("}})");
  // Logged where the handshake begins: from here it runs on until it awaits the scan.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto lines = logs.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& line) { return line.text == "Extension registering extension=bundler version=1"; });
  }));
  const auto status = probe.call("runtime.status", Json::object());
  ASSERT_TRUE(status.has_value());
  ASSERT_FALSE(status->error.has_value()) << status->error->message;
  EXPECT_FALSE(has_unread_bytes(bundler));
  EXPECT_EQ(skills.skill_count(), 0U);

  hold.release();
  const auto message = reply_message(bundler.receive_reply(correlation_id));
  const auto* ack = std::get_if<agent_proto::RegisterAckMsg>(&message);
  ASSERT_NE(ack, nullptr) << message;
  EXPECT_EQ(skills.skill_count(), kSkills);
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line.text == "Scanned extension-bundled skills extension=" + ack->handle + " directory=" + directory.string() +
                            " skills_loaded=" + std::to_string(kSkills);
  }));
}

// A worker whose arrival breaks a team already declared: one "schema_incompatibility" event per
// broken team follows the registration of the worker's extension.
TEST_F(UnixConnectionTest, SchemaIncompatibilitiesFollowTheRegisteredEvent) {
  SocketRuntime runtime(server());
  StandInExtension teams(runtime.socket_path());
  const std::string team_fields = R"("description":"d","input_schema":{},"output_schema":{},"entry":"w","exit":"w")";
  const std::string correlation_id = teams.send_payload(
      "register", R"({"id":"teams","version":"1","capabilities":{"teams":[{"name":"fits","nodes":["w"],)" + team_fields +
                      R"(},{"name":"broken","nodes":["w","ghost"],)" + team_fields + "}]}}");
  ASSERT_TRUE(std::holds_alternative<agent_proto::RegisterAckMsg>(reply_message(teams.receive_reply(correlation_id))));
  StandInExtension library(runtime.socket_path());
  const std::string library_id = library.send_payload(
      "register", R"({"id":"library","version":"2.1","capabilities":{"workers":[{"name":"w","description":"d",)"
                  R"("input_schema":{},"output_schema":{}}]}})");
  const auto message = reply_message(library.receive_reply(library_id));
  const auto* ack = std::get_if<agent_proto::RegisterAckMsg>(&message);
  ASSERT_NE(ack, nullptr) << message;
  // A later round trip on the connection comes after its announcements.
  library.send_payload("request", R"({"method":"no.such.method"})");
  ASSERT_TRUE(library.receive().has_value());

  std::vector<std::string> seen;
  std::optional<Json> incompatibility;
  for (const auto& event : runtime.server().telemetry().recent()) {
    seen.push_back(event.event.event_type);
    if (event.event.event_type == "schema_incompatibility") {
      EXPECT_EQ(event.event.category, agent_proto::EventCategory::registry);
      incompatibility = event.event.data;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"registered", "registered", "schema_incompatibility"}));
  ASSERT_TRUE(incompatibility.has_value());
  Json expected = parsed(R"({"team":"broken","extension_id":"library","extension_version":"2.1",
      "incompatibilities":[{"worker":"ghost","change":"Team 'broken' lists member worker 'ghost' which is not registered",
      "suggestion":"Re-register 'ghost' or remove it from team 'broken'"}]})");
  expected["extension_handle"] = ack->handle;
  EXPECT_EQ(*incompatibility, expected);
}

// What a subscriber of stream `id` receives at once, and whether its queue has ended after that.
agent_async::Task<std::pair<std::vector<streams::StreamFrame>, bool>> received_at_once(streams::StreamRouter streams,
                                                                                      std::string id) {
  auto receiver = co_await streams.subscribe(std::move(id), "reader", std::nullopt);
  std::vector<streams::StreamFrame> frames;
  for (;;) {
    auto next = receiver.try_recv();
    if (!next) co_return std::pair(std::move(frames), next.error() == agent_async::QueueRecvError::closed);
    frames.push_back(std::move(*next));
  }
}

// A connection that ends with a stream open leaves it closed with status "error", so its
// subscribers learn that it will not go on; a stream it closed keeps its own close frame.
TEST_F(UnixConnectionTest, DisconnectClosesTheStreamsTheConnectionLeftOpen) {
  SocketRuntime runtime(server());
  StandInExtension extension(runtime.socket_path());
  const auto ack = register_and_ack(extension, "streaming");
  extension.send_payload("stream_open", R"({"stream_id":"left-open","purpose":"tool_output","metadata":null})");
  extension.send_payload("stream_open", R"({"stream_id":"closed","purpose":"tool_output","metadata":null})");
  extension.send_payload("stream_close", R"({"stream_id":"closed","status":"completed"})");
  extension.shut_writing();
  // The runtime ends its side once the clean-up has run.
  EXPECT_FALSE(extension.receive().has_value());

  const streams::StreamRouter& streams = runtime.server().streams();
  const auto left_open = runtime.run(received_at_once(streams, "left-open"));
  ASSERT_TRUE(left_open.has_value());
  ASSERT_EQ(left_open->first.size(), 2U);
  EXPECT_EQ(left_open->first[1],
            streams::StreamFrame(agent_proto::StreamCloseMsg{
                "left-open", agent_proto::StreamStatus::error, std::nullopt,
                agent_proto::FrameworkError(FrameworkErrorCode::InternalError,
                                            "Extension '" + ack.handle + "' is not connected")}));
  EXPECT_TRUE(left_open->second);
  const auto closed = runtime.run(received_at_once(streams, "closed"));
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->first.size(), 2U);
  EXPECT_EQ(closed->first[1], streams::StreamFrame(agent_proto::StreamCloseMsg{
                                  "closed", agent_proto::StreamStatus::completed, std::nullopt, std::nullopt}));
  EXPECT_TRUE(closed->second);
}

// The runtime serves its connections on several threads: a connection's end, which stops its
// writer, may come while the writer wakes on another thread because its queue just ended.
TEST_F(UnixConnectionTest, ConnectionsEndingOnARuntimeOfSeveralThreadsLeaveNothing) {
  constexpr int kClients = 4;
  constexpr int kConnectionsEach = 300;
  SocketRuntime runtime(server(), 4);
  std::vector<std::thread> clients;
  std::vector<int> clean(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&runtime, &clean, c] {
      for (int i = 0; i < kConnectionsEach; ++i) {
        StandInExtension extension(runtime.socket_path());
        const std::string id = "ext-" + std::to_string(c) + "-" + std::to_string(i);
        if (register_and_ack(extension, id).handle.empty()) return;
        extension.shut_writing();
        if (extension.receive().has_value()) return;
        ++clean[c];
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(clean, std::vector<int>(kClients, kConnectionsEach));

  StandInExtension probe(runtime.socket_path());
  register_and_ack(probe, "probe");
  EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"probe"}));
  EXPECT_EQ(runtime.server().router().connection_count(), 1U);
}

// Holds the runtime's io thread until `released` is ready, once `holding` is set.
agent_async::Task<bool> hold_loop(std::promise<void>& holding, std::shared_future<void> released) {
  holding.set_value();
  released.wait();
  co_return true;
}

// One connection's burst of requests that arrived together does not hold up another connection's
// request for the whole burst: the other's request is served after a part of it.
TEST_F(UnixConnectionTest, ABurstOfOneConnectionLeavesTurnsToTheOthers) {
  constexpr std::size_t kBurst = 40;
  SocketRuntime runtime(server());
  StandInExtension bursty(runtime.socket_path());
  const std::string bursty_handle = register_and_ack(bursty, "bursty").handle;
  StandInExtension other(runtime.socket_path());
  const std::string other_handle = register_and_ack(other, "other").handle;
  ASSERT_FALSE(bursty_handle.empty());
  ASSERT_FALSE(other_handle.empty());

  // Both connections' requests wait in their sockets while the loop is held: the burst in one
  // write first, then the other's request.
  std::promise<void> holding;
  std::promise<void> release;
  auto held = runtime.start(hold_loop(holding, release.get_future().share()));
  holding.get_future().wait();
  const std::string request = R"({"method":"runtime.status","params":{}})";
  std::string burst;
  std::vector<std::string> burst_ids;
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst_ids.push_back("burst-" + std::to_string(i));
    burst += StandInExtension::payload_frame("request", burst_ids.back(), request);
  }
  bursty.send_frame(burst);
  const std::string other_id = other.send_payload("request", request);
  release.set_value();
  ASSERT_TRUE(SocketRuntime::wait(held).value_or(false));

  EXPECT_EQ(bursty.receive_replies(burst_ids).size(), kBurst);
  ASSERT_TRUE(other.receive_reply(other_id).has_value());
  // The audit entries are recorded as the requests are answered, in the loop's order.
  auto entries = runtime.run(runtime.server().audit_store()->list("single-tenant", std::nullopt, 1000));
  ASSERT_TRUE(entries.has_value());
  std::size_t burst_before_other = 0;
  bool other_seen = false;
  for (const auto& entry : *entries) {
    if (entry.rpc_method != "runtime.status") continue;
    if (entry.extension_handle == other_handle) {
      other_seen = true;
      break;
    }
    if (entry.extension_handle == bursty_handle) ++burst_before_other;
  }
  EXPECT_TRUE(other_seen);
  EXPECT_LT(burst_before_other, kBurst / 2);
}

TEST_F(UnixConnectionTest, ShutdownMessageEndsTheConnectionWithTheCleanUp) {
  SocketRuntime runtime(server());
  StandInExtension extension(runtime.socket_path());
  register_and_ack(extension, "stopping");
  extension.send_payload("shutdown", R"({"reason":"done"})");
  EXPECT_FALSE(extension.receive().has_value());
  StandInExtension probe(runtime.socket_path());
  register_and_ack(probe, "probe");
  EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"probe"}));
}

TEST_F(UnixConnectionTest, UnwritableAckIsCleanedUpSoTheIdRegistersAgain) {
  agent_proto::test_support::LogCapture logs;
  SocketRuntime runtime(server());
  {
    StandInExtension deaf(runtime.socket_path());
    deaf.shut_reading();
    deaf.send_payload("register", register_payload("again"));
    // The runtime ends the connection after its failed write.
    EXPECT_FALSE(deaf.receive().has_value());
  }
  StandInExtension extension(runtime.socket_path());
  register_and_ack(extension, "again");
  EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"again"}));
  EXPECT_EQ(runtime.server().router().connection_count(), 1U);
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.text == "Connection handler error error=[ProtoCodecError] Failed to write length prefix: Broken pipe";
  }));
}

TEST_F(UnixConnectionTest, OpenConnectionsOutliveTheAcceptLoop) {
  SocketRuntime runtime(server());
  StandInExtension extension(runtime.socket_path());
  register_and_ack(extension, "stays");
  runtime.stop_accepting();
  const std::string correlation_id = extension.send_payload("request", R"({"method":"no.such.method"})");
  const auto message = reply_message(extension.receive_reply(correlation_id));
  const auto* response = std::get_if<agent_proto::ResponseMsg>(&message);
  ASSERT_NE(response, nullptr);
  ASSERT_TRUE(response->error.has_value());
  EXPECT_EQ(response->error->code, FrameworkErrorCode::ProtoUnknownType);
  EXPECT_EQ(response->error->message, "Unknown RPC method: no.such.method");
}

// The accept loop on an io_context of several threads, as the runtime runs it: a stop signal
// that comes while connections keep arriving (so the loop is often between two accepts) ends
// the loop every time, without waiting for one more connection.
TEST_F(UnixConnectionTest, StopSignalEndsTheAcceptLoopOnSeveralThreadsWhileConnectionsArrive) {
  constexpr int kRounds = 200;
  const agent_proto::test_support::LogCapture logs;  // the connections' handler errors
  const auto shared = std::make_shared<const RuntimeServer>(server());
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("quelmo-accept-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string path = (directory / "a.sock").string();
  // Connects and hangs up; true when the connection was made.
  const auto knock = [&path] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool made = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return made;
  };

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  int ended = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(path);
    UnixAcceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(path));
    auto channel = agent_async::make_bounded_queue<std::monostate>(1);
    std::optional<agent_async::QueueSender<std::monostate>> signal(std::move(channel->first));
    auto loop = boost::asio::co_spawn(io, run_accept_loop(shared, std::move(acceptor), std::move(channel->second)),
                                      boost::asio::use_future);
    std::atomic<int> knocked = 0;
    std::atomic<bool> enough = false;
    std::atomic<bool> refused = false;
    std::thread client([&] {
      while (!enough.load()) {
        if (!knock()) {
          refused = true;
          return;
        }
        ++knocked;
      }
    });
    while (knocked.load() < 20 && !refused.load()) std::this_thread::yield();
    // Until the signal every connection is made; after it the listener may close under the client.
    EXPECT_FALSE(refused.load()) << "round " << round;
    signal.reset();
    enough = true;
    client.join();
    if (loop.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the accept loop missed its stop signal in round " << round;
      while (loop.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) knock();
      break;
    }
    loop.get();
    ++ended;
  }
  EXPECT_EQ(ended, kRounds);
  work.reset();
  for (auto& thread : threads) thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// A stand-in extension in a process of its own, driven by a fixture, serves the session store
// while it is connected; once it has left, the configured store serves again.
TEST_F(UnixConnectionTest, RemoteSessionStoreReachesTheStandInWhileItIsConnected) {
  SocketRuntime runtime(server());
  const RuntimeServer& core = runtime.server();
  auto events = core.telemetry().subscribe();
  const std::filesystem::path directory = runtime.socket_path().parent_path();
  const std::filesystem::path fixture = directory / "fixture.json";
  const std::filesystem::path record = directory / "record.jsonl";
  {
    std::ofstream out(fixture);
    out << R"({"socket":")" << runtime.socket_path().string() << R"(","steps":[)"
        << R"({"send":{"type":"register","payload":{"id":"sessions","version":"1",)"
        << R"("capabilities":{"session_storage":true}}}},)"
        << R"({"receive":1},)"
        << R"({"answer":{"method":"session_storage.list","result":{"sessions":[]}}},)"
        << R"({"close":true}]})";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(QUELMO_STAND_IN_EXTENSION, QUELMO_STAND_IN_EXTENSION, fixture.c_str(), record.c_str(), nullptr);
    ::_exit(127);
  }
  EXPECT_TRUE(runtime.run(next_event(events, "registered")).value_or(std::nullopt).has_value());

  auto remote = core.sessions().active(core.registry(), core.router(), "single-tenant");
  EXPECT_NE(remote, core.sessions().configured_store());
  const auto listed = runtime.run(remote->list());
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(listed->has_value());
  EXPECT_TRUE((*listed)->empty());

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(runtime.run(next_event(events, "disconnected")).value_or(std::nullopt).has_value());
  EXPECT_EQ(core.sessions().active(core.registry(), core.router(), "single-tenant"), core.sessions().configured_store());

  // What the stand-in received: the RegisterAck, then the runtime's request.
  std::ifstream lines(record);
  std::vector<std::string> types;
  for (std::string line; std::getline(lines, line);) {
    auto envelope = agent_proto::Envelope::read_json(line);
    ASSERT_TRUE(envelope.has_value()) << line;
    types.push_back(envelope->type + (envelope->type == "request" ? " " + envelope->payload.value("method", "") : ""));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"register_ack", "request session_storage.list"}));
}

// An extension subscribed to events that never reads its socket is disconnected once its outbox
// is full; the extension sending the events is never held up: its next request is answered
// within a second, and so are other connections.
TEST_F(UnixConnectionTest, APeerThatNeverReadsIsDisconnectedAndTheSenderGoesOn) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.proto.max_message_bytes = 64 * 1024;
  // Declared first: the runtime's threads stop before the capture ends.
  const agent_proto::test_support::LogCapture logs;
  SocketRuntime runtime(server(std::move(config)), 2);
  StandInExtension slow(runtime.socket_path());
  const std::string asked = slow.send_payload(
      "register", R"({"id":"slow","version":"1.0","capabilities":{"events_subscribe":["agent.*"]}})");
  ASSERT_TRUE(slow.receive_reply(asked).has_value());
  StandInExtension sender(runtime.socket_path());
  register_and_ack(sender, "sender");
  sender.set_receive_limit(std::chrono::seconds(1));
  // A runtime that stopped reading the sender would fail its sends rather than hang the test.
  sender.set_send_limit(std::chrono::seconds(5));

  // Far more, in bytes and in number, than the outbox and both socket buffers hold.
  const std::string data(4 * 1024, 'e');
  for (int i = 0; i < 600; ++i) {
    sender.send_payload("event", R"({"category":"agent","event_type":"tick","data":")" + data + R"("})");
  }
  const std::string status = sender.request("runtime.status", Json::object());
  const auto reply = sender.receive_reply(status);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->payload.contains("result")) << reply->payload;

  StandInExtension fresh(runtime.socket_path());
  fresh.set_receive_limit(std::chrono::seconds(1));
  register_and_ack(fresh, "fresh");

  // The slow peer reads what reached its socket, then the end.
  while (slow.receive().has_value()) {
  }
  EXPECT_TRUE(test_support::eventually([&runtime] {
    const auto listed = runtime.server().registry().list_extensions();
    return std::find(listed.begin(), listed.end(), "slow") == listed.end();
  }));
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("Disconnecting slow consumer: its outgoing queue is full")) ++warnings;
  }
  EXPECT_EQ(warnings, 1U);
}

// A stopping server closes the outboxes and then cancels what is still running. A connection
// whose peer neither reads nor leaves (it is idle, or it stopped reading with the writer stuck in
// a write) ends by that cancellation: its clean-up still runs, the extension is gone from the
// router, the registry and the principal table, the disconnection is logged, and none of its
// tasks is left running.
TEST_F(UnixConnectionTest, AConnectionEndedByAStoppingServerIsCleanedUp) {
  struct Case {
    std::string_view name;
    // Events of 4 KiB sent to the peer before the stop: enough to fill both socket buffers, so
    // that the writer is stuck in a write when the server stops.
    int events;
  };
  for (const Case& c : {Case{"IdlePeer", 0}, Case{"PeerThatStoppedReading", 100}}) {
    SCOPED_TRACE(c.name);
    const agent_proto::test_support::LogCapture logs;
    SocketRuntime runtime(server(), 2);
    StandInExtension silent(runtime.socket_path());
    const std::string handle = test_support::register_agent_subscriber(silent, "silent").handle;
    ASSERT_FALSE(handle.empty());
    StandInExtension sender(runtime.socket_path());
    register_and_ack(sender, "sender");
    sender.set_send_limit(std::chrono::seconds(5));
    const std::string data(4 * 1024, 'e');
    for (int i = 0; i < c.events; ++i) {
      sender.send_payload("event", R"({"category":"agent","event_type":"tick","data":")" + data + R"("})");
    }
    // Every event has been dispatched once the request sent after them is answered.
    const std::string status = sender.request("runtime.status", Json::object());
    ASSERT_TRUE(sender.receive_reply(status).has_value());

    runtime.stop_accepting();
    const auto left = runtime.run(runtime.server().stop_tasks(std::chrono::seconds(20)));
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, 0U);
    std::size_t disconnected = 0;
    for (const auto& line : logs.lines()) {
      if (line.text == "Extension disconnected extension=" + handle) ++disconnected;
    }
    EXPECT_EQ(disconnected, 1U);
    EXPECT_TRUE(runtime.server().registry().list_extensions().empty());
    EXPECT_EQ(runtime.server().router().connection_count(), 0U);
    EXPECT_FALSE(runtime.server().principals().find(handle).has_value());
  }
}

// An answer over the frame-size limit reaches its caller as an error Response under the same
// correlation id, and the connection goes on: its next request is answered.
TEST_F(UnixConnectionTest, AnAnswerOverTheFrameLimitBecomesAnErrorAndTheConnectionStays) {
  constexpr std::size_t kLimit = 8 * 1024;
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.proto.max_message_bytes = kLimit;
  SocketRuntime runtime(server(std::move(config)), 2);
  StandInExtension worker(runtime.socket_path());
  register_and_ack(worker, "big");
  StandInExtension client(runtime.socket_path());
  register_and_ack(client, "caller");

  // The worker's own answer fits a frame; the runtime's answer to a caller whose correlation id
  // is long does not.
  agent_proto::RequestMsg dispatch{"worker.dispatch", Json{{"worker_name", "worker-big"}, {"input", Json::object()}},
                                   std::nullopt};
  auto request = Envelope::make("stand-in", agent_proto::Message(dispatch));
  ASSERT_TRUE(request.has_value());
  request->correlation_id = std::string(600, 'c');
  client.send(*request);
  const auto asked = worker.receive();
  ASSERT_TRUE(asked.has_value());
  ASSERT_EQ(asked->type, "request");
  const std::string answer(kLimit - 300, 'r');
  agent_proto::ResponseMsg big{Json(answer), std::nullopt};
  const auto reply = Envelope::respond(*asked, "stand-in", agent_proto::Message(big));
  worker.send(reply);

  const auto got = client.receive_reply(request->correlation_id);
  ASSERT_TRUE(got.has_value());
  auto message = got->to_message();
  ASSERT_TRUE(message.has_value());
  const auto* response = std::get_if<agent_proto::ResponseMsg>(&*message);
  ASSERT_NE(response, nullptr);
  ASSERT_TRUE(response->error.has_value());
  EXPECT_EQ(response->error->code, FrameworkErrorCode::ProtoCodecError);
  EXPECT_TRUE(response->error->message.starts_with("Message too large: ")) << response->error->message;
  ASSERT_TRUE(response->error->details.has_value());
  EXPECT_EQ(response->error->details->at("limit"), Json(kLimit));
  EXPECT_GT(response->error->details->at("size").get<std::size_t>(), kLimit);

  const std::string status = client.request("runtime.status", Json::object());
  const auto next = client.receive_reply(status);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->payload.contains("result")) << next->payload;
}

// Each wrong key that shares a stored key's lookup prefix needs an argon2id check on the CPU pool.
// While a flood of them waits for that pool (every thread of it busy), the loop goes on answering
// everyone else: a client without a key registers and gets its status, one whose key was verified
// recently registers at once; no wrong key is answered before its check has run, and each gets
// its refusal once the pool is free.
TEST_F(UnixConnectionTest, AFloodOfWrongKeysLeavesTheLoopAnsweringOthers) {
  constexpr int kFlood = 8;
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  RuntimeServer built = server(std::move(config));
  const auto key = test_support::one_key(agent_auth::scope::Scope::run, "single-tenant");
  ASSERT_TRUE(key.has_value());
  const auto cpu = std::make_shared<agent_async::BlockingPool>(2);
  SocketRuntime runtime(std::move(built).with_api_key_store(key->store).with_cpu_pool(cpu));
  {
    StandInExtension first(runtime.socket_path());
    ASSERT_TRUE(first.register_client("first", key->text));
  }

  test_support::HeldPool held(*cpu);
  const std::string wrong = test_support::sharing_prefix_of(key->text);
  std::vector<std::unique_ptr<StandInExtension>> flood;
  std::vector<std::string> registers;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<StandInExtension>(runtime.socket_path()));
    registers.push_back(flood.back()->send_payload(
        "register", register_payload("flood-" + std::to_string(i), R"(,"api_key":")" + wrong + "\"")));
  }
  StandInExtension keyless(runtime.socket_path());
  register_and_ack(keyless, "keyless");
  const auto status = keyless.call("runtime.status", Json::object());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->result.has_value());
  StandInExtension known(runtime.socket_path());
  EXPECT_TRUE(known.register_client("known", key->text));
  for (const auto& peer : flood) {
    pollfd readable{peer->native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 0), 0);
  }

  held.release();
  for (int i = 0; i < kFlood; ++i) {
    SCOPED_TRACE(i);
    const auto message = reply_message(flood[i]->receive_reply(registers[i]));
    const auto* response = std::get_if<agent_proto::ResponseMsg>(&message);
    ASSERT_NE(response, nullptr);
    ASSERT_TRUE(response->error.has_value());
    EXPECT_EQ(response->error->code, FrameworkErrorCode::AuthenticationFailed);
    EXPECT_EQ(response->error->message, "api_key rejected");
  }
  for (const std::string& name : runtime.server().registry().list_extensions()) EXPECT_FALSE(name.starts_with("flood-"));
}

// CPU time this process has used so far.
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// Out of descriptors, every accept fails until one is freed: the loop logs the failure once,
// pauses between tries instead of spinning, and accepts the waiting connections once descriptors
// are free again.
TEST_F(UnixConnectionTest, OutOfDescriptorsTheAcceptLoopPausesLogsOnceAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own runtime needs descriptors of the process's too; without any left it
  // reports faults it cannot look at properly.
  GTEST_SKIP() << "the process runs out of descriptors, which the sanitizer runtime needs";
#endif
  // Declared first: the runtime's threads stop before the capture ends.
  const agent_proto::test_support::LogCapture logs;
  SocketRuntime runtime(server(), 2);
  // Their sockets are made while descriptors are left and connected once none are: they wait in
  // the listener's backlog, since the runtime cannot accept them.
  std::vector<std::unique_ptr<StandInExtension>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<StandInExtension>(StandInExtension::Unconnected{}));
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  rlimit none = kept;
  none.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  for (auto& extension : waiting) extension->connect(runtime.socket_path());
  const auto cpu_before = process_cpu_time();
  const auto window = std::chrono::milliseconds(400);
  std::this_thread::sleep_for(window);
  const auto cpu_used = process_cpu_time() - cpu_before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &kept), 0);

  std::size_t failures = 0;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("Failed to accept connection")) ++failures;
  }
  EXPECT_EQ(failures, 1U);
  // A loop that retried at once would keep a core busy through the whole window.
  EXPECT_LT(cpu_used, window / 2);
  for (std::size_t i = 0; i < waiting.size(); ++i) register_and_ack(*waiting[i], "waiting-" + std::to_string(i));
  EXPECT_EQ(runtime.server().router().connection_count(), waiting.size());
}

}  // namespace
}  // namespace agent_runtime::server
