// The "llm.complete" row of the method table over the runtime's socket: malformed parameters get
// their texts, with no provider called and nothing charged.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/model_runtime.hpp"
#include "support/sources.hpp"

namespace agent_runtime::server::methods {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::test_support::parsed;

// The runtime is started with a config holding only a model "orphan" whose provider is "nowhere",
// while the requests name "model-a"; every case expects a parameter error, so none of them should
// get as far as looking up a model.
TEST(LlmMethodsTest, MalformedCompletionRequests) {
  test_support::ModelRuntime runtime;
  runtime.start(runtime.config("[models.orphan]\nprovider = \"nowhere\"\n"));
  struct Case {
    std::string_view name;
    std::string params;
    std::string message;
  };
  // The first three cases share one text: a params value that is not an object, or a 'model' that
  // is not text, is reported just like an absent 'model'.
  const std::vector<Case> cases = {
      {"NoModel", R"({})", "Missing 'model' parameter on llm.complete"},
      {"ParamsNotObject", R"([1])", "Missing 'model' parameter on llm.complete"},
      {"ModelNumber", R"({"model":1})", "Missing 'model' parameter on llm.complete"},
      {"ContextNull", R"({"model":"model-a","context":null})",
       "Invalid 'context' payload on llm.complete: invalid type: null, expected struct Context"},
      {"ContextText", R"({"model":"model-a","context":"hi"})",
       "Invalid 'context' payload on llm.complete: invalid type: string \"hi\", expected struct Context"},
      {"ContextWrongRole", R"({"model":"model-a","context":{"messages":[{"role":"tool","content":[]}]}})",
       "Invalid 'context' payload on llm.complete: unknown variant `tool`, expected one of `system`, `user`, "
       "`assistant`"},
      // The context is read before the options.
      {"ContextBeforeOptions", R"({"model":"model-a","context":7,"options":"x"})",
       "Invalid 'context' payload on llm.complete: invalid type: integer `7`, expected struct Context"},
      {"OptionsText", R"({"model":"model-a","options":"fast"})", "llm.complete 'options' must be an object"},
      {"OptionsNull", R"({"model":"model-a","options":null})", "llm.complete 'options' must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agent_proto::ResponseMsg response = runtime.call("llm.complete", parsed(c.params));
    // ASSERT rather than EXPECT, because the lines after it dereference `error`.
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->code, FrameworkErrorCode::ProtoMalformedMessage);
    EXPECT_EQ(response.error->message, c.message);
    EXPECT_FALSE(response.error->details.has_value());
    EXPECT_FALSE(response.error->retryable);
  }
  // No case may have reached a provider, not even the ones that name a model.
  EXPECT_TRUE(runtime.requests().empty());
  // Cumulative usage is read through the runtime's own executor and must equal a default
  // UsageStats, so nothing was charged.
  const auto spent = runtime.runtime().run(runtime.server().budget().cumulative_usage());
  ASSERT_TRUE(spent.has_value());
  EXPECT_EQ(*spent, agent_proto::UsageStats{});
  // Searching for the counter name followed by "{" finds any labelled sample, so any completion
  // counted would fail here.
  EXPECT_EQ(runtime.server().metrics().render().find("quelmo_llm_completions_total{"), std::string::npos);
}

}  // namespace
}  // namespace agent_runtime::server::methods
