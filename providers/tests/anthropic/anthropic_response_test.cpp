#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "support/records.hpp"

namespace agent_providers::anthropic {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::encoding::to_text;
using test_support::json_from;

TEST(AnthropicResponseTest, ReadsAnswers) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view response;  // the CompletionResponse as JSON text
  };
  const std::vector<Case> cases = {
      {"TextAnswer",
       R"({"content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","model":"claude-s",)"
       R"("usage":{"input_tokens":12,"output_tokens":3,"cache_read_input_tokens":4,"cache_creation_input_tokens":5}})",
       R"({"content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","model":"claude-s",)"
       R"("usage":{"tokens_in":12,"tokens_out":3,"cache_read_tokens":4,"cache_write_tokens":5,"cost_usd":0.0}})"},
      {"EmptyContent", R"({"content":[],"stop_reason":"max_tokens","usage":{"input_tokens":1}})",
       R"({"content":[],"stop_reason":"max_tokens","model":"",)"
       R"("usage":{"tokens_in":1,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
      {"BareToolUse", R"({"content":[{"type":"tool_use"}],"stop_reason":"tool_use"})",
       R"({"content":[{"type":"tool_use","id":"","name":"","input":{}}],"stop_reason":"tool_use","model":"",)"
       R"("usage":{"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
      {"ToolUseInputKeptWhateverItsType",
       R"({"content":[{"type":"tool_use","id":"t","name":"f","input":null},{"type":"tool_use","id":5,"input":[1]}]})",
       R"({"content":[{"type":"tool_use","id":"t","name":"f","input":null},{"type":"tool_use","id":"","name":"","input":[1]}],)"
       R"("stop_reason":"end_turn","model":"",)"
       R"("usage":{"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
      {"UnusableElementsDropped",
       R"({"content":[{"type":"text","text":1},{"type":"redacted_thinking","data":"x"},{"text":"no type"},)"
       R"({"type":"thinking","thinking":"why"},{"type":"thinking","thinking":null},7,{"type":"text","text":"ok"}]})",
       R"({"content":[{"type":"thinking","text":"why"},{"type":"text","text":"ok"}],"stop_reason":"end_turn","model":"",)"
       R"("usage":{"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
      {"StopSequenceIsEndTurn", R"({"content":[],"stop_reason":"stop_sequence"})",
       R"({"content":[],"stop_reason":"end_turn","model":"",)"
       R"("usage":{"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
      {"NullStopReasonIsEndTurn", R"({"content":[],"stop_reason":null,"model":7})",
       R"({"content":[],"stop_reason":"end_turn","model":"",)"
       R"("usage":{"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
      {"CountersThatAreNotUnsignedIntegersReadZero",
       R"({"content":[],"usage":{"input_tokens":-1,"output_tokens":1.5,"cache_read_input_tokens":"3",)"
       R"("cache_creation_input_tokens":1e300}})",
       R"({"content":[],"stop_reason":"end_turn","model":"",)"
       R"("usage":{"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
      {"LargestCount", R"({"content":[],"usage":{"input_tokens":18446744073709551615}})",
       R"({"content":[],"stop_reason":"end_turn","model":"",)"
       R"("usage":{"tokens_in":18446744073709551615,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = AnthropicProvider::parse_response(json_from(c.body));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(to_text(*response), c.response);
  }
}

TEST(AnthropicResponseTest, RefusesAnswerWithoutContentArray) {
  for (std::string_view body : {R"({})", R"({"content":{}})", R"({"content":null})", R"([])", R"("text")"}) {
    SCOPED_TRACE(body);
    auto response = AnthropicProvider::parse_response(json_from(body));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, FrameworkErrorCode::ProviderError);
    EXPECT_EQ(response.error().message, "Missing 'content' in Anthropic response");
    EXPECT_FALSE(response.error().retryable);
    EXPECT_FALSE(response.error().details.has_value());
  }
}

}  // namespace
}  // namespace agent_providers::anthropic
