// The readers of model-call requests and the merge of gathered context, as tables: what each
// member of "options" becomes, what is ignored, and where gathered system texts and messages land.

#include "agent_runtime/llm/completion_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/llm/completion_pipeline.hpp"
#include "support/sources.hpp"

namespace agent_runtime::llm {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using agent_providers::CompletionOptions;

// The fields of options as one line of text, so a table row states them all.
std::string described(const CompletionOptions& options) {
  // An absent optional prints as "-" and a present one inside single quotes, so an empty string
  // shows as '' and is never confused with absence; the quotes also expose leading or trailing
  // blanks, which the trimming rows rely on.
  auto optional_text = [](const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "-"; };
  std::string out = "max_tokens=" + (options.max_tokens ? std::to_string(*options.max_tokens) : "-");
  // Temperature is written through the JSON writer, so the integer 1 of the TemperatureInteger row
  // appears as "1.0", which shows the parsed value is held as a floating number.
  out += " temperature=" + (options.temperature ? agent_proto::json::dump(Json(*options.temperature)) : "-");
  out += std::string(" thinking=") + (options.thinking_enabled ? "true" : "false");
  // Stop sequences are dumped as a JSON array, so a kept " b " shows its blanks and no sequences
  // read "[]".
  out += " stop=" + agent_proto::json::dump(Json(options.stop_sequences));
  out += " api_key=" + optional_text(options.api_key);
  out += " endpoint=" + optional_text(options.endpoint_name);
  out += " base_url=" + optional_text(options.base_url);
  out += " provider=" + optional_text(options.provider);
  out += " tools=";
  // Each tool becomes one bracketed name|description|parameters group with no separator between
  // groups; an empty description leaves the bars touching, as in "[a||{}]".
  for (const auto& tool : options.tools) {
    out += "[" + tool.name + "|" + tool.description + "|" + agent_proto::json::dump(tool.parameters) + "]";
  }
  return out;
}

// The line for options with nothing set; every row whose member is ignored compares against it,
// and so does the nullptr case.
constexpr std::string_view kDefaults =
    "max_tokens=- temperature=- thinking=false stop=[] api_key=- endpoint=- base_url=- provider=- tools=";

// Each row parses one options object and checks the whole described line, so it also proves no
// other field moved. A member of the wrong type or range leaves its field at the default instead
// of failing the parse, since has_value is asserted for every row. In "Tools" the nameless entry,
// the text entry and the numeric name are dropped, a missing parameters becomes {}, a null one
// stays null, and a numeric description becomes empty.
TEST(ParseOptionsTest, EachMemberAsRead) {
  struct Case {
    std::string_view name;
    // Raw JSON text of the options member, turned into a Json value per row by parsed().
    std::string options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Empty", "{}", std::string(kDefaults)},
      {"UnknownMembersIgnored", R"({"seed":4,"model":"x"})", std::string(kDefaults)},
      {"MaxTokens", R"({"max_tokens":7})",
       "max_tokens=7 temperature=- thinking=false stop=[] api_key=- endpoint=- base_url=- provider=- tools="},
      {"MaxTokensLargest", R"({"max_tokens":18446744073709551615})",
       "max_tokens=18446744073709551615 temperature=- thinking=false stop=[] api_key=- endpoint=- base_url=- "
       "provider=- tools="},
      {"MaxTokensFraction", R"({"max_tokens":5.5})", std::string(kDefaults)},
      {"MaxTokensNegative", R"({"max_tokens":-1})", std::string(kDefaults)},
      {"MaxTokensText", R"({"max_tokens":"7"})", std::string(kDefaults)},
      {"TemperatureInteger", R"({"temperature":1})",
       "max_tokens=- temperature=1.0 thinking=false stop=[] api_key=- endpoint=- base_url=- provider=- tools="},
      {"TemperatureText", R"({"temperature":"0.5"})", std::string(kDefaults)},
      {"Thinking", R"({"thinking_enabled":true})",
       "max_tokens=- temperature=- thinking=true stop=[] api_key=- endpoint=- base_url=- provider=- tools="},
      {"ThinkingText", R"({"thinking_enabled":"true"})", std::string(kDefaults)},
      {"StopTextsOnlyUntrimmed", R"({"stop_sequences":["a",1,null," b "]})",
       R"(max_tokens=- temperature=- thinking=false stop=["a"," b "] api_key=- endpoint=- base_url=- provider=- tools=)"},
      {"StopNotArray", R"({"stop_sequences":"a"})", std::string(kDefaults)},
      {"KeyAndEndpointKeptAsGiven", R"({"api_key":" k ","endpoint_name":""})",
       "max_tokens=- temperature=- thinking=false stop=[] api_key=' k ' endpoint='' base_url=- provider=- tools="},
      {"BaseUrlAndProviderTrimmed", R"({"base_url":"  http://h:1 \n","provider":"\topenai"})",
       "max_tokens=- temperature=- thinking=false stop=[] api_key=- endpoint=- base_url='http://h:1' "
       "provider='openai' tools="},
      {"BlankBaseUrlAndProviderAbsent", R"({"base_url":"  ","provider":"\u00a0"})", std::string(kDefaults)},
      {"Tools",
       R"({"tools":[{"name":"a"},{"name":"b","description":"d","parameters":null},{"description":"no name"},)"
       R"("text",{"name":5},{"name":"c","description":3,"parameters":{"type":"object"}}]})",
       R"(max_tokens=- temperature=- thinking=false stop=[] api_key=- endpoint=- base_url=- provider=- )"
       R"(tools=[a||{}][b|d|null][c||{"type":"object"}])"},
      {"ToolsNotArray", R"({"tools":{"name":"a"}})", std::string(kDefaults)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json given = parsed(c.options);
    auto options = parse_options(&given);
    // The error text is streamed only on failure, so a refused row reports why.
    ASSERT_TRUE(options.has_value()) << options.error().text();
    EXPECT_EQ(described(*options), c.expected);
  }
  // A null pointer stands for a request without an options member and yields the defaults, unlike
  // a present JSON null, which the next test refuses.
  auto absent = parse_options(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(described(*absent), kDefaults);
}

// Only the kind of value decides: a JSON null, a string, an empty array and a number each get the
// same malformed-message error, with no details and not retryable.
TEST(ParseOptionsTest, AnythingButAnObjectIsRefused) {
  for (const std::string_view text : {"null", "\"fast\"", "[]", "3"}) {
    SCOPED_TRACE(text);
    const Json given = parsed(text);
    auto options = parse_options(&given);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().code, FrameworkErrorCode::ProtoMalformedMessage);
    EXPECT_EQ(options.error().message, "llm.complete 'options' must be an object");
    EXPECT_FALSE(options.error().details.has_value());
    EXPECT_FALSE(options.error().retryable);
  }
}

// A missing context member gives an empty Context, while a present JSON null fails in the struct
// decoder with its own text.
TEST(ReadRequestContextTest, AbsentIsEmptyAndNullIsRefused) {
  auto absent = read_request_context(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, agent_proto::Context{});
  // A default-constructed Json is the JSON null, as the expected "invalid type: null" message
  // confirms.
  const Json null_context;
  auto refused = read_request_context(&null_context);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "invalid type: null, expected struct Context");
}

// Decodes a Context from JSON text for the tables; a failed decode is recorded as a test failure
// and an empty Context is returned, so the row still reaches its comparison.
agent_proto::Context context_of(std::string_view text) {
  auto context = agent_proto::encoding::from_json<agent_proto::Context>(parsed(text));
  EXPECT_TRUE(context.has_value()) << context.error().text();
  return context.value_or(agent_proto::Context{});
}

// Gathered system parts are joined with blank lines after any own prompt, and an empty own prompt
// counts as none. Gathered messages go before the context's own: plain text becomes a user text
// message, a full role and content object is kept, a number and a role-only object are dropped,
// and ["system",[]] becomes a system message with empty content. The third member of the gathered
// context changes nothing.
TEST(ApplyGatheredTest, SystemTextsLastMessagesFirst) {
  struct Case {
    std::string_view name;
    std::string context;
    interceptors::GatheredContext gathered;
    std::string expected;
  };
  // The context's own message; each row that has it expects it to stay last.
  const std::string own = R"({"role":"user","content":[{"type":"text","text":"own"}]})";
  const std::vector<Case> cases = {
      {"NothingGathered", R"({"system":"S","messages":[)" + own + "]}", {}, R"({"system":"S","messages":[)" + own + "]}"},
      {"PartsWithoutPrompt", R"({"messages":[]})", {{"G1", "G2"}, {}, {}}, R"({"system":"G1\n\nG2","messages":[]})"},
      {"PartsAfterEmptyPrompt", R"({"system":"","messages":[]})", {{"G1"}, {}, {}},
       R"({"system":"G1","messages":[]})"},
      {"PartsAfterPrompt", R"({"system":"S","messages":[]})", {{"G1", "G2"}, {}, {}},
       R"({"system":"S\n\nG1\n\nG2","messages":[]})"},
      {"MessagesBeforeOwnTextsAsUser", R"({"messages":[)" + own + "]}",
       {{},
        {Json("plain"), parsed(R"({"role":"assistant","content":[{"type":"text","text":"said"}]})"), Json(5),
         parsed(R"({"role":"user"})"), parsed(R"(["system",[]])")},
        {}},
       R"({"system":null,"messages":[{"role":"user","content":[{"type":"text","text":"plain"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"said"}]},{"role":"system","content":[]},)" +
           own + "]}"},
      {"SkillsIgnored", R"({"messages":[]})", {{}, {}, {"alpha"}}, R"({"system":null,"messages":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are decoded through context_of, so the comparison is between Context values
    // rather than texts; to_text prints the merged value when they differ.
    const agent_proto::Context merged = apply_gathered(context_of(c.context), c.gathered);
    EXPECT_EQ(merged, context_of(c.expected)) << agent_proto::encoding::to_text(merged);
  }
}

}  // namespace
}  // namespace agent_runtime::llm
