/*
 * Checks CompletionResponse and StopReason encoding. The response reads from an object or a
 * positional array, each from a parsed value or from text. It writes every field, in declaration
 * order through to_text and in sorted key order through to_json and dump. Missing or malformed
 * fields give exact error texts.
 */
#include "agent_proto/types/completion_response.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Failure output shows a value as its JSON text.
[[maybe_unused]] static void PrintTo(const CompletionResponse& response, std::ostream* os) {
  *os << encoding::to_text(response);
}
// Gives gtest the enumeration's text, such as "tool_use", in failure output.
[[maybe_unused]] static void PrintTo(StopReason reason, std::ostream* os) { *os << encoding::text_of(reason); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::read_from;

// A complete usage object shared by the object input and the refusal inputs, so each case varies
// only the field it tests.
constexpr std::string_view kUsage =
    R"({"tokens_in":10,"tokens_out":5,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.01})";

TEST(StopReasonTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<StopReason>({
      {StopReason::end_turn, "end_turn"},
      {StopReason::tool_use, "tool_use"},
      {StopReason::max_tokens, "max_tokens"},
      {StopReason::aborted, "aborted"},
  });
}

// The array form nests arrays throughout. Each content block is a tag followed by its fields, for
// example ["text","answer"], and usage is five numbers in field order. Both forms must give the
// same value from either source.
TEST(CompletionResponseTest, ReadsObjectAndArrayForms) {
  const CompletionResponse expected{{ContentBlock::Text{"answer"}, ContentBlock::ToolUse{"c1", "submit_dag", Json::object()}},
                                    StopReason::tool_use,
                                    "model-a",
                                    UsageStats{10, 5, 0, 0, 0.01}};
  const std::string object = R"({"content":[{"type":"text","text":"answer"},)"
                             R"({"type":"tool_use","id":"c1","name":"submit_dag","input":{}}],)"
                             R"("stop_reason":"tool_use","model":"model-a","usage":)" + std::string(kUsage) + "}";
  const std::string array = R"([[["text","answer"],["tool_use","c1","submit_dag",{}]],"tool_use","model-a",[10,5,0,0,0.01]])";
  for (const auto source : {Source::value, Source::text}) {
    // Source is cast to int because gtest cannot print the enumeration itself.
    SCOPED_TRACE(static_cast<int>(source));
    auto from_object = read_from<CompletionResponse>(source, object);
    ASSERT_TRUE(from_object.has_value()) << from_object.error().text();
    EXPECT_EQ(*from_object, expected);
    auto from_array = read_from<CompletionResponse>(source, array);
    ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
    EXPECT_EQ(*from_array, expected);
  }
}

// to_text keeps declaration order, content then stop_reason, model and usage. dump sorts keys, so
// "text" comes before "type" and "model" before "stop_reason". A whole cost is written as 1.0 in
// both.
TEST(CompletionResponseTest, WritesEveryFieldInEitherKeyOrder) {
  const CompletionResponse response{{ContentBlock::Text{"a"}}, StopReason::max_tokens, "m", UsageStats{1, 2, 3, 4, 1.0}};
  EXPECT_EQ(encoding::to_text(response),
            R"({"content":[{"type":"text","text":"a"}],"stop_reason":"max_tokens","model":"m",)"
            R"("usage":{"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":1.0}})");
  EXPECT_EQ(json::dump(encoding::to_json(response)),
            R"({"content":[{"text":"a","type":"text"}],"model":"m","stop_reason":"max_tokens",)"
            R"("usage":{"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":1.0,"tokens_in":1,"tokens_out":2}})");

  // Reading back the to_json value must give a response equal to the original.
  auto back = encoding::from_json<CompletionResponse>(encoding::to_json(response));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, response);
}

// Only the first missing field is reported, in declaration order. Lacking both stop_reason and
// model names stop_reason only, and an incomplete usage names tokens_out. A three-element array is
// refused by its length before any element is checked.
TEST(CompletionResponseTest, RefusesInvalidInput) {
  const std::string usage(kUsage);
  const std::vector<std::string> inputs = {
      R"({"content":[],"stop_reason":"end_turn","model":"m"})",
      R"({"content":[],"usage":)" + usage + "}",
      R"({"content":[],"stop_reason":"stopped","model":"m","usage":)" + usage + "}",
      R"({"content":[],"stop_reason":"end_turn","model":null,"usage":)" + usage + "}",
      R"({"content":[],"stop_reason":"end_turn","model":"m","usage":{"tokens_in":1}})",
      R"({"content":"text","stop_reason":"end_turn","model":"m","usage":)" + usage + "}",
  };
  expect_refused<CompletionResponse>({
      {"LacksUsage", Source::value, inputs[0], "missing field `usage`"},
      {"LacksStopReasonAndModel", Source::value, inputs[1], "missing field `stop_reason`"},
      {"UnknownStopReason", Source::value, inputs[2],
       "unknown variant `stopped`, expected one of `end_turn`, `tool_use`, `max_tokens`, `aborted`"},
      {"NullModel", Source::value, inputs[3], "invalid type: null, expected a string"},
      {"IncompleteUsage", Source::value, inputs[4], "missing field `tokens_out`"},
      {"ContentAsText", Source::value, inputs[5], R"(invalid type: string "text", expected a sequence)"},
      {"EmptyObject", Source::value, "{}", "missing field `content`"},
      {"ArrayOfThree", Source::value, R"([[],"end_turn","m"])",
       "invalid length 3, expected struct CompletionResponse with 4 elements"},
      {"Number", Source::value, "4", "invalid type: integer `4`, expected struct CompletionResponse"},
  });
}

}  // namespace
}  // namespace agent_proto
