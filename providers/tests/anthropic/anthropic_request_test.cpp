#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "support/records.hpp"

namespace agent_providers::anthropic {
namespace {

using test_support::context_from;
using test_support::json_from;

constexpr std::string_view kNoMessages = R"({"messages":[]})";

CompletionOptions with_max_tokens(std::uint64_t n) {
  CompletionOptions options;
  options.max_tokens = n;
  return options;
}

CompletionOptions with_temperature(double t) {
  CompletionOptions options;
  options.temperature = t;
  return options;
}

CompletionOptions with_everything() {
  CompletionOptions options;
  options.max_tokens = 100;
  options.temperature = 0.5;
  options.tools = {
      ToolSpec{"lookup", "Finds a word", json_from(R"({"type":"object","properties":{"w":{"type":"string"}}})")},
      ToolSpec{"noop", "", json_from("true")}};
  options.stop_sequences = {"STOP", "\n\nHuman:"};
  options.api_key = "inline-key";
  options.endpoint_name = "endpoint";
  options.base_url = "https://elsewhere.example";
  options.provider = "openai";
  options.thinking_enabled = true;
  return options;
}

TEST(AnthropicRequestTest, BuildsGoldenBodies) {
  struct Case {
    std::string_view name;
    std::string_view context;
    CompletionOptions options;
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {"EmptyContextDefaultOptions", kNoMessages, CompletionOptions{},
       R"({"max_tokens":4096,"messages":[],"model":"claude-x"})"},
      {"MaxTokensZeroKept", kNoMessages, with_max_tokens(0), R"({"max_tokens":0,"messages":[],"model":"claude-x"})"},
      {"MaxTokensBeyond32Bits", kNoMessages, with_max_tokens(std::uint64_t{1} << 40),
       R"({"max_tokens":1099511627776,"messages":[],"model":"claude-x"})"},
      {"EmptySystemSent", R"({"system":"","messages":[]})", CompletionOptions{},
       R"({"max_tokens":4096,"messages":[],"model":"claude-x","system":""})"},
      {"TemperatureZero", kNoMessages, with_temperature(0.0),
       R"({"max_tokens":4096,"messages":[],"model":"claude-x","temperature":0.0})"},
      {"TemperatureNotFinite", kNoMessages, with_temperature(std::numeric_limits<double>::quiet_NaN()),
       R"({"max_tokens":4096,"messages":[],"model":"claude-x","temperature":null})"},
      {"SystemRoleSpeaksAsUser",
       R"({"messages":[{"role":"system","content":[{"type":"text","text":"rules"}]},)"
       R"({"role":"assistant","content":[]},{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       CompletionOptions{},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"rules","type":"text"}],"role":"user"},)"
       R"({"content":[],"role":"assistant"},{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x"})"},
      {"EveryBlockKind",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","text":"hmm"},)"
       R"({"type":"tool_use","id":"t1","name":"lookup","input":{"w":"x","a":[1,2.5]}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"[\"not\",\"parsed\"]","is_error":false},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":"boom","is_error":true},)"
       R"({"type":"image","data":"aGk=","mime_type":"image/webp"}]}]})",
       CompletionOptions{},
       R"({"max_tokens":4096,"messages":[{"content":[{"thinking":"hmm","type":"thinking"},)"
       R"({"id":"t1","input":{"a":[1,2.5],"w":"x"},"name":"lookup","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"[\"not\",\"parsed\"]","is_error":false,"tool_use_id":"t1","type":"tool_result"},)"
       R"({"content":"boom","is_error":true,"tool_use_id":"t2","type":"tool_result"},)"
       R"({"source":{"data":"aGk=","media_type":"image/webp","type":"base64"},"type":"image"}],"role":"user"}],)"
       R"("model":"claude-x"})"},
      {"ToolUseInputNotAnObject",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"","name":"","input":null}]}]})",
       CompletionOptions{},
       R"({"max_tokens":4096,"messages":[{"content":[{"id":"","input":null,"name":"","type":"tool_use"}],)"
       R"("role":"assistant"}],"model":"claude-x"})"},
      {"AllOptionsButNoStreamOrThinking", R"({"system":"brief","messages":[]})", with_everything(),
       R"({"max_tokens":100,"messages":[],"model":"claude-x","stop_sequences":["STOP","\n\nHuman:"],)"
       R"("system":"brief","temperature":0.5,"tools":[{"description":"Finds a word","input_schema":)"
       R"({"properties":{"w":{"type":"string"}},"type":"object"},"name":"lookup"},)"
       R"({"description":"","input_schema":true,"name":"noop"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = context_from(c.context);
    const auto body = AnthropicProvider::build_request(4096, "claude-x", context, c.options);
    EXPECT_EQ(agent_proto::json::dump(body), c.body);
  }
}

TEST(AnthropicRequestTest, UsesTheDefaultMaxTokensGiven) {
  const auto body = AnthropicProvider::build_request(7, "m", agent_proto::Context{}, CompletionOptions{});
  EXPECT_EQ(agent_proto::json::dump(body), R"({"max_tokens":7,"messages":[],"model":"m"})");
}

TEST(AnthropicRequestTest, LeavesTheInputsUnchanged) {
  const auto context =
      context_from(R"({"system":"s","messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})");
  const auto options = with_everything();
  const auto copy = context;
  const auto first = AnthropicProvider::build_request(10, "m", context, options);
  const auto second = AnthropicProvider::build_request(10, "m", context, options);
  EXPECT_EQ(context, copy);
  EXPECT_EQ(agent_proto::json::dump(first), agent_proto::json::dump(second));
}

}  // namespace
}  // namespace agent_providers::anthropic
