/*
 * Checks the mapping between MessageKind values and their wire texts. Each kind's enumerator value
 * must equal its row in a table, convert to its text, and read back from that text to the same
 * kind. Near-miss texts that differ in case, spacing or length must read as nullopt.
 */
#include "agent_proto/message/message_kind.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto {
namespace {

TEST(MessageKindTest, KindTextsInKindOrder) {
  struct Case {
    MessageKind kind;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {MessageKind::Register, "register"},
      {MessageKind::RegisterAck, "register_ack"},
      {MessageKind::Heartbeat, "heartbeat"},
      {MessageKind::Shutdown, "shutdown"},
      {MessageKind::CapabilityUpdate, "capability_update"},
      {MessageKind::Request, "request"},
      {MessageKind::Response, "response"},
      {MessageKind::StreamOpen, "stream_open"},
      {MessageKind::StreamChunk, "stream_chunk"},
      {MessageKind::StreamSteer, "stream_steer"},
      {MessageKind::StreamClose, "stream_close"},
      {MessageKind::Event, "event"},
      {MessageKind::DagSubmit, "dag_submit"},
      {MessageKind::DagStatus, "dag_status"},
      {MessageKind::PeerMessage, "peer_message"},
      {MessageKind::TeamExecute, "team_execute"},
      {MessageKind::TeamStatus, "team_status"},
  };
  // The size check forces the table to list every kind, so a kind added without a row fails here
  // first.
  ASSERT_EQ(cases.size(), kMessageKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    // The row index is the expected underlying value: Heartbeat is the third row, so its value
    // must be 2.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
    EXPECT_EQ(encoding::text_of(cases[i].kind), cases[i].text);
    EXPECT_EQ(encoding::enum_from_text<MessageKind>(cases[i].text), cases[i].kind);
  }
}

TEST(MessageKindTest, KindTextsAreComparedByteForByte) {
  // Matching is exact: "Register" differs only by case and " register" only by a leading space,
  // yet both must fail, as must a prefix such as "peer".
  for (const std::string_view text : {"Register", "REGISTER", " register", "register ", "", "registerack", "peer"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encoding::enum_from_text<MessageKind>(text), std::nullopt);
  }
}

}  // namespace
}  // namespace agent_proto
