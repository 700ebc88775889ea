// A whole planning call on loopback: the provider registry built from the configuration routes
// the orchestrator's model to an OpenAI-compatible provider pointed at the stand-in model server,
// and the planning pieces run in the order the run submission runs them.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/registry/provider_registry.hpp"
#include "agent_runtime/orchestrator/orchestrator_settings.hpp"
#include "agent_runtime/orchestrator/plan.hpp"
#include "agent_runtime/orchestrator/registry_snapshot.hpp"
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"
#include "agent_runtime/orchestrator/system_prompt.hpp"
#include "agent_runtime/providers/build_provider_registry.hpp"
#include "registry/declarations.hpp"
#include "support/config_reading.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"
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

struct Planning {
  const config::RuntimeConfig& config;
  const registry::Registry& registry;
  const ProviderRegistry& providers;
  agent_async::BlockingPool& pool;
};

// The user message of a planning call: a text input as it is, any other input as indented JSON.
std::string user_text(const Json& input) {
  return input.is_string() ? input.get<std::string>() : agent_proto::json::dump_indented(input);
}

// Plans `input` with the one registered orchestrator, step by step.
boost::asio::awaitable<PlanResult> plan(Planning planning, Json input) {
  auto chosen = planning.registry.resolve_orchestrator(std::nullopt);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  if (chosen->is_none()) co_return std::unexpected(FrameworkError({}, "no orchestrator is registered"));
  const agent_proto::OrchestratorDeclaration declaration = *chosen->orchestrator();
  const auto entry = planning.config.orchestrators.find(declaration.name);
  auto settings = resolve_orchestrator_settings(
      declaration, entry == planning.config.orchestrators.end() ? nullptr : &entry->second);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  auto prompt = co_await read_system_prompt(settings->system_prompt, declaration.name, planning.pool);
  if (!prompt) co_return std::unexpected(std::move(prompt).error());
  const Json snapshot = format_registry_snapshot(planning.registry);

  agent_proto::Context context;
  context.system = assemble_system_prompt(kOrchestratorPreamble, *prompt, snapshot);
  context.messages.push_back(
      agent_proto::ContextMessage{agent_proto::Role::user, {agent_proto::ContentBlock::Text{user_text(input)}}});
  agent_providers::CompletionOptions options;
  options.tools.push_back(submit_dag_tool_spec());
  options.temperature = settings->temperature;
  options.max_tokens = settings->max_tokens;
  options.thinking_enabled = settings->thinking_enabled;
  options.stop_sequences = settings->stop_sequences;
  options.endpoint_name = settings->endpoint_name;
  options.api_key = settings->api_key;
  options.base_url = settings->base_url;
  options.provider = settings->provider;
  auto response = co_await planning.providers.complete(settings->model, std::move(context), std::move(options));
  if (!response) co_return std::unexpected(std::move(response).error());
  co_return parse_plan_tool_call(response->content, declaration.name);
}

class PlanningTest : public ::testing::Test {
 protected:
  PlanningTest() : server_(io_.get_executor()), pool_(1) {
    prompt_file_ = (dir_.path() / "planner.txt").string();
    agent_sessions::test_support::write_file(prompt_file_, "Prefer the digest team for pages.");
    // The model and the prompt file come from the environment; the entry they fill is named in
    // lower case and found by the declaration's exact name.
    config_ = test_support::read_config(
        "[providers.local]\nkind = \"openai_compat\"\napi_key = \"local-key\"\n"
        "base_url = \"" +
        server_.base_url() +
        "\"\n"
        "[models.planner-model]\nprovider = \"local\"\n");
    config_.apply_env_overrides({{"QUELMO_ORCHESTRATOR_PLANNER_MODEL", "planner-model"},
                                 {"QUELMO_ORCHESTRATOR_PLANNER_SYSTEM_PROMPT_PATH", prompt_file_},
                                 {"QUELMO_ORCHESTRATOR_PLANNER_MAX_TOKENS", "512"}});
    providers_ = providers::build_provider_registry(config_);

    using namespace registry::test_declarations;
    agent_proto::Capabilities capabilities;
    capabilities.workers = {worker("fetch"), worker("summarise")};
    capabilities.teams = {team("digest", {"fetch", "summarise"})};
    auto planner = registry::test_declarations::orchestrator("planner");
    // Both lose to the operator's entry: this model is not configured, and this file is never read.
    planner.model = "declared-model";
    planner.system_prompt_path = "/etc/passwd";
    capabilities.orchestrator = planner;
    EXPECT_TRUE(register_extension(registry_, "h-1", "pages", capabilities).has_value());
  }

  PlanResult run(Json input) {
    auto result = run_async(io_, plan(Planning{config_, registry_, providers_, pool_}, std::move(input)));
    if (!result) return std::unexpected(FrameworkError({}, "planning did not finish"));
    return std::move(*result);
  }

  boost::asio::io_context io_;
  ModelServer server_;
  agent_async::BlockingPool pool_;
  agent_sessions::test_support::TempDir dir_;
  std::string prompt_file_;
  config::RuntimeConfig config_;
  ProviderRegistry providers_ = ProviderRegistry::with_default_models();
  registry::Registry registry_;
};

TEST_F(PlanningTest, ScriptedSubmitDagCallGivesTheValidatedPlan) {
  server_.enqueue(ScriptedAnswer::whole(200, "application/json", R"({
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
  EXPECT_EQ(agent_proto::json::dump(*plan), R"({"input":{"url":"https://example.org"},"target":"digest"})");
  EXPECT_EQ(agent_proto::json::dump(dag_summary(*plan)), R"({"target":"digest"})");

  ASSERT_EQ(server_.requests().size(), 1U);
  const auto& request = server_.requests().front();
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer local-key");
  const Json body = json_from(request.body);
  EXPECT_EQ(body.at("model"), "planner-model");
  EXPECT_EQ(body.at("max_completion_tokens"), 512);
  const Json& messages = body.at("messages");
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(messages[0].at("content"), std::string(kOrchestratorPreamble) +
                                           "\n\nPrefer the digest team for pages.\n\nAvailable capabilities:\n" +
                                           agent_proto::json::dump_indented(format_registry_snapshot(registry_)));
  EXPECT_EQ(messages[1].at("role"), "user");
  EXPECT_EQ(messages[1].at("content"), "{\n  \"url\": \"https://example.org\"\n}");
  const Json& tools = body.at("tools");
  ASSERT_EQ(tools.size(), 1U);
  EXPECT_EQ(tools[0].at("function").at("name"), "submit_dag");
  EXPECT_EQ(tools[0].at("function").at("description"), kSubmitDagDescription);
  EXPECT_TRUE(agent_proto::json::exact_equal(tools[0].at("function").at("parameters"), submit_dag_parameters()));
}

TEST_F(PlanningTest, AnswerWithoutTheCallIsAPlanError) {
  server_.enqueue(
      ScriptedAnswer::whole(200, "application/json",
                            R"({"choices":[{"message":{"content":"Run the digest team."},"finish_reason":"stop"}]})"));
  const PlanResult plan = run(Json("summarise https://example.org"));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().code, agent_proto::FrameworkErrorCode::OrchestratorPlanError);
  EXPECT_EQ(plan.error().message, "Orchestrator 'planner' plan failed: no submit_dag tool call in response");
  EXPECT_EQ(agent_proto::json::dump(*plan.error().details),
            R"({"orchestrator":"planner","reason":"no submit_dag tool call in response"})");
  ASSERT_EQ(server_.requests().size(), 1U);
  // A text input goes to the model as it is.
  EXPECT_EQ(json_from(server_.requests().front().body).at("messages")[1].at("content"),
            "summarise https://example.org");
}

}  // namespace
}  // namespace agent_runtime::orchestrator
