#include "agent_providers/openai/openai_messages.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/records.hpp"

namespace agent_providers::openai {
namespace {

using test_support::context_from;
using test_support::json_from;

std::string as_text(const std::vector<agent_proto::Json>& values) {
  return agent_proto::json::dump(agent_proto::Json(values));
}

TEST(OpenAIMessagesTest, BuildsMessages) {
  struct Case {
    std::string_view name;
    std::string_view context;
    std::string_view messages;
  };
  const std::vector<Case> cases = {
      {"Nothing", R"({"messages":[]})", "[]"},
      {"EmptySystemText", R"({"system":"","messages":[]})", R"([{"content":"","role":"system"}])"},
      {"SystemThenUser",
       R"({"system":"be brief","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       R"([{"content":"be brief","role":"system"},{"content":"hi","role":"user"}])"},
      {"SystemRoleMessageInPlace",
       R"({"messages":[{"role":"user","content":[]},{"role":"system","content":[{"type":"text","text":"rule"}]},{"role":"system","content":[]}]})",
       R"([{"content":"","role":"user"},{"content":"rule","role":"system"},{"content":"","role":"system"}])"},
      {"ThinkingJoinsTextWithoutSeparator",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","text":"A"},{"type":"text","text":"B"}]}]})",
       R"([{"content":"AB","role":"assistant"}])"},
      {"AssistantOnlyToolUse",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"b":2,"a":[1,{"z":null}]}}]}]})",
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":[1,{\"z\":null}],\"b\":2}",)"
       R"("name":"f"},"id":"c1","type":"function"}]}])"},
      {"AssistantTextAndToolUse",
       R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"Let me look."},)"
       R"({"type":"tool_use","id":"c1","name":"f","input":"just text"},{"type":"tool_result","tool_use_id":"x","content":"ignored"},)"
       R"({"type":"image","data":"aGk=","mime_type":"image/png"}]}]})",
       R"([{"content":"Let me look.","role":"assistant","tool_calls":[{"function":{"arguments":"\"just text\"","name":"f"},)"
       R"("id":"c1","type":"function"}]}])"},
      {"AssistantEmptyWithoutToolsKeepsString", R"({"messages":[{"role":"assistant","content":[]}]})",
       R"([{"content":"","role":"assistant"}])"},
      {"UserToolResultsOnly",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"42","is_error":false},)"
       R"({"type":"tool_result","tool_use_id":"c2","content":"failed","is_error":true}]}]})",
       R"([{"content":"42","role":"tool","tool_call_id":"c1"},{"content":"failed","role":"tool","tool_call_id":"c2"}])"},
      {"UserToolResultsThenText",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"and"},{"type":"tool_result","tool_use_id":"c1","content":"42"},)"
       R"({"type":"text","text":" now?"}]}]})",
       R"([{"content":"42","role":"tool","tool_call_id":"c1"},{"content":"and now?","role":"user"}])"},
      {"UserImageOnly",
       R"({"messages":[{"role":"user","content":[{"type":"image","data":"aGk=","mime_type":"image/png"}]}]})",
       R"([{"content":"","role":"user"}])"},
      {"UserToolUseIgnored",
       R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]}]})",
       R"([{"content":"","role":"user"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_text(build_openai_messages(context_from(c.context))), c.messages);
  }
}

TEST(OpenAIMessagesTest, BuildsTools) {
  const std::vector<ToolSpec> tools = {
      ToolSpec{"lookup", "", json_from(R"({"type":"object","required":["w"]})")},
      ToolSpec{"", "anything", json_from("null")},
  };
  EXPECT_EQ(
      as_text(build_openai_tools(tools)),
      R"([{"function":{"description":"","name":"lookup","parameters":{"required":["w"],"type":"object"}},)"
      R"("type":"function"},{"function":{"description":"anything","name":"","parameters":null},"type":"function"}])");
  EXPECT_EQ(as_text(build_openai_tools({})), "[]");
}

}  // namespace
}  // namespace agent_providers::openai
