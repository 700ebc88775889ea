/*
 * Checks how StreamEvent alternatives are written. Each becomes one flat object with a "type" text
 * beside its own fields. json::dump sorts the keys of the value, while to_text writes type first
 * and then the fields in field order. Only writing is exercised here.
 */
#include "agent_proto/types/stream_event.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

TEST(StreamEventTest, WritesOneFlatObjectPerEvent) {
  struct Case {
    std::string_view name;
    StreamEvent event;
    std::string_view value;  // as a JSON value: sorted keys
  };
  // UsageStats converts directly to a StreamEvent, with fields tokens_in, tokens_out,
  // cache_read_tokens, cache_write_tokens and cost_usd, and a NaN cost is written as null. Partial
  // tool arguments such as {"q": are kept as plain strings, not parsed. Done carries a StopReason
  // written as its text.
  const std::vector<Case> cases = {
      {"TextDelta", StreamEvent::TextDelta{"Hel"}, R"({"delta":"Hel","type":"text_delta"})"},
      {"EmptyTextDelta", StreamEvent::TextDelta{""}, R"({"delta":"","type":"text_delta"})"},
      {"ThinkingDelta", StreamEvent::ThinkingDelta{"hmm"}, R"({"delta":"hmm","type":"thinking_delta"})"},
      {"ToolCallStart", StreamEvent::ToolCallStart{"c1", "search"}, R"({"id":"c1","name":"search","type":"tool_call_start"})"},
      {"ToolCallDelta", StreamEvent::ToolCallDelta{"c1", "{\"q\":"}, R"({"delta":"{\"q\":","id":"c1","type":"tool_call_delta"})"},
      {"ToolCallEnd", StreamEvent::ToolCallEnd{"c1"}, R"({"id":"c1","type":"tool_call_end"})"},
      {"UsageWithZeros", UsageStats{0, 0, 0, 0, 0.0},
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0,"type":"usage"})"},
      {"UsageCostNotFinite", UsageStats{1, 2, 3, 4, std::numeric_limits<double>::quiet_NaN()},
       R"({"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":null,"tokens_in":1,"tokens_out":2,"type":"usage"})"},
      {"DoneAtTokenLimit", StreamEvent::Done{StopReason::max_tokens}, R"({"stop_reason":"max_tokens","type":"done"})"},
      {"DoneAborted", StreamEvent::Done{StopReason::aborted}, R"({"stop_reason":"aborted","type":"done"})"},
      {"Error", StreamEvent::Error{"upstream closed"}, R"({"message":"upstream closed","type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(encoding::to_json(c.event)), c.value);
  }
}

// Writing straight to text puts "type" first, then the fields in the order the alternative holds
// them.
TEST(StreamEventTest, WritesTypeFirstStraightToText) {
  EXPECT_EQ(encoding::to_text(StreamEvent(UsageStats{1, 2, 3, 4, 0.5})),
            R"({"type":"usage","tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5})");
  EXPECT_EQ(encoding::to_text(StreamEvent(StreamEvent::ToolCallDelta{"c1", "x"})),
            R"({"type":"tool_call_delta","id":"c1","delta":"x"})");
}

// One tool call spans a start, its deltas and an end, all tied by the same id. Only the start
// carries "name", so the name is known only from the first event.
TEST(StreamEventTest, ToolCallPiecesShareTheirIdAndOnlyTheStartHasAName) {
  const std::vector<StreamEvent> events = {StreamEvent::ToolCallStart{"c7", "lookup"},
                                           StreamEvent::ToolCallDelta{"c7", "{\"k\":"},
                                           StreamEvent::ToolCallDelta{"c7", "1}"}, StreamEvent::ToolCallEnd{"c7"}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const Json written = encoding::to_json(events[i]);
    EXPECT_EQ(written.at("id"), "c7");
    EXPECT_EQ(written.contains("name"), i == 0);
  }
}

}  // namespace
}  // namespace agent_proto
