#include "agent_proto/message/registration_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_round_trips;
using test_support::message_from;

constexpr std::string_view kAck =
    R"({"handle":"h","runtime_version":"0.1.6","runtime_protocol_version":"0.1","minimum_supported_version":"0.1",)"
    R"("active_extensions":["ext"],"available_tools":[],"available_workers":["w1","w2"],"available_teams":[]})";

TEST(RegisterAckMsgTest, WritesItsKeysInAscendingOrder) {
  expect_round_trips({
      {"Ack", "register_ack", kAck,
       R"({"active_extensions":["ext"],"available_teams":[],"available_tools":[],"available_workers":["w1","w2"],)"
       R"("handle":"h","minimum_supported_version":"0.1","runtime_protocol_version":"0.1","runtime_version":"0.1.6"})"},
  });
  auto message = message_from("register_ack", kAck);
  ASSERT_TRUE(message.has_value()) << message.error().text();
  const RegisterAckMsg expected{"h", "0.1.6", "0.1", "0.1", {"ext"}, {}, {"w1", "w2"}, {}};
  EXPECT_EQ(std::get<RegisterAckMsg>(*message), expected);
}

TEST(RegisterAckMsgTest, EveryFieldIsRequired) {
  expect_refused({
      {"Empty", "register_ack", "{}", "missing field `handle`"},
      {"NoTeams", "register_ack",
       R"({"handle":"h","runtime_version":"v","runtime_protocol_version":"p","minimum_supported_version":"m",)"
       R"("active_extensions":[],"available_tools":[],"available_workers":[]})",
       "missing field `available_teams`"},
      {"NullList", "register_ack",
       R"({"handle":"h","runtime_version":"v","runtime_protocol_version":"p","minimum_supported_version":"m",)"
       R"("active_extensions":null,"available_tools":[],"available_workers":[],"available_teams":[]})",
       "invalid type: null, expected a sequence"},
  });
}

}  // namespace
}  // namespace agent_proto
