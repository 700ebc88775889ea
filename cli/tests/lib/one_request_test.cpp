// The one-request client commands in process, against the scripted stand-in runtime: each ends
// its connection when it returns, whether the request succeeded, the runtime refused it, or the
// command failed on the reply afterwards, while the program itself goes on.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_cli/conversation_commands.hpp"
#include "agent_cli/schedule_commands.hpp"
#include "agent_cli/webhook_event_commands.hpp"
#include "agent_proto/json/json.hpp"
#include "support/client_loop.hpp"
#include "support/fake_runtime.hpp"

namespace agent_cli {
namespace {

using agent_proto::Json;
using agent_sdk::test_support::ClientLoop;
using agent_sdk::test_support::FakeRuntime;

TEST(OneRequestTest, TheConnectionEndsOnEveryPath) {
  ClientLoop loop;
  // "conversation.terminate" has no canned answer and is refused.
  FakeRuntime fake(agent_sdk::test_support::canned_answers(
      {{"schedule.list", Json::parse(R"({"schedules":[{"name":"nightly"}]})")},
       {"event.publish", Json::parse(R"({"accepted":true,"event_id":"e-1"})")}}));
  const std::string socket = fake.socket_path().string();

  auto listed = loop.run(cmd_schedules_list(socket, "all", std::nullopt, OutputFormat::Text));
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(listed->has_value()) << listed->error().message();
  EXPECT_EQ(**listed, "Schedules (1):\n  - [?] nightly  cron='?' tz=UTC  target=?  policy=skip  next_fire_at=?\n");
  EXPECT_TRUE(fake.wait_ended_by_peer(1));

  auto fired = loop.run(cmd_events_fire(socket, "orders.created", Json::object(), "k", std::nullopt, OutputFormat::Json));
  ASSERT_TRUE(fired.has_value());
  ASSERT_TRUE(fired->has_value()) << fired->error().message();
  EXPECT_EQ(**fired, "{\n  \"accepted\": true,\n  \"event_id\": \"e-1\"\n}");
  EXPECT_TRUE(fake.wait_ended_by_peer(2));

  auto refused = loop.run(cmd_conversations_terminate(socket, "standup", std::nullopt, OutputFormat::Text));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().message(), "[RegistryNotFound] no canned answer for 'conversation.terminate'");
  EXPECT_TRUE(fake.wait_ended_by_peer(3));

  auto missing = loop.run(cmd_schedules_describe(socket, "ghost", std::nullopt, OutputFormat::Text));
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().message(),
            "schedule 'ghost' not found (try `quelmo schedules list` to see what is registered)");
  EXPECT_TRUE(fake.wait_ended_by_peer(4));
}

}  // namespace
}  // namespace agent_cli
