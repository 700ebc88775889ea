/*
 * Checks how OpenAIProvider::parse_response turns a chat-completions JSON body into the
 * framework's completion response. Each result is compared as the codec's text form, so field
 * order and every default are checked along with the values. ReadsAnswers covers the lenient
 * cases: missing or mistyped fields fall back to empty strings, end_turn or zero counters instead
 * of failing. RefusesAnswerWithoutChoices covers the one failure, a body without a non-empty
 * choices array.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_providers/openai/openai_provider.hpp"
#include "support/records.hpp"

namespace agent_providers::openai {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::encoding::to_text;
using test_support::json_from;

// Usage block expected when the body has no readable counters. cost_usd is 0.0 even in TextAnswer
// with 9 and 2 tokens, so parse_response itself prices nothing.
constexpr std::string_view kZeroUsage =
    R"("usage":{"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0})";

// finish_reason "stop" becomes end_turn, "length" becomes max_tokens and "tool_calls" becomes
// tool_use. An absent, null or non-string finish_reason becomes end_turn, and prompt_tokens and
// completion_tokens map to tokens_in and tokens_out.
TEST(OpenAIResponseTest, ReadsAnswers) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string response;
  };
  // In ToolCallArgumentsMissingOrBroken, every tool_calls element gives a tool_use block, even one
  // typed "other". Missing or non-string arguments give input {}, an unparsable arguments string
  // gives input null, and a missing id or name gives "".
  const std::vector<Case> cases = {
      {"TextAnswer",
       R"({"model":"gpt-4o-2024","choices":[{"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})",
       R"({"content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","model":"gpt-4o-2024",)"
       R"("usage":{"tokens_in":9,"tokens_out":2,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
      {"EmptyContentKept", R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})",
       std::string(R"({"content":[{"type":"text","text":""}],"stop_reason":"max_tokens","model":"",)") +
           std::string(kZeroUsage) + "}"},
      {"ToolCallWithNullContent",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"x\":1}"}}]},"finish_reason":"tool_calls"}]})",
       std::string(
           R"({"content":[{"type":"tool_use","id":"c1","name":"f","input":{"x":1}}],"stop_reason":"tool_use","model":"",)") +
           std::string(kZeroUsage) + "}"},
      {"ToolCallArgumentsMissingOrBroken",
       R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f"}},)"
       R"({"id":"b","function":{"name":"g","arguments":"{not json"}},{"type":"other"},{"id":"d","function":{"arguments":5}}]}}]})",
       std::string(
           R"({"content":[{"type":"tool_use","id":"a","name":"f","input":{}},)"
           R"({"type":"tool_use","id":"b","name":"g","input":null},{"type":"tool_use","id":"","name":"","input":{}},)"
           R"({"type":"tool_use","id":"d","name":"","input":{}}],"stop_reason":"end_turn","model":"",)") +
           std::string(kZeroUsage) + "}"},
      {"OnlyFirstChoiceRead", R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})",
       std::string(R"({"content":[{"type":"text","text":"one"}],"stop_reason":"end_turn","model":"",)") +
           std::string(kZeroUsage) + "}"},
      {"NoMessage", R"({"choices":[{"finish_reason":null}]})",
       std::string(R"({"content":[],"stop_reason":"end_turn","model":"",)") + std::string(kZeroUsage) + "}"},
      {"CountersThatAreNotNonNegativeIntegers",
       R"({"choices":[{}],"usage":{"prompt_tokens":-3,"completion_tokens":2.5}})",
       std::string(R"({"content":[],"stop_reason":"end_turn","model":"",)") + std::string(kZeroUsage) + "}"},
      {"FinishReasonNotAString", R"({"choices":[{"finish_reason":7}],"model":null})",
       std::string(R"({"content":[],"stop_reason":"end_turn","model":"",)") + std::string(kZeroUsage) + "}"},
  };
  // SCOPED_TRACE prefixes any failure inside the loop with the case name, because the table rows
  // share one assertion site.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = OpenAIProvider::parse_response(json_from(c.body));
    // ASSERT_TRUE returns from the whole test, so one body that fails to parse stops the remaining
    // cases and prints the provider's error message.
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(to_text(*response), c.response);
  }
}

// The bodies have no choices key, an empty array, an object in place of the array, a JSON null,
// and a top-level array. All five must give the same non-retryable ProviderError with no details.
TEST(OpenAIResponseTest, RefusesAnswerWithoutChoices) {
  for (std::string_view body : {R"({})", R"({"choices":[]})", R"({"choices":{}})", R"(null)", R"([1])"}) {
    SCOPED_TRACE(body);
    auto response = OpenAIProvider::parse_response(json_from(body));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, FrameworkErrorCode::ProviderError);
    EXPECT_EQ(response.error().message, "No choices in response");
    EXPECT_FALSE(response.error().retryable);
    EXPECT_FALSE(response.error().details.has_value());
  }
}

}  // namespace
}  // namespace agent_providers::openai
