/*
 * Tests writing TurnRecord to JSON, both as a value with sorted keys and as stored text in
 * declaration order. The turn helper builds a baseline record with identifiers, sender, type, text
 * and timestamp. Each case then sets optional fields to show which ones appear in the output.
 * Optional fields that are not set are left out. Addressees appears even when empty. A payload set
 * to JSON null, zero usage and a non-finite cost are still written, the last as null.
 */
#include "agent_proto/types/turn_record.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

// Baseline record with fixed identifiers and timestamp, so the expected strings differ between
// cases only in the fields each case changes.
TurnRecord turn(TurnType type, std::string text) {
  TurnRecord record;
  record.turn_id = "01J0000000000000000000000";
  record.conversation_id = "room-1";
  record.sender = "alice";
  record.turn_type = type;
  record.text = std::move(text);
  record.emitted_at = "2026-01-02T03:04:05.123+00:00";
  return record;
}

TEST(TurnRecordTest, WritesWhatItHolds) {
  struct Case {
    std::string_view name;
    TurnRecord record;
    std::string_view value;  // as a JSON value: sorted keys
  };
  // A pass with empty text: the expected output has no text key but does carry final_pass.
  TurnRecord pass = turn(TurnType::pass, "");
  pass.final_pass = true;
  // Assigning JSON null still marks the payload as present, so "payload":null is written, unlike a
  // record whose payload was never set.
  TurnRecord null_payload = turn(TurnType::speak, "x");
  null_payload.payload = Json(nullptr);
  // Zeros are written because the fields are set, which shows that presence decides output, not
  // the value.
  TurnRecord zero_usage = turn(TurnType::speak, "x");
  zero_usage.tokens_used = 0;
  zero_usage.cost_usd = 0.0;
  // A NaN cost cannot be written as a JSON number, so it appears as "cost_usd":null.
  TurnRecord nan_cost = turn(TurnType::speak, "x");
  nan_cost.cost_usd = std::numeric_limits<double>::quiet_NaN();
  // Sets every optional field, including the largest 64-bit token count, to check full-range
  // output and that nested payload objects are embedded as JSON.
  TurnRecord reply = turn(TurnType::reply, "yes");
  reply.addressees = {"bob", "carol"};
  reply.in_reply_to = "01J0000000000000000000001";
  reply.payload = Json::object({{"vote", 1}});
  reply.tokens_used = 18446744073709551615ULL;
  reply.cost_usd = 0.25;
  reply.idempotency_key = "k-1";
  const std::vector<Case> cases = {
      {"PlainSpeak", turn(TurnType::speak, "hello"),
       R"({"addressees":[],"conversation_id":"room-1","emitted_at":"2026-01-02T03:04:05.123+00:00",)"
       R"("sender":"alice","text":"hello","turn_id":"01J0000000000000000000000","turn_type":"speak"})"},
      {"FinalPassWithoutText", pass,
       R"({"addressees":[],"conversation_id":"room-1","emitted_at":"2026-01-02T03:04:05.123+00:00",)"
       R"("final_pass":true,"sender":"alice","turn_id":"01J0000000000000000000000","turn_type":"pass"})"},
      {"NullPayloadWritten", null_payload,
       R"({"addressees":[],"conversation_id":"room-1","emitted_at":"2026-01-02T03:04:05.123+00:00",)"
       R"("payload":null,"sender":"alice","text":"x","turn_id":"01J0000000000000000000000","turn_type":"speak"})"},
      {"ZeroUsageWritten", zero_usage,
       R"({"addressees":[],"conversation_id":"room-1","cost_usd":0.0,"emitted_at":"2026-01-02T03:04:05.123+00:00",)"
       R"("sender":"alice","text":"x","tokens_used":0,"turn_id":"01J0000000000000000000000","turn_type":"speak"})"},
      {"CostNotFiniteIsNull", nan_cost,
       R"({"addressees":[],"conversation_id":"room-1","cost_usd":null,"emitted_at":"2026-01-02T03:04:05.123+00:00",)"
       R"("sender":"alice","text":"x","turn_id":"01J0000000000000000000000","turn_type":"speak"})"},
      {"EveryField", reply,
       R"({"addressees":["bob","carol"],"conversation_id":"room-1","cost_usd":0.25,)"
       R"("emitted_at":"2026-01-02T03:04:05.123+00:00","idempotency_key":"k-1",)"
       R"("in_reply_to":"01J0000000000000000000001","payload":{"vote":1},"sender":"alice","text":"yes",)"
       R"("tokens_used":18446744073709551615,"turn_id":"01J0000000000000000000000","turn_type":"reply"})"},
  };
  // Only the value form is compared here; the declaration-order text is covered by the next test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(encoding::to_json(c.record)), c.value);
  }
}

// Stored text follows declaration order: addressees comes before turn_type and final_pass before
// emitted_at, which differs from the alphabetical value form.
TEST(TurnRecordTest, WritesDeclarationOrderStraightToText) {
  TurnRecord record = turn(TurnType::address, "hi");
  record.addressees = {"bob"};
  record.final_pass = true;
  EXPECT_EQ(encoding::to_text(record),
            R"({"turn_id":"01J0000000000000000000000","conversation_id":"room-1","sender":"alice",)"
            R"("addressees":["bob"],"turn_type":"address","text":"hi","final_pass":true,)"
            R"("emitted_at":"2026-01-02T03:04:05.123+00:00"})");
}

}  // namespace
}  // namespace agent_proto
