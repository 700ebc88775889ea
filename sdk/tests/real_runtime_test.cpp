// The client against the runtime's own server core, over the Unix socket and over a WebSocket.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_sdk/client/runtime_client.hpp"
#include "support/client_loop.hpp"
#include "support/client_requests.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/ws_runtime.hpp"

namespace agent_sdk::client {
namespace {

using agent_proto::FrameworkErrorCode;

// The client registers at `target`, and the runtime answers its requests, its refusal included.
void expect_served(const std::string& target) {
  test_support::ClientLoop loop;
  auto outcome = loop.run(test_support::requests(target, {"runtime.status", "budget.query", "registry.nothing"}));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().text();
  const auto& results = **outcome;
  ASSERT_EQ(results.size(), 3U);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().text();
  EXPECT_EQ((*results[0])["runtime_version"], "0.1.6");
  EXPECT_EQ((*results[0])["protocol_version"], "0.1");
  ASSERT_TRUE(results[1].has_value()) << results[1].error().text();
  EXPECT_TRUE(results[1]->is_object());
  // The runtime's refusal arrives unchanged.
  ASSERT_FALSE(results[2].has_value());
  EXPECT_EQ(results[2].error().code, FrameworkErrorCode::ProtoUnknownType);
  EXPECT_EQ(results[2].error().message, "Unknown RPC method: registry.nothing");
}

TEST(RealRuntimeTest, RegistersAndIsAnsweredByTheRuntime) {
  agent_runtime::test_support::ServerBuilder builder;
  agent_runtime::test_support::SocketRuntime runtime(builder.build());
  expect_served(runtime.socket_path().string());
}

TEST(RealRuntimeTest, RegistersAndIsAnsweredOverAWebSocket) {
  agent_runtime::test_support::ServerBuilder builder;
  agent_runtime::test_support::WsRuntime runtime(builder.build());
  expect_served("ws://127.0.0.1:" + std::to_string(runtime.port()));
}

}  // namespace
}  // namespace agent_sdk::client
