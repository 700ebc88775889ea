/*
 * Tests ApiType, whose hyphenated texts must round-trip exactly and whose other spellings are
 * refused. Also tests ModelDef writing: declaration order for text and sorted keys for a JSON
 * value, with base_url left out when unset and a non-finite price written as null.
 */
#include "agent_proto/types/model_def.hpp"

#include <limits>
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

[[maybe_unused]] static void PrintTo(ApiType api, std::ostream* os) { *os << encoding::text_of(api); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;

TEST(ApiTypeTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<ApiType>({
      {ApiType::anthropic_messages, "anthropic-messages"},
      {ApiType::openai_completions, "openai-completions"},
      {ApiType::openai_responses, "openai-responses"},
      {ApiType::google_generative_ai, "google-generative-ai"},
  });
}

// Swapping a hyphen for an underscore is refused. Only the text source appends a position, here
// column 20, the closing quote. A different case is also refused. A bare word with no quotes is
// not a JSON value, so it fails at column 1.
TEST(ApiTypeTest, RefusesOtherTexts) {
  constexpr std::string_view kExpected =
      "expected one of `anthropic-messages`, `openai-completions`, `openai-responses`, `google-generative-ai`";
  expect_refused<ApiType>({
      {"UnderscoreForHyphen", Source::text, R"("anthropic_messages")",
       "unknown variant `anthropic_messages`, " + std::string(kExpected) + " at line 1 column 20"},
      {"UnderscoreForHyphenInValue", Source::value, R"("anthropic_messages")",
       "unknown variant `anthropic_messages`, " + std::string(kExpected)},
      {"OtherCase", Source::value, R"("OpenAI-Responses")", "unknown variant `OpenAI-Responses`, " + std::string(kExpected)},
      {"BareWordInText", Source::text, "google", "expected value at line 1 column 1"},
  });
}

// Positional order is id, name, provider, api, context_window, max_tokens, both prices,
// supports_images, supports_thinking, supports_tools, then base_url, matching the text output
// order.
ModelDef model(std::optional<std::string> base_url) {
  return ModelDef{"m-1", "Model One", "acme", ApiType::openai_responses, 200000, 8192, 3.0, 15.0,
                  false, true, false, std::move(base_url)};
}

// The eleven fixed fields are always written. base_url comes last in text and sorts after api in
// the value form. Whole prices keep a decimal point, so 3.0 is written as 3.0, not 3.
TEST(ModelDefTest, WritesElevenFieldsAndBaseUrlWhenPresent) {
  struct Case {
    std::string_view name;
    ModelDef model;
    std::string_view text;   // straight to text: declaration order
    std::string_view value;  // as a JSON value: sorted keys
  };
  ModelDef infinite = model(std::nullopt);
  // JSON has no infinity, so both paths write this price as null while the other fields stay
  // unchanged.
  infinite.cost_per_1m_output = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"WithoutBaseUrl", model(std::nullopt),
       R"({"id":"m-1","name":"Model One","provider":"acme","api":"openai-responses","context_window":200000,)"
       R"("max_tokens":8192,"cost_per_1m_input":3.0,"cost_per_1m_output":15.0,"supports_images":false,)"
       R"("supports_thinking":true,"supports_tools":false})",
       R"({"api":"openai-responses","context_window":200000,"cost_per_1m_input":3.0,"cost_per_1m_output":15.0,)"
       R"("id":"m-1","max_tokens":8192,"name":"Model One","provider":"acme","supports_images":false,)"
       R"("supports_thinking":true,"supports_tools":false})"},
      {"WithBaseUrl", model("http://127.0.0.1:8080/v1"),
       R"({"id":"m-1","name":"Model One","provider":"acme","api":"openai-responses","context_window":200000,)"
       R"("max_tokens":8192,"cost_per_1m_input":3.0,"cost_per_1m_output":15.0,"supports_images":false,)"
       R"("supports_thinking":true,"supports_tools":false,"base_url":"http://127.0.0.1:8080/v1"})",
       R"({"api":"openai-responses","base_url":"http://127.0.0.1:8080/v1","context_window":200000,)"
       R"("cost_per_1m_input":3.0,"cost_per_1m_output":15.0,"id":"m-1","max_tokens":8192,"name":"Model One",)"
       R"("provider":"acme","supports_images":false,"supports_thinking":true,"supports_tools":false})"},
      {"PriceNotFiniteIsNull", infinite,
       R"({"id":"m-1","name":"Model One","provider":"acme","api":"openai-responses","context_window":200000,)"
       R"("max_tokens":8192,"cost_per_1m_input":3.0,"cost_per_1m_output":null,"supports_images":false,)"
       R"("supports_thinking":true,"supports_tools":false})",
       R"({"api":"openai-responses","context_window":200000,"cost_per_1m_input":3.0,"cost_per_1m_output":null,)"
       R"("id":"m-1","max_tokens":8192,"name":"Model One","provider":"acme","supports_images":false,)"
       R"("supports_thinking":true,"supports_tools":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding::to_text(c.model), c.text);
    EXPECT_EQ(json::dump(encoding::to_json(c.model)), c.value);
  }
}

}  // namespace
}  // namespace agent_proto
