// A whole planning call on loopback: the provider registry built from the configuration routes
// the orchestrator's model to an OpenAI-compatible provider pointed at the stand-in model server,
// and the orchestrator plans through the runtime's completion pipeline.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/registry/provider_registry.hpp"
#include "agent_runtime/orchestrator/orchestrator_settings.hpp"
#include "agent_runtime/orchestrator/plan.hpp"
#include "agent_runtime/orchestrator/registry_snapshot.hpp"
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"
#include "agent_runtime/orchestrator/system_prompt.hpp"
#include "agent_runtime/providers/build_provider_registry.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/orchestrated_run.hpp"
#include "registry/declarations.hpp"
#include "support/config_reading.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"
#include "support/server_for_tests.hpp"
#include "support/temp_dir.hpp"

namespace agent_runtime::orchestrator {
namespace {

using agent_proto::FrameworkError;
using agent_proto::Json;
using agent_providers::registry::ProviderRegistry;
using agent_providers::test_support::json_from;
using agent_providers::test_support::ModelServer;
using agent_providers::test_support::run_async;
using agent_providers::test_support::ScriptedAnswer;

using PlanResult = std::expected<Json, FrameworkError>;

// Plans `input` with the one registered orchestrator.
boost::asio::awaitable<PlanResult> plan(std::shared_ptr<const server::RuntimeServer> server, Json input) {
  // With no name given, the registry chooses the orchestrator itself; the fixture registers only
  // "planner". A lookup error is passed on unchanged.
  auto chosen = server->registry().resolve_orchestrator(std::nullopt);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  // A lookup can succeed and still find no orchestrator; that case becomes an error with a default
  // code, so the result type stays the same.
  if (chosen->is_none()) co_return std::unexpected(FrameworkError({}, "no orchestrator is registered"));
  // dispatch_orchestrator makes the whole planning call, and its result is returned as it is.
  co_return co_await workflow::dispatch_orchestrator(std::move(server), *chosen->orchestrator(), std::move(input),
                                                     agent_log::SpanContext());
}

class PlanningTest : public ::testing::Test {
 protected:
  // model_server_ uses io_'s executor, so it answers only while io_ runs inside run_async. io_
  // must be declared before model_server_ so that it is built first.
  PlanningTest() : model_server_(io_.get_executor()) {
    prompt_file_ = (dir_.path() / "planner.txt").string();
    agent_sessions::test_support::write_file(prompt_file_, "Prefer the digest team for pages.");
    // The model and the prompt file come from the environment; the entry they fill is named in
    // lower case and found by the declaration's exact name.
    config_ = test_support::read_config(
        "[providers.local]\nkind = \"openai_compat\"\napi_key = \"local-key\"\n"
        "base_url = \"" +
        model_server_.base_url() +
        "\"\n"
        "[models.planner-model]\nprovider = \"local\"\n");
    // The environment names the model planner-model, which config_ routes to provider "local" and
    // so to the model server. The max tokens of 512 shows up as max_completion_tokens in the
    // request.
    config_.apply_env_overrides({{"QUELMO_ORCHESTRATOR_PLANNER_MODEL", "planner-model"},
                                 {"QUELMO_ORCHESTRATOR_PLANNER_SYSTEM_PROMPT_PATH", prompt_file_},
                                 {"QUELMO_ORCHESTRATOR_PLANNER_MAX_TOKENS", "512"}});
    // All changes to config_ are made before build_over, and the provider registry is built from
    // this same config_.
    config_.sandbox.backend = "unrestricted";
    server_ = std::make_shared<const server::RuntimeServer>(builder_.build_over(
        config_, std::make_shared<const ProviderRegistry>(providers::build_provider_registry(config_)),
        std::make_shared<agent_skills::registry::SkillRegistry>(8)));
    // A copy of the server's registry shares its catalogue.
    registry_ = server_->registry();

    using namespace registry::test_declarations;
    agent_proto::Capabilities capabilities;
    capabilities.workers = {worker("fetch"), worker("summarise")};
    capabilities.teams = {team("digest", {"fetch", "summarise"})};
    auto planner = registry::test_declarations::orchestrator("planner");
    // Both lose to the operator's entry: this model is not configured, and this file is never read.
    planner.model = "declared-model";
    planner.system_prompt_path = "/etc/passwd";
    capabilities.orchestrator = planner;
    // The EXPECT only records a failure, so the fixture goes on. These registrations are what
    // resolve_orchestrator and the capabilities snapshot in the prompt later find.
    EXPECT_TRUE(register_extension(registry_, "h-1", "pages", capabilities).has_value());
  }

  PlanResult run(Json input) {
    // Runs the plan coroutine on io_ until it finishes; a result run_async reports as unfinished
    // becomes an error, so tests always get a PlanResult.
    auto result = run_async(io_, plan(server_, std::move(input)));
    if (!result) return std::unexpected(FrameworkError({}, "planning did not finish"));
    return std::move(*result);
  }

  boost::asio::io_context io_;
  ModelServer model_server_;
  agent_sessions::test_support::TempDir dir_;
  std::string prompt_file_;
  config::RuntimeConfig config_;
  test_support::ServerBuilder builder_;
  std::shared_ptr<const server::RuntimeServer> server_;
  registry::Registry registry_;
};

TEST_F(PlanningTest, ScriptedSubmitDagCallGivesTheValidatedPlan) {
  // One scripted completion whose tool call carries its arguments as a JSON string; the provider
  // must decode that string into the tool_use input that becomes the plan.
  model_server_.enqueue(ScriptedAnswer::whole(200, "application/json", R"({
    "model": "planner-model",
    "choices": [{
      "message": {"content": null, "tool_calls": [{
        "id": "call_1", "type": "function",
        "function": {
          "name": "submit_dag",
          "arguments": "{\"target\":\"digest\",\"input\":{\"url\":\"https://example.org\"}}"
        }
      }]},
      "finish_reason": "tool_calls"
    }],
    "usage": {"prompt_tokens": 10, "completion_tokens": 5}
  })"));
  const PlanResult plan = run(Json{{"url", "https://example.org"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  // The plan is the decoded arguments, and its summary keeps only the target.
  EXPECT_EQ(agent_proto::json::dump(*plan), R"({"input":{"url":"https://example.org"},"target":"digest"})");
  EXPECT_EQ(agent_proto::json::dump(dag_summary(*plan)), R"({"target":"digest"})");

  ASSERT_EQ(model_server_.requests().size(), 1U);
  const auto& request = model_server_.requests().front();
  EXPECT_EQ(request.target, "/v1/chat/completions");
  // The bearer token is the api_key configured for provider "local", and not any key from the
  // declaration.
  EXPECT_EQ(request.header("Authorization"), "Bearer local-key");
  const Json body = json_from(request.body);
  EXPECT_EQ(body.at("model"), "planner-model");
  // The configured model and the env max tokens are used instead of the declared model.
  EXPECT_EQ(body.at("max_completion_tokens"), 512);
  const Json& messages = body.at("messages");
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].at("role"), "system");
  // The system message is the preamble, a blank line, the env-named prompt file's text, a blank
  // line, the capabilities header, then the indented snapshot of the same registry.
  EXPECT_EQ(messages[0].at("content"), std::string(kOrchestratorPreamble) +
                                           "\n\nPrefer the digest team for pages.\n\nAvailable capabilities:\n" +
                                           agent_proto::json::dump_indented(format_registry_snapshot(registry_)));
  EXPECT_EQ(messages[1].at("role"), "user");
  // An object input goes to the model as indented JSON text.
  EXPECT_EQ(messages[1].at("content"), "{\n  \"url\": \"https://example.org\"\n}");
  const Json& tools = body.at("tools");
  ASSERT_EQ(tools.size(), 1U);
  EXPECT_EQ(tools[0].at("function").at("name"), "submit_dag");
  EXPECT_EQ(tools[0].at("function").at("description"), kSubmitDagDescription);
  // Exactly one tool is offered, with the same name, description and parameters as the submit_dag
  // tool spec.
  EXPECT_TRUE(agent_proto::json::exact_equal(tools[0].at("function").at("parameters"), submit_dag_parameters()));
}

TEST_F(PlanningTest, AnswerWithoutTheCallIsAPlanError) {
  model_server_.enqueue(
      ScriptedAnswer::whole(200, "application/json",
                            R"({"choices":[{"message":{"content":"Run the digest team."},"finish_reason":"stop"}]})"));
  const PlanResult plan = run(Json("summarise https://example.org"));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().code, agent_proto::FrameworkErrorCode::OrchestratorPlanError);
  EXPECT_EQ(plan.error().message, "Orchestrator 'planner' plan failed: no submit_dag tool call in response");
  EXPECT_EQ(agent_proto::json::dump(*plan.error().details),
            R"({"orchestrator":"planner","reason":"no submit_dag tool call in response"})");
  ASSERT_EQ(model_server_.requests().size(), 1U);
  // A text input goes to the model as it is.
  EXPECT_EQ(json_from(model_server_.requests().front().body).at("messages")[1].at("content"),
            "summarise https://example.org");
}

}  // namespace
}  // namespace agent_runtime::orchestrator
