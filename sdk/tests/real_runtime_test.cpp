// The client against the runtime's own server core on a Unix socket.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_sdk/client/runtime_client.hpp"
#include "support/client_loop.hpp"
#include "support/client_requests.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"

namespace agent_sdk::client {
namespace {

using agent_proto::FrameworkErrorCode;

TEST(RealRuntimeTest, RegistersAndIsAnsweredByTheRuntime) {
  agent_runtime::test_support::ServerBuilder builder;
  agent_runtime::test_support::SocketRuntime runtime(builder.build());
  test_support::ClientLoop loop;
  auto outcome = loop.run(test_support::requests(runtime.socket_path().string(),
                                                 {"runtime.status", "budget.query", "registry.nothing"}));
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

}  // namespace
}  // namespace agent_sdk::client
