#pragma once

// The Register exchange of connection tests, on either transport: a Register payload with one
// tool, one worker and one team, the message a reply carries, and a registration that expects
// its RegisterAck.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"

namespace agent_runtime::test_support {

// A Register payload of extension `id` with one tool, one worker and one team, and `extra`
// members (text starting with a comma) appended.
inline std::string register_payload(std::string_view id, std::string_view extra = "") {
  const std::string suffix(id);
  return R"({"id":")" + suffix + R"(","version":"1.0","capabilities":{)" + R"("tools":[{"name":"tool-)" + suffix +
         R"(","description":"d","parameters":{}}],)" + R"("workers":[{"name":"worker-)" + suffix +
         R"(","description":"d","input_schema":{},"output_schema":{}}],)" + R"("teams":[{"name":"team-)" + suffix +
         R"(","description":"d","input_schema":{},"output_schema":{},"nodes":["worker-)" + suffix +
         R"("],"entry":"worker-)" + suffix + R"(","exit":"worker-)" + suffix + R"("}]})" + std::string(extra) + "}";
}

// The reply a Register got, turned into its message.
inline agent_proto::Message reply_message(const std::optional<agent_proto::Envelope>& reply) {
  EXPECT_TRUE(reply.has_value()) << "no reply";
  if (!reply) return agent_proto::Message(agent_proto::ResponseMsg{});
  auto message = reply->to_message();
  EXPECT_TRUE(message.has_value()) << message.error().text();
  return message ? std::move(*message) : agent_proto::Message(agent_proto::ResponseMsg{});
}

// Registers `id` on `extension` (a stand-in of either transport) and returns the RegisterAck.
template <class Peer>
agent_proto::RegisterAckMsg register_and_ack(Peer& extension, std::string_view id) {
  const std::string correlation_id = extension.send_payload("register", register_payload(id));
  auto message = reply_message(extension.receive_reply(correlation_id));
  auto* ack = std::get_if<agent_proto::RegisterAckMsg>(&message);
  EXPECT_NE(ack, nullptr) << message;
  return ack != nullptr ? *ack : agent_proto::RegisterAckMsg{};
}

// Registers `id` on `extension` as a subscriber of every "agent" event and returns the
// RegisterAck.
template <class Peer>
agent_proto::RegisterAckMsg register_agent_subscriber(Peer& extension, std::string_view id) {
  const std::string payload =
      R"({"id":")" + std::string(id) + R"(","version":"1.0","capabilities":{"events_subscribe":["agent.*"]}})";
  const std::string correlation_id = extension.send_payload("register", payload);
  auto message = reply_message(extension.receive_reply(correlation_id));
  auto* ack = std::get_if<agent_proto::RegisterAckMsg>(&message);
  EXPECT_NE(ack, nullptr) << message;
  return ack != nullptr ? *ack : agent_proto::RegisterAckMsg{};
}

}  // namespace agent_runtime::test_support
