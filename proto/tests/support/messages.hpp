#pragma once

// Test helpers for message records: read a payload written in a test the way a received
// envelope's payload is read, and write a message's payload back as text, so that record tests
// state their cases as payload texts on both sides.

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "support/sources.hpp"

namespace agent_proto::test_support {

// The message that an envelope of kind `type` carrying `payload_text` turns into.
inline json::Result<Message> message_from(std::string_view type, std::string_view payload_text) {
  Envelope envelope{std::string(type), "c-1", "2024-01-01T00:00:00.000Z", "test", parsed(payload_text)};
  return envelope.to_message();
}

// The compact text of the payload that `message` is written as.
inline std::string payload_text(const Message& message) { return json::dump(message.to_type_and_payload().payload); }

// Asserts that `actual` says the same as `expected`: the same kind, payloads exactly equal
// (json::exact_equal), and equal records where the record has an equality.
inline void expect_same_message(const Message& actual, const Message& expected) {
  ASSERT_EQ(actual.kind(), expected.kind());
  const Json actual_payload = actual.to_type_and_payload().payload;
  const Json expected_payload = expected.to_type_and_payload().payload;
  EXPECT_TRUE(json::exact_equal(actual_payload, expected_payload))
      << json::dump(actual_payload) << " differs from " << json::dump(expected_payload);
  std::visit(
      [&expected]<class Record>(const Record& record) {
        if constexpr (std::equality_comparable<Record>) {
          EXPECT_TRUE(record == std::get<Record>(expected)) << "records differ";
        }
      },
      static_cast<const Message::variant&>(actual));
}

// A payload read as `type` and written back.
struct RoundTripCase {
  std::string_view name;
  std::string_view type;
  std::string_view payload;
  std::string_view written;
};

inline void expect_round_trips(const std::vector<RoundTripCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = message_from(c.type, c.payload);
    ASSERT_TRUE(message.has_value()) << message.error().text();
    EXPECT_EQ(encoding::text_of(message->kind()), c.type);
    EXPECT_EQ(payload_text(*message), c.written);
    // What is written reads back as the same message.
    auto again = message_from(c.type, c.written);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    expect_same_message(*again, *message);
  }
}

// A payload that fails to read as `type`, with the reader's exact error.
struct RefusalCase {
  std::string_view name;
  std::string_view type;
  std::string_view payload;
  std::string_view error;
};

inline void expect_refused(const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = message_from(c.type, c.payload);
    ASSERT_FALSE(message.has_value()) << "read as " << *message;
    EXPECT_EQ(message.error().text(), c.error);
  }
}

}  // namespace agent_proto::test_support
