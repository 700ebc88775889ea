// "workflow.run" planned by an orchestrator over the runtime's socket: a stand-in extension
// registers workers, a team and an orchestrator whose model is served by the stand-in model
// server behind an "openai_compat" provider, which answers with a scripted "submit_dag" call.
// What the model was sent, how the plan runs, and every way a plan fails.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"
#include "agent_runtime/orchestrator/system_prompt.hpp"
#include "support/model_runtime.hpp"
#include "support/records.hpp"
#include "support/sources.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using agent_proto::test_support::parsed;
using agent_providers::test_support::json_from;
using agent_providers::test_support::ScriptedAnswer;
using test_support::by_worker;
using test_support::called;
using test_support::ModelRuntime;
using test_support::plan_answer;
using test_support::returns;
using test_support::ScriptedStandIn;

// An orchestrator declaration with its own model and prompt.
Json orchestrator_json(std::string_view name) {
  // Only the name varies between orchestrators; the model and system prompt show up in the
  // planning request checked in the first test.
  Json orchestrator = Json::object();
  orchestrator["name"] = std::string(name);
  orchestrator["description"] = "plans page digests";
  orchestrator["model"] = "model-a";
  orchestrator["system_prompt"] = "Prefer the digest team for pages.";
  return orchestrator;
}

// The workers fetch and summarise, the team digest over them, and the orchestrator planner.
Json planner_capabilities() {
  // The registry every test starts from: workers fetch and summarise, team digest over both, and
  // the orchestrator named planner.
  Json capabilities = test_support::capabilities_json(
      Json::array({test_support::worker_json("fetch"), test_support::worker_json("summarise")}),
      Json::array({test_support::team_json("digest", Json::array({"fetch", "summarise"}))}));
  capabilities["orchestrator"] = orchestrator_json("planner");
  return capabilities;
}

// What the planning model is shown of that registry, written out.
constexpr std::string_view kSnapshot = R"({
  "teams": [
    {
      "description": "test team",
      "input_schema": {},
      "name": "digest",
      "output_schema": {}
    }
  ],
  "workers": [
    {
      "description": "test worker",
      "input_schema": {},
      "name": "fetch",
      "output_schema": {}
    },
    {
      "description": "test worker",
      "input_schema": {},
      "name": "summarise",
      "output_schema": {}
    }
  ]
})";

// Renders a response for assertion messages; a missing result is dumped as a null Json.
std::string text_of(const ResponseMsg& response) {
  if (response.error) return "error " + response.error->text();
  return agent_proto::json::dump(response.result.value_or(Json()));
}

class OrchestratedRunTest : public ::testing::Test {
 protected:
  // The runtime is started before the test body runs, so extensions created in a test connect to a
  // running socket.
  OrchestratedRunTest() { runtime_.start(runtime_.config()); }

  // Sends a workflow.run request whose params are parsed from the given JSON text.
  ResponseMsg run(std::string_view params) { return runtime_.call("workflow.run", parsed(params)); }

  ModelRuntime runtime_;
};

// With one orchestrator registered and none named, the request's workers are not run: the plan's
// are, with the plan's input. The model is sent the assembled prompt, the input as text and the
// one tool.
TEST_F(OrchestratedRunTest, TheOnlyOrchestratorPlansTheRun) {
  ScriptedStandIn extension(runtime_.socket_path(), "ext", planner_capabilities(),
                            by_worker({{"fetch", returns(parsed(R"({"page":"P"})"))}}));
  struct Case {
    std::string_view name;
    std::string input;  // the request's "input" member, none when empty
    std::string user_text;
  };
  // How the request's input reaches the user message: a string bare without quotes, an object
  // pretty-printed with sorted keys and two-space indent, null as "null", and an absent input as
  // "{}".
  const std::vector<Case> cases = {
      {"TextBare", R"("summarise https://example.org")", "summarise https://example.org"},
      {"ObjectIndented", R"({"url":"https://example.org","depth":2})",
       "{\n  \"depth\": 2,\n  \"url\": \"https://example.org\"\n}"},
      {"NullAsNull", "null", "null"},
      {"AbsentIsEmptyObject", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests accumulate on the extension across cases, so only those after this count belong to
    // the current case.
    const std::size_t before = extension.requests().size();
    // Each planning call consumes one scripted model answer, so one is queued per case; the plan
    // names both workers and its own input.
    runtime_.enqueue(plan_answer(parsed(R"({"workers":["fetch","summarise"],"input":{"url":"u"}})")));
    // The request names a worker that is not registered; success therefore shows the request's
    // worker list is set aside for the plan's.
    const std::string params = c.input.empty() ? R"({"workers":["unregistered"]})"
                                               : R"({"workers":["unregistered"],"input":)" + c.input + "}";
    const ResponseMsg response = run(params);
    ASSERT_TRUE(response.result.has_value()) << text_of(response);
    EXPECT_EQ(response.result->value("status", ""), "completed") << text_of(response);
    const auto requests = extension.requests();
    // Exactly two calls per run: one to fetch and one to summarise, as the plan lists.
    ASSERT_EQ(requests.size(), before + 2);
    for (std::size_t i = before; i < requests.size(); ++i) {
      // Every worker gets the plan's input, not the request's, and no bindings are in this plan to
      // add anything.
      EXPECT_EQ(requests[i].params.at("input"), parsed(R"({"url":"u"})"));
    }

    // The newest request the model server received is the planning call of this case.
    const Json body = json_from(runtime_.requests().back().body);
    EXPECT_EQ(body.at("model"), "model-a");
    const Json& messages = body.at("messages");
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].at("role"), "system");
    // The system message joins the preamble, the orchestrator's own prompt and the capability
    // snapshot with blank lines between them.
    EXPECT_EQ(messages[0].at("content").get<std::string>(),
              std::string(orchestrator::kOrchestratorPreamble) +
                  "\n\nPrefer the digest team for pages.\n\nAvailable capabilities:\n" + std::string(kSnapshot));
    EXPECT_EQ(messages[1].at("role"), "user");
    EXPECT_EQ(messages[1].at("content").get<std::string>(), c.user_text);
    const Json& tools = body.at("tools");
    ASSERT_EQ(tools.size(), 1U);
    EXPECT_EQ(tools[0].at("function").at("name"), "submit_dag");
    EXPECT_EQ(tools[0].at("function").at("description"), orchestrator::kSubmitDagDescription);
    // Compared as dumped text, so the written form must match, not only the values.
    EXPECT_EQ(agent_proto::json::dump(tools[0].at("function").at("parameters")),
              agent_proto::json::dump(orchestrator::submit_dag_parameters()));
  }
  // The plan's two workers ran for each request; the request's own worker never did.
  std::vector<std::string> names = called(extension);
  std::sort(names.begin(), names.end());
  // Four cases times two plan workers: fetch four times and summarise four times, and
  // "unregistered" never.
  EXPECT_EQ(names, (std::vector<std::string>{"fetch", "fetch", "fetch", "fetch", "summarise", "summarise",
                                             "summarise", "summarise"}));
}

TEST_F(OrchestratedRunTest, TwoOrchestratorsAreAmbiguous) {
  ScriptedStandIn first(runtime_.socket_path(), "ext", planner_capabilities(), by_worker({}));
  Json other = Json::object();
  other["orchestrator"] = orchestrator_json("alpha");
  // The second extension contributes only an orchestrator, named alpha.
  ScriptedStandIn second(runtime_.socket_path(), "ext-2", other, by_worker({}));
  const ResponseMsg response = run(R"({"workers":["fetch"]})");
  ASSERT_TRUE(response.error.has_value()) << text_of(response);
  EXPECT_EQ(response.error->code, FrameworkErrorCode::OrchestratorAmbiguous);
  EXPECT_EQ(response.error->message,
            "2 orchestrators are registered; the submission must name one via the 'orchestrator' param");
  // The choices list alpha before planner, although planner was registered first.
  EXPECT_EQ(agent_proto::json::dump(response.error->details.value_or(Json())), R"({"choices":["alpha","planner"]})");
  // The ambiguity is found before planning: no model request was made and no worker was called.
  EXPECT_TRUE(runtime_.requests().empty());
  EXPECT_TRUE(first.requests().empty());

  // Naming one plans with it.
  runtime_.enqueue(plan_answer(parsed(R"({"target":"fetch"})")));
  const ResponseMsg named = run(R"({"workers":["fetch"],"orchestrator":"planner"})");
  EXPECT_EQ(named.result.value_or(Json()).value("status", ""), "completed") << text_of(named);
  EXPECT_EQ(called(first), std::vector<std::string>{"fetch"});
}

// The plan's options serve when the request sets none; a request that sets any option runs with
// its own options only, the plan's dropped rather than merged. A bound node gets the run's input
// with its bindings over it.
TEST_F(OrchestratedRunTest, PlanOptionsOnlyWithoutRequestOptions) {
  ScriptedStandIn extension(runtime_.socket_path(), "ext", planner_capabilities(),
                            by_worker({{"fetch", returns(parsed(R"({"page":"P"})"))}}));
  // The plan's options bind summarise's "from_plan" member to the "page" output of fetch.
  const Json plan = parsed(R"({"workers":["fetch","summarise"],"input":{"url":"u"},)"
                           R"("options":{"binding_overrides":{"summarise":{"from_plan":"fetch.page"}}}})");
  struct Case {
    std::string_view name;
    std::string options;
    Json summarise_input;
  };
  // Empty options count as none, so the plan's binding applies; any other option, even one
  // unrelated to bindings, drops the plan's options entirely and leaves summarise with only the
  // run input.
  const std::vector<Case> cases = {
      {"NoRequestOptions", "", parsed(R"({"from_plan":"P","url":"u"})")},
      {"EmptyRequestOptions", R"(,"options":{})", parsed(R"({"from_plan":"P","url":"u"})")},
      {"RequestBindingOverride", R"(,"options":{"binding_overrides":{"summarise":{"from_request":"fetch.page"}}})",
       parsed(R"({"from_request":"P","url":"u"})")},
      {"AnyRequestOptionDropsThePlans", R"(,"options":{"max_parallel":1})", parsed(R"({"url":"u"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.enqueue(plan_answer(plan));
    // The options text, with its leading comma, is spliced in before the closing brace of the
    // params object.
    const ResponseMsg response = run(R"({"workers":["fetch"])" + c.options + "}");
    ASSERT_TRUE(response.result.has_value()) << text_of(response);
    const auto requests = extension.requests();
    // Searching from the end finds the summarise call of this case, since earlier cases' calls are
    // still in the list.
    const auto summarise = std::find_if(requests.rbegin(), requests.rend(), [](const agent_proto::RequestMsg& r) {
      return r.params.value("worker_name", "") == "summarise";
    });
    ASSERT_NE(summarise, requests.rend());
    EXPECT_EQ(summarise->params.at("input"), c.summarise_input);
  }
}

// Every way planning fails, with its reason and the inner error as "cause"; none runs anything.
TEST_F(OrchestratedRunTest, PlanErrorsCarryTheirReasonAndCause) {
  ScriptedStandIn extension(runtime_.socket_path(), "ext", planner_capabilities(), by_worker({}));
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    std::string reason;
    std::optional<FrameworkErrorCode> cause;  // none: no "cause" detail
    std::string message_end;                  // how the message ends
  };
  // An empty message ending matches any message; for those cases the full message is checked
  // against the decoded cause further down.
  const std::vector<Case> cases = {
      {"UnregisteredWorker", plan_answer(parsed(R"({"workers":["ghost"]})")), "planned DAG validation failed",
       FrameworkErrorCode::WorkerNotFound, ": Worker 'ghost' is not registered"},
      {"WorkersAndTarget", plan_answer(parsed(R"({"workers":["fetch"],"target":"digest"})")),
       "submit_dag input failed validation", FrameworkErrorCode::ProtoMalformedMessage,
       ": submit_dag accepts either 'workers' OR 'target', not both. Pick the ad-hoc legacy path (workers) or the "
       "permissive closure-based path (target)."},
      {"NeitherWorkersNorTarget", plan_answer(parsed(R"({"input":{"url":"u"}})")), "submit_dag input failed validation",
       FrameworkErrorCode::ProtoMalformedMessage,
       ": submit_dag requires either a 'workers' array of registered worker names or a 'target' name that the runtime "
       "resolves as a worker or team."},
      {"UnreadableOptions", plan_answer(parsed(R"({"workers":["fetch"],"options":{"binding_overrides":{"fetch":"x"}}})")),
       "submit_dag options invalid", FrameworkErrorCode::ProtoMalformedMessage, ""},
      {"FailingModelCall", ScriptedAnswer::whole(500, "application/json", R"({"error":{"message":"overloaded"}})"),
       "LLM call failed", FrameworkErrorCode::ProviderError, ""},
      {"NoToolCall", test_support::completion_answer("Run the digest team."), "no submit_dag tool call in response",
       std::nullopt, "no submit_dag tool call in response"},
      {"SchemaRefusesThePlan", plan_answer(parsed(R"({"workers":[]})")), "submit_dag input failed schema validation",
       std::nullopt, "submit_dag input failed schema validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.enqueue(c.answer);
    // Every case uses the same dag_id; the checks after the loop show that none of the failures
    // left a run live or active.
    const ResponseMsg response = run(R"({"workers":["fetch"],"dag_id":"planned"})");
    ASSERT_TRUE(response.error.has_value()) << text_of(response);
    const agent_proto::FrameworkError& error = *response.error;
    EXPECT_EQ(error.code, FrameworkErrorCode::OrchestratorPlanError);
    EXPECT_FALSE(error.retryable);
    ASSERT_TRUE(error.details.has_value());
    EXPECT_EQ(error.details->at("orchestrator"), "planner");
    EXPECT_EQ(error.details->at("reason"), c.reason);
    EXPECT_TRUE(error.message.ends_with(c.message_end)) << error.message;
    // Without a cause, the message is just the orchestrator prefix followed by the reason.
    if (!c.cause) {
      EXPECT_FALSE(error.details->contains("cause"));
      EXPECT_EQ(error.message, "Orchestrator 'planner' plan failed: " + c.reason);
      continue;
    }
    // The cause is an encoded FrameworkError; decoding it checks both its form and its code.
    auto cause = agent_proto::encoding::from_json<agent_proto::FrameworkError>(error.details->at("cause"));
    ASSERT_TRUE(cause.has_value()) << agent_proto::json::dump(*error.details);
    EXPECT_EQ(cause->code, *c.cause);
    // With a cause, the message is the prefix, the reason, then the cause's own message after ":
    // ".
    EXPECT_EQ(error.message, "Orchestrator 'planner' plan failed: " + c.reason + ": " + cause->message);
  }
  // No failure in any case reached a worker.
  EXPECT_TRUE(extension.requests().empty());
  EXPECT_EQ(runtime_.server().live_dags()->size(), 0U);
  EXPECT_EQ(runtime_.server().active_dags(), 0U);
}

TEST_F(OrchestratedRunTest, TheFailedModelCallsCauseHoldsTheEmptyScope) {
  ScriptedStandIn extension(runtime_.socket_path(), "ext", planner_capabilities(), by_worker({}));
  runtime_.enqueue(ScriptedAnswer::whole(500, "application/json", R"({"error":{"message":"overloaded"}})"));
  const ResponseMsg response = run(R"({"workers":["fetch"]})");
  ASSERT_TRUE(response.error && response.error->details) << text_of(response);
  // The scope object holds both members, each null, and is written in this exact order.
  EXPECT_EQ(agent_proto::json::dump(response.error->details->at("cause").at("details").at("scope")),
            R"({"dag_id":null,"worker_name":null})");
}

}  // namespace
}  // namespace agent_runtime::workflow
