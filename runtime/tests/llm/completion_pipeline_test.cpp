// "llm.complete" over the runtime's socket, read from what the stand-in model server received: an
// "openai_compat" provider built from the test configuration routes the calls there, and a
// scripted stand-in extension serves the workers, tools, interceptors and context providers.
// Budgets are the server's real tracker over its in-memory store.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/audit/audit_store.hpp"
#include "support/eventually.hpp"
#include "support/instant_provider.hpp"
#include "support/model_runtime.hpp"
#include "support/records.hpp"
#include "support/sources.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_runtime::llm {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using agent_proto::test_support::parsed;
using agent_providers::test_support::json_from;
using agent_providers::test_support::ModelServer;
using test_support::completion_answer;
using test_support::ModelRuntime;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;

// Renders a response for failure messages and exact comparisons: the error text when there is one,
// otherwise the result dumped as JSON, with null JSON when the result is absent.
std::string text_of(const ResponseMsg& response) {
  if (response.error) return "error " + response.error->text();
  return agent_proto::json::dump(response.result.value_or(Json()));
}

// Checks an error's code, its exact message and that it is not marked retryable; the ASSERT
// returns early when there is no error, so the later checks never read an empty optional.
void expect_error(const ResponseMsg& response, FrameworkErrorCode code, std::string_view message) {
  ASSERT_TRUE(response.error.has_value()) << text_of(response);
  EXPECT_EQ(response.error->code, code);
  EXPECT_EQ(response.error->message, message);
  EXPECT_FALSE(response.error->retryable);
}

// How the stand-in answers one interceptor hook or one context provider, given the request's
// parameters.
using Answer = std::function<ScriptedReply(const Json& params)>;

// Interceptors are answered by hook name, context providers by provider name; anything else
// answers {} (no change, nothing gathered).
test_support::ReplyScript by_name(std::map<std::string, Answer> answers) {
  // The map is moved into the closure, so the returned script owns it for as long as the extension
  // keeps calling it.
  return [answers = std::move(answers)](const agent_proto::RequestMsg& request) {
    // Interceptor calls carry the hook name under hook; any other request, such as a context
    // provider's, is looked up under name, and a missing member reads as the empty string.
    const std::string name = request.method == "interceptor.invoke" ? request.params.value("hook", "")
                                                                     : request.params.value("name", "");
    const auto found = answers.find(name);
    if (found == answers.end()) return ScriptedReply::result(Json::object());
    return found->second(request.params);
  };
}

// A modify interceptor's answer that replaces the payload by what `change` makes of it.
Answer rewrites(std::function<void(Json&)> change) {
  // Edits a copy of the payload the hook was shown, so the reply holds the full payload with only
  // the lambda's changes, marked modified so the pipeline adopts it.
  return [change = std::move(change)](const Json& params) {
    Json payload = params.at("payload");
    change(payload);
    Json answer = Json::object();
    answer["modified"] = true;
    answer["payload"] = std::move(payload);
    return ScriptedReply::result(std::move(answer));
  };
}

// Answers every request with the same fixed value, whatever its parameters; used for context
// providers whose parts do not depend on the request.
Answer answers(Json value) {
  return [value = std::move(value)](const Json&) { return ScriptedReply::result(value); };
}

// The payloads the stand-in's interceptors saw at `hook`, in order.
std::vector<Json> payloads_at(const ScriptedStandIn& extension, std::string_view hook) {
  // Scans every request the extension has recorded, so calls from earlier completions in the same
  // test are included as well.
  std::vector<Json> seen;
  for (const auto& request : extension.requests()) {
    if (request.method == "interceptor.invoke" && request.params.value("hook", "") == hook) {
      seen.push_back(request.params.at("payload"));
    }
  }
  return seen;
}

// Builds one interceptor declaration; the mode defaults to modify, and every declaration gets
// priority 1.
Json interceptor(std::string_view hook, std::string_view mode = "modify") {
  Json declaration = Json::object();
  declaration["hook"] = std::string(hook);
  declaration["mode"] = std::string(mode);
  declaration["priority"] = 1;
  return declaration;
}

Json tool_json(std::string_view name) {
  Json tool = Json::object();
  tool["name"] = std::string(name);
  tool["description"] = "Finds pages";
  // Every tool built here gets the same description and an object schema; search_tool in the first
  // test shows how the provider request renders them.
  tool["parameters"] = parsed(R"({"type":"object"})");
  return tool;
}

// The workers, tools, interceptors and context providers a stand-in declares.
Json capabilities(Json interceptors = Json::array(), Json context_providers = Json::array()) {
  // The tooled worker requires search and absent, but only search is declared as a tool, so a
  // completion scoped to it receives search alone; the skilled worker requires the alpha skill
  // that the fixture adds.
  Json capabilities = test_support::capabilities_json(Json::array(
      {test_support::worker_json("tooled", parsed(R"({"tools_required":["search","absent"]})")),
       test_support::worker_json("skilled", parsed(R"({"skills_required":["alpha"]})"))}));
  capabilities["tools"] = Json::array({tool_json("search")});
  capabilities["interceptors"] = std::move(interceptors);
  capabilities["context_providers"] = std::move(context_providers);
  return capabilities;
}

class CompletionPipelineTest : public ::testing::Test {
 protected:
  // Registers the skills before any test starts the runtime: alpha is the skilled worker's
  // requirement, and kubernetes is the one that message text can activate.
  CompletionPipelineTest() {
    runtime_.add_skill({"alpha", "Alpha body.", std::nullopt, {}});
    runtime_.add_skill({"kubernetes", "Kube body.", std::nullopt, {}});
  }

  // Each test calls this once before any completion; extra_config carries the test's own
  // configuration sections and is empty by default.
  void start(std::string_view extra_config = "") { runtime_.start(runtime_.config(extra_config)); }

  // Sends llm.complete over the runtime's socket with params parsed from JSON text and returns the
  // response.
  ResponseMsg complete(std::string_view params) { return runtime_.call("llm.complete", parsed(params)); }

  // The body of the model server's last request.
  Json last_body() {
    // Records a non-fatal failure and returns null JSON when nothing was sent, so the caller does
    // not index an empty list.
    const auto requests = runtime_.requests();
    if (requests.empty()) {
      ADD_FAILURE() << "the model server received nothing";
      return Json();
    }
    return json_from(requests.back().body);
  }

  agent_proto::UsageStats cumulative() {
    // Runs the budget tracker's cumulative-usage query on the runtime and falls back to zero usage
    // when it yields nothing, so tests can compare against an empty UsageStats.
    return runtime_.runtime().run(runtime_.server().budget().cumulative_usage()).value_or(agent_proto::UsageStats{});
  }

  ModelRuntime runtime_;
};

// What the model server received for each request: the messages, the tools, the token limit and
// the key. Worker injection, option reading and the registry route, case by case.
TEST_F(CompletionPipelineTest, RequestsAsTheModelServerReceivedThem) {
  // Each call costs 20 dollars: the limits stay out of the way of the thirteen calls.
  start("[skills]\nauto_activate = true\n[budget]\nsoft_limit_usd = 1000.0\nhard_limit_usd = 1000.0\n");
  // Declares workers and a search tool but no interceptors or context providers, so the empty
  // by_name script is never consulted.
  ScriptedStandIn extension(runtime_.socket_path(), "ext", capabilities(), by_name({}));
  struct Case {
    std::string_view name;
    std::string params;
    std::string messages;
    std::optional<std::string> tools;
    std::optional<std::uint64_t> max_tokens;
  };
  // The declared search tool as the model server receives it: wrapped as a function, with its
  // description, name and parameters.
  const std::string search_tool =
      R"([{"function":{"description":"Finds pages","name":"search","parameters":{"type":"object"}},"type":"function"}])";
  // Each case expects the dumped messages, the dumped tools or none, and max_completion_tokens or
  // none. A fractional or negative max_tokens is dropped rather than rounded or rejected. A
  // request's own tools replace the worker's, and a missing description and parameters are filled
  // in as empty.
  const std::vector<Case> cases = {
      {"Bare", R"({"model":"model-a"})", "[]", std::nullopt, std::nullopt},
      {"Context", R"({"model":"model-a","context":{"system":"S","messages":[["user",[{"type":"text","text":"hi"}]]]}})",
       R"([{"content":"S","role":"system"},{"content":"hi","role":"user"}])", std::nullopt, std::nullopt},
      {"MaxTokens", R"({"model":"model-a","options":{"max_tokens":7}})", "[]", std::nullopt, 7},
      {"MaxTokensFraction", R"({"model":"model-a","options":{"max_tokens":5.5}})", "[]", std::nullopt, std::nullopt},
      {"MaxTokensNegative", R"({"model":"model-a","options":{"max_tokens":-1}})", "[]", std::nullopt, std::nullopt},
      // A key with a blank base URL selects nothing: the configured provider and its key serve.
      {"KeyWithBlankBaseUrl", R"({"model":"model-a","options":{"api_key":"caller-key","base_url":"  "}})", "[]",
       std::nullopt, std::nullopt},
      {"UnregisteredWorker", R"({"model":"model-a","scope":{"worker_name":"ghost","dag_id":"d"}})", "[]",
       std::nullopt, std::nullopt},
      {"OneOfTwoRequiredTools", R"({"model":"model-a","scope":{"worker_name":"tooled"}})", "[]", search_tool,
       std::nullopt},
      {"RequestToolsKept", R"({"model":"model-a","options":{"tools":[{"name":"mine"}]},"scope":{"worker_name":"tooled"}})",
       "[]", R"([{"function":{"description":"","name":"mine","parameters":{}},"type":"function"}])", std::nullopt},
      // Skills come before the caller's prompt; an empty prompt becomes the trimmed skill text.
      {"SkillBeforePrompt",
       R"({"model":"model-a","context":{"system":"Base.","messages":[]},"scope":{"worker_name":"skilled"}})",
       R"([{"content":"Alpha body.\n\nBase.","role":"system"}])", std::nullopt, std::nullopt},
      {"SkillIntoEmptyPrompt",
       R"({"model":"model-a","context":{"system":"","messages":[]},"scope":{"worker_name":"skilled"}})",
       R"([{"content":"Alpha body.","role":"system"}])", std::nullopt, std::nullopt},
      // The context's text points to a skill: it follows the worker's own.
      {"AutoActivatedAfterRequired",
       R"({"model":"model-a","context":{"messages":[["user",[{"type":"text","text":"deploy kubernetes"}]]]},)"
       R"("scope":{"worker_name":"skilled"}})",
       R"([{"content":"Alpha body.\n\nKube body.","role":"system"},{"content":"deploy kubernetes","role":"user"}])",
       std::nullopt, std::nullopt},
      // Without a worker in the scope nothing is activated, whatever the text says.
      {"NoWorkerNoSkills",
       R"({"model":"model-a","context":{"messages":[["user",[{"type":"text","text":"deploy kubernetes"}]]]}})",
       R"([{"content":"deploy kubernetes","role":"user"}])", std::nullopt, std::nullopt},
  };
  // Every case must succeed; an unregistered worker such as ghost adds nothing and fails nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues one answer per case, matching the single request each case makes.
    runtime_.enqueue(completion_answer("fine"));
    const ResponseMsg response = complete(c.params);
    ASSERT_FALSE(response.error.has_value()) << text_of(response);
    const auto requests = runtime_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/v1/chat/completions");
    // The configured key is sent in every case, including KeyWithBlankBaseUrl, where the caller's
    // key goes unused.
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer local-key");
    const Json body = json_from(requests.back().body);
    EXPECT_EQ(body.at("model"), "model-a");
    EXPECT_EQ(agent_proto::json::dump(body.at("messages")), c.messages);
    EXPECT_EQ(body.contains("tools") ? std::optional<std::string>(agent_proto::json::dump(body.at("tools")))
                                     : std::nullopt,
              c.tools);
    // Read as an unsigned integer; it is absent for Bare and for the fractional and negative cases
    // alike.
    EXPECT_EQ(body.contains("max_completion_tokens")
                  ? std::optional<std::uint64_t>(body.at("max_completion_tokens").get<std::uint64_t>())
                  : std::nullopt,
              c.max_tokens);
  }
  // Nothing but the worker calls above reached the stand-in: no hook or provider is declared.
  EXPECT_TRUE(extension.requests().empty());
  // Exactly one model request per case: no case was retried or sent twice.
  EXPECT_EQ(runtime_.requests().size(), cases.size());
}

TEST_F(CompletionPipelineTest, AnswerIsThePricedResponse) {
  start();
  runtime_.enqueue(completion_answer("Hello", 10, 5));
  const ResponseMsg response = complete(R"({"model":"model-a"})");
  // 10 input tokens at 1 dollar and 5 output tokens at 2 dollars.
  EXPECT_EQ(text_of(response),
            R"({"content":[{"text":"Hello","type":"text"}],"model":"model-a","stop_reason":"end_turn",)"
            R"("usage":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":20.0,"tokens_in":10,"tokens_out":5}})");
  // The same 20 dollars is charged to the budget tracker, and the completion counter is labelled
  // with the configured provider's name, local.
  EXPECT_EQ(cumulative().cost_usd, 20.0);
  EXPECT_NE(runtime_.server().metrics().render().find("quelmo_llm_completions_total{provider=\"local\"} 1"),
            std::string::npos);
}

// A provider that reports a cost of its own: the runtime's price replaces it.
TEST_F(CompletionPipelineTest, ReportedCostIsReplacedByThePricedOne) {
  agent_proto::CompletionResponse answer;
  answer.model = "instant-model";
  // The provider reports 100 input and 10 output tokens with a cost of 99; the runtime prices
  // these tokens with the model's registered prices instead.
  answer.usage = agent_proto::UsageStats{100, 10, 0, 0, 99.0};
  runtime_.add_provider("instant", std::make_shared<test_support::InstantProvider>("instant", answer),
                        test_support::priced_model("instant-model", "instant", 10000.0));
  start();
  const ResponseMsg response = complete(R"({"model":"instant-model"})");
  ASSERT_TRUE(response.result.has_value()) << text_of(response);
  // The priced cost, 1.0, appears both in the answer and in the tracker; the reported 99 reaches
  // neither.
  EXPECT_EQ(response.result->at("usage").at("cost_usd").get<double>(), 1.0);
  EXPECT_EQ(cumulative().cost_usd, 1.0);
}

// On the registry route the caller's base URL and provider kind are dropped from the options the
// configured provider gets; a key alone stays in them.
TEST_F(CompletionPipelineTest, RegistryRouteHandsOnNoCallerAddress) {
  agent_proto::CompletionResponse answer;
  answer.model = "instant-model";
  // Kept as a shared pointer so the test can read the options the provider last received.
  auto provider = std::make_shared<test_support::InstantProvider>("instant", answer);
  runtime_.add_provider("instant", provider, test_support::priced_model("instant-model", "instant"));
  start();
  // A base URL and a provider kind without a key keep the call on the registry route; both are
  // removed before the provider sees the options, while the remaining options pass through
  // unchanged.
  ASSERT_FALSE(complete(R"({"model":"instant-model","options":{"base_url":"http://127.0.0.1:9","provider":"openai",)"
                        R"("max_tokens":3,"temperature":0.5,"stop_sequences":["END"],"thinking_enabled":true}})")
                   .error.has_value());
  auto options = provider->last_options();
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->base_url.has_value());
  EXPECT_FALSE(options->provider.has_value());
  // This call gave no key, so none is forwarded.
  EXPECT_FALSE(options->api_key.has_value());
  EXPECT_EQ(options->max_tokens, 3U);
  EXPECT_EQ(options->temperature, 0.5);
  EXPECT_EQ(options->stop_sequences, std::vector<std::string>{"END"});
  EXPECT_TRUE(options->thinking_enabled);

  // This second call carries only a key, which is forwarded as given.
  ASSERT_FALSE(complete(R"({"model":"instant-model","options":{"api_key":"caller-key"}})").error.has_value());
  options = provider->last_options();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->api_key, "caller-key");

  // llm.stream takes the same route and strips the same options; only its opening reply is checked
  // here.
  const auto opened = runtime_.call("llm.stream", parsed(R"({"model":"instant-model","subscription_id":"s",)"
                                                         R"("options":{"base_url":"http://127.0.0.1:9","provider":"openai"}})"));
  ASSERT_TRUE(opened.result.has_value());
  options = provider->last_options();
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->base_url.has_value());
  EXPECT_FALSE(options->provider.has_value());
}

TEST_F(CompletionPipelineTest, RouteErrorsCarryTheScope) {
  // Declares a model whose provider is never registered, to reach the second routing failure.
  start("[models.orphan]\nprovider = \"nowhere\"\n");
  struct Case {
    std::string_view name;
    std::string params;
    FrameworkErrorCode code;
    std::string message;
    std::vector<std::string> detail_keys;
  };
  // Each error carries exactly the listed detail keys. The two routing failures include the
  // request's scope, while the named-endpoint refusal carries only the endpoint name.
  const std::vector<Case> cases = {
      {"UnknownModel", R"({"model":"missing","scope":{"dag_id":"d-1"}})", FrameworkErrorCode::ProviderModelNotFound,
       "Model 'missing' not registered", {"available_models", "model", "scope"}},
      {"ProviderNotRegistered", R"({"model":"orphan","scope":{"dag_id":"d-1"}})", FrameworkErrorCode::ProviderError,
       "Provider 'nowhere' required by model 'orphan' is not registered. Configure [providers.nowhere] in the "
       "runtime config with an API key.",
       {"model", "provider", "registered_providers", "scope"}},
      // A named endpoint fails whatever else the request carries.
      {"NamedEndpoint",
       R"({"model":"model-a","options":{"endpoint_name":"prod","api_key":"k","base_url":"http://127.0.0.1:9"}})",
       FrameworkErrorCode::ProviderError,
       "Call requested named LLM endpoint 'prod' but no endpoint resolver is configured on this runtime. Set "
       "QUELMO_DATABASE_URL + QUELMO_MASTER_KEY and register endpoints via `quelmo admin llm add`, or pass the LLM "
       "config inline.",
       {"endpoint_name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseMsg response = complete(c.params);
    expect_error(response, c.code, c.message);
    ASSERT_TRUE(response.error && response.error->details);
    std::vector<std::string> keys;
    // Keys are collected in the details object's iteration order, so the comparison checks order
    // as well as membership.
    for (const auto& [key, value] : response.error->details->items()) keys.push_back(key);
    EXPECT_EQ(keys, c.detail_keys);
    if (response.error->details->contains("scope")) {
      // A scope member missing from the request shows as null, here worker_name.
      EXPECT_EQ(agent_proto::json::dump(response.error->details->at("scope")), R"({"dag_id":"d-1","worker_name":null})");
    }
  }
  // Without a scope, the unknown-model details still list the registered model-a among the
  // available models and echo the requested name.
  const ResponseMsg unknown = complete(R"({"model":"missing"})");
  ASSERT_TRUE(unknown.error && unknown.error->details);
  const Json& available = unknown.error->details->at("available_models");
  EXPECT_NE(std::find(available.begin(), available.end(), Json("model-a")), available.end());
  EXPECT_EQ(agent_proto::json::dump(unknown.error->details->at("model")), R"("missing")");
  // None of the failed routes reached the model server or charged anything.
  EXPECT_TRUE(runtime_.requests().empty());
  EXPECT_EQ(cumulative(), agent_proto::UsageStats{});
}

TEST_F(CompletionPipelineTest, FailingProviderErrorGainsTheScope) {
  start();
  // The model server answers with HTTP 500 and an error body; the resulting provider error gains
  // the scope, with the absent dag_id shown as null.
  runtime_.enqueue(agent_providers::test_support::ScriptedAnswer::whole(500, "application/json",
                                                                         R"({"error":{"message":"boom"}})"));
  const ResponseMsg response = complete(R"({"model":"model-a","scope":{"worker_name":"w"}})");
  ASSERT_TRUE(response.error.has_value()) << text_of(response);
  EXPECT_EQ(response.error->code, FrameworkErrorCode::ProviderError);
  ASSERT_TRUE(response.error->details.has_value());
  EXPECT_EQ(agent_proto::json::dump(response.error->details->at("scope")), R"({"dag_id":null,"worker_name":"w"})");
  // The failing request was sent once, and the failed call adds nothing to the tracker.
  EXPECT_EQ(runtime_.requests().size(), 1U);
  EXPECT_EQ(cumulative(), agent_proto::UsageStats{});
}

// The caller's base URL never steers the configured provider: a second loopback server named
// there receives nothing, with or without a key beside it. A key and a base URL together take
// the inline route to that very server, with the caller's key.
TEST_F(CompletionPipelineTest, CallerBaseUrlOnlyServesItsOwnKey) {
  // A second runtime whose model server is reached only through a caller-supplied base URL.
  test_support::ModelRuntime elsewhere;
  start();
  const std::string other = elsewhere.model_server_url();
  // Two option sets, the second naming a provider kind as well; each call is answered from the
  // first runtime's own queue.
  for (const std::string& options : {R"({"base_url":")" + other + R"("})",
                                     R"({"base_url":")" + other + R"(","provider":"openai_compat"})"}) {
    SCOPED_TRACE(options);
    runtime_.enqueue(completion_answer("configured"));
    const ResponseMsg response = complete(R"({"model":"model-a","options":)" + options + "}");
    ASSERT_FALSE(response.error.has_value()) << text_of(response);
  }
  // The second server saw nothing, and the configured one took both calls.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(runtime_.requests().size(), 2U);

  // Queued on the second server, since only the inline route reaches it.
  elsewhere.enqueue(completion_answer("inline"));
  const ResponseMsg inline_call =
      complete(R"({"model":"model-a","options":{"api_key":"caller-key","base_url":")" + other + R"("}})");
  ASSERT_TRUE(inline_call.result.has_value()) << text_of(inline_call);
  const auto received = elsewhere.requests();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received.front().header("Authorization"), "Bearer caller-key");
  // Priced by the model's prices and counted under the inferred kind.
  EXPECT_EQ(inline_call.result->at("usage").at("cost_usd").get<double>(), 20.0);
  EXPECT_NE(runtime_.server().metrics().render().find("quelmo_llm_completions_total{provider=\"openai_compat\"} 1"),
            std::string::npos);
}

TEST_F(CompletionPipelineTest, InlineCredentialsCanBeSwitchedOff) {
  // With inline credentials disabled, a full set of key, provider kind and base URL is refused
  // before any request is made.
  start("[auth]\ninline_credentials_allowed = false\n");
  const ResponseMsg response =
      complete(R"({"model":"model-a","options":{"api_key":"k","provider":"openai_compat","base_url":"http://127.0.0.1:9"}})");
  expect_error(response, FrameworkErrorCode::InlineCredentialsDenied,
               "Inline LLM credentials are disabled on this runtime. Use options.endpoint_name against an "
               "operator-pre-registered LLM endpoint instead.");
  EXPECT_TRUE(runtime_.requests().empty());
}

// The context providers' parts go last in the system prompt and their messages first; a
// provider that fails is skipped. Gathered and injected context is shown to the mutation hook,
// whose rewrite is what the model receives.
TEST_F(CompletionPipelineTest, GatheredContextAndTheMutationHook) {
  start("[skills]\nmax_activated = 0\n");
  // Three context providers in priority order; broken's filter limits it to requests whose dag_id
  // is break, and its reply is an error.
  const Json providers = parsed(R"([{"name":"first","priority":1},{"name":"second","priority":2},)"
                                R"({"name":"broken","priority":3,"filter":{"dag_id":"break"}}])");
  // The mutation hook is declared in observe mode and, having no entry in by_name, is answered
  // with an empty object.
  ScriptedStandIn extension(
      runtime_.socket_path(), "ext", capabilities(Json::array({interceptor("on_context_mutation", "observe")}), providers),
      by_name({{"first", answers(parsed(R"({"system":"G1","messages":["plain",{"role":"assistant","content":[]}]})"))},
               {"second", answers(parsed(R"({"system":"G2","skills":["kubernetes"]})"))},
               {"broken", [](const Json&) {
                  return ScriptedReply::error(parsed(R"({"code":"INTERNAL_ERROR","message":"down"})"));
                }}}));
  runtime_.enqueue(completion_answer("ok"));
  // max_activated 0: the kubernetes text activates nothing; the worker's own skill still comes.
  const ResponseMsg response = complete(
      R"({"model":"model-a","context":{"system":"Base.","messages":[["user",[{"type":"text","text":"kubernetes"}]]]},)"
      R"("scope":{"worker_name":"skilled","dag_id":"d"}})");
  ASSERT_FALSE(response.error.has_value()) << text_of(response);
  // The system prompt joins the skill, the caller's text and the providers' parts in priority
  // order, separated by blank lines. The first provider's plain string becomes a user message and
  // its empty assistant content an empty string, both ahead of the caller's message. The second
  // provider's kubernetes skill does not appear.
  EXPECT_EQ(agent_proto::json::dump(last_body().at("messages")),
            R"([{"content":"Alpha body.\n\nBase.\n\nG1\n\nG2","role":"system"},{"content":"plain","role":"user"},)"
            R"({"content":"","role":"assistant"},{"content":"kubernetes","role":"user"}])");
  const auto mutations = payloads_at(extension, "on_context_mutation");
  ASSERT_EQ(mutations.size(), 1U);
  // One hook call covers both injections: kind names the first, and kinds lists both in order.
  EXPECT_EQ(mutations[0].at("kind"), "skills_injected");
  EXPECT_EQ(agent_proto::json::dump(mutations[0].at("kinds")), R"(["skills_injected","context_providers_injected"])");
  EXPECT_EQ(mutations[0].at("model"), "model-a");
  EXPECT_EQ(agent_proto::json::dump(mutations[0].at("scope")), R"({"dag_id":"d","worker_name":"skilled"})");
  EXPECT_EQ(mutations[0].at("before").at("system"), "Base.");
  EXPECT_EQ(mutations[0].at("after").at("system"), "Alpha body.\n\nBase.\n\nG1\n\nG2");
  // What the providers were asked.
  const auto requests = extension.requests();
  ASSERT_FALSE(requests.empty());
  // The first recorded request went to a provider, and its context already holds the injected
  // skill, so skills are injected before the providers are asked.
  const Json& asked = requests.front().params.at("request");
  EXPECT_EQ(asked.at("worker_name"), "skilled");
  EXPECT_EQ(asked.at("dag_id"), "d");
  EXPECT_EQ(asked.at("model"), "model-a");
  EXPECT_EQ(asked.at("context").at("system"), "Alpha body.\n\nBase.");

  // The failing provider fails nothing: the call goes on as if nothing was gathered.
  runtime_.enqueue(completion_answer("ok"));
  // Only dag_id break is in scope, so broken is asked and fails; the call still succeeds with no
  // messages, and the mutation hook is not called again.
  const ResponseMsg broken = complete(R"({"model":"model-a","scope":{"dag_id":"break"}})");
  ASSERT_FALSE(broken.error.has_value()) << text_of(broken);
  EXPECT_EQ(agent_proto::json::dump(last_body().at("messages")), "[]");
  EXPECT_EQ(payloads_at(extension, "on_context_mutation").size(), 1U);
}

TEST_F(CompletionPipelineTest, HookRewritesTakeEffect) {
  start();
  ScriptedStandIn extension(
      runtime_.socket_path(), "ext",
      capabilities(Json::array({interceptor("on_context_mutation"), interceptor("before_model_call"),
                                interceptor("after_model_call")})),
      by_name({{"on_context_mutation",
                rewrites([](Json& payload) { payload["after"]["system"] = "Rewritten by mutation."; })},
               {"before_model_call",
                rewrites([](Json& payload) {
                  // The before hook switches the model to model-b and replaces the messages; the
                  // model server receives both.
                  payload["model"] = "model-b";
                  payload["context"]["messages"] =
                      parsed(R"([{"role":"user","content":[{"type":"text","text":"from hook"}]}])");
                })},
               {"after_model_call", rewrites([](Json& payload) {
                  payload["response"]["content"] = parsed(R"([{"type":"text","text":"after hook"}])");
                  // The after hook inflates tokens_in and zeroes the cost in the response, to
                  // separate what the caller sees from what is charged.
                  payload["response"]["usage"]["tokens_in"] = 1000000;
                  payload["response"]["usage"]["cost_usd"] = 0.0;
                })}}));
  // The queued answer names model-b, matching the model the before hook switched to.
  runtime_.enqueue(completion_answer("model said", 10, 5, "model-b"));
  const ResponseMsg response = complete(R"({"model":"model-a","scope":{"worker_name":"skilled"}})");
  ASSERT_TRUE(response.result.has_value()) << text_of(response);
  EXPECT_EQ(agent_proto::json::dump(response.result->at("content")), R"([{"text":"after hook","type":"text"}])");
  // The caller receives the after hook's rewrite, the million input tokens included.
  EXPECT_EQ(response.result->at("usage").at("tokens_in"), 1000000);

  const Json body = last_body();
  EXPECT_EQ(body.at("model"), "model-b");
  EXPECT_EQ(agent_proto::json::dump(body.at("messages")),
            R"([{"content":"Rewritten by mutation.","role":"system"},{"content":"from hook","role":"user"}])");
  // model-b has no prices: the charge is the usage as priced, not the rewritten one.
  EXPECT_EQ(cumulative(), (agent_proto::UsageStats{10, 5, 0, 0, 0.0}));

  const auto before = payloads_at(extension, "before_model_call");
  ASSERT_EQ(before.size(), 1U);
  EXPECT_EQ(before[0].at("model"), "model-a");
  // The before hook sees zero cumulative usage, since nothing was charged before this first call.
  EXPECT_EQ(agent_proto::json::dump(before[0].at("cumulative_usage")),
            R"({"cost_usd":0.0,"tokens_in":0,"tokens_out":0})");
  // Hooks run in order: the before hook is shown the context already rewritten by the mutation
  // hook.
  EXPECT_EQ(before[0].at("context").at("system"), "Rewritten by mutation.");
  const auto after = payloads_at(extension, "after_model_call");
  ASSERT_EQ(after.size(), 1U);
  // The after hook sees the switched model, the configured provider's name local, and a zero cost
  // because model-b is unpriced.
  EXPECT_EQ(after[0].at("model"), "model-b");
  EXPECT_EQ(after[0].at("provider"), "local");
  EXPECT_EQ(after[0].at("cost_usd"), 0.0);
  EXPECT_EQ(agent_proto::json::dump(after[0].at("usage")),
            R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":10,"tokens_out":5})");
  EXPECT_EQ(agent_proto::json::dump(after[0].at("scope")), R"({"dag_id":null,"worker_name":"skilled"})");
}

// What a hook hands back that the pipeline cannot use: a number as "model" is ignored, while a
// text as "context" or as "response" fails the call. A call that fails after the provider has
// answered is counted but not charged.
TEST_F(CompletionPipelineTest, UnreadableHookAnswers) {
  start();
  ScriptedStandIn extension(
      runtime_.socket_path(), "ext",
      capabilities(Json::array({interceptor("before_model_call"), interceptor("after_model_call")})),
      by_name({{"before_model_call",
                [](const Json& params) {
                  Json payload = params.at("payload");
                  // Each hook picks its misbehaviour from the scope's dag_id, so one extension
                  // serves all three calls; other dag_ids are passed back unchanged.
                  const std::string dag = payload.at("scope").value("dag_id", "");
                  if (dag == "number-model") payload["model"] = 7;
                  if (dag == "text-context") payload["context"] = "not a context";
                  Json answer = Json::object();
                  answer["modified"] = true;
                  answer["payload"] = std::move(payload);
                  return ScriptedReply::result(std::move(answer));
                }},
               {"after_model_call", [](const Json& params) {
                  Json payload = params.at("payload");
                  if (payload.at("scope").value("dag_id", "") == "text-response") payload["response"] = "nope";
                  Json answer = Json::object();
                  answer["modified"] = true;
                  answer["payload"] = std::move(payload);
                  return ScriptedReply::result(std::move(answer));
                }}}));

  runtime_.enqueue(completion_answer("fine"));
  const ResponseMsg number_model = complete(R"({"model":"model-a","scope":{"dag_id":"number-model"}})");
  ASSERT_FALSE(number_model.error.has_value()) << text_of(number_model);
  // The numeric model from the hook was ignored and model-a was used; the call was charged its 10
  // input tokens.
  EXPECT_EQ(last_body().at("model"), "model-a");
  const agent_proto::UsageStats charged = cumulative();
  EXPECT_EQ(charged.tokens_in, 10U);

  // No answer is queued, because the invalid context fails the call before any request; the server
  // still holds just one.
  const ResponseMsg text_context = complete(R"({"model":"model-a","scope":{"dag_id":"text-context"}})");
  expect_error(text_context, FrameworkErrorCode::ProtoMalformedMessage,
               "BeforeModelCall interceptor returned invalid context: invalid type: string \"not a context\", "
               "expected struct Context");
  EXPECT_EQ(runtime_.requests().size(), 1U);

  runtime_.enqueue(completion_answer("fine"));
  const ResponseMsg text_response = complete(R"({"model":"model-a","scope":{"dag_id":"text-response"}})");
  expect_error(text_response, FrameworkErrorCode::ProtoMalformedMessage,
               "AfterModelCall interceptor returned invalid response: invalid type: string \"nope\", expected struct "
               "CompletionResponse");
  // The provider answered this call, so it was sent and counted in the completion metric, yet the
  // tracker still holds only the first call's usage.
  EXPECT_EQ(runtime_.requests().size(), 2U);
  EXPECT_EQ(cumulative(), charged);
  EXPECT_NE(runtime_.server().metrics().render().find("quelmo_llm_completions_total{provider=\"local\"} 2"),
            std::string::npos);
}

TEST_F(CompletionPipelineTest, FailingHookFailsTheCallUnchanged) {
  start();
  ScriptedStandIn extension(runtime_.socket_path(), "ext", capabilities(Json::array({interceptor("before_model_call")})),
                            by_name({{"before_model_call", [](const Json&) {
                                        return ScriptedReply::error(
                                            parsed(R"({"code":"TOOL_PERMISSION_DENIED","message":"not today"})"));
                                      }}}));
  const ResponseMsg response = complete(R"({"model":"model-a"})");
  expect_error(response, FrameworkErrorCode::ToolPermissionDenied, "not today");
  EXPECT_TRUE(runtime_.requests().empty());
}

// The compaction hook runs when the context's estimate reaches the threshold; 0 turns it off.
TEST_F(CompletionPipelineTest, CompactionThresholds) {
  // The system text abcdefgh is the only content, which gives the estimate of 2 that the check
  // below relies on.
  const std::string params =
      R"({"model":"model-a","context":{"system":"abcdefgh","messages":[]},"scope":{"dag_id":"c"}})";
  for (const std::uint32_t threshold : {0U, 1U, 3U}) {
    SCOPED_TRACE(threshold);
    // A fresh runtime per threshold, since the threshold is part of the configuration given at
    // start.
    ModelRuntime runtime;
    runtime.start(runtime.config("[compaction]\nauto_trigger_threshold_tokens = " + std::to_string(threshold) + "\n"));
    ScriptedStandIn extension(
        runtime.socket_path(), "ext", capabilities(Json::array({interceptor("on_compaction")})),
        by_name({{"on_compaction", rewrites([](Json& payload) { payload["after"]["system"] = "compacted"; })}}));
    runtime.enqueue(completion_answer("ok"));
    const ResponseMsg response = runtime.call("llm.complete", parsed(params));
    ASSERT_FALSE(response.error.has_value()) << text_of(response);
    const auto compactions = payloads_at(extension, "on_compaction");
    const auto received = runtime.requests();
    ASSERT_EQ(received.size(), 1U);
    const std::string system = json_from(received.front().body).at("messages").at(0).at("content");
    // "abcdefgh" is estimated at 2 tokens.
    if (threshold == 0 || threshold > 2) {
      // Threshold 0 disables compaction and 3 exceeds the estimate of 2, so only threshold 1
      // reaches this point with a hook call.
      EXPECT_TRUE(compactions.empty());
      EXPECT_EQ(system, "abcdefgh");
      continue;
    }
    ASSERT_EQ(compactions.size(), 1U);
    // The hook is shown the context before and after, both still unchanged, together with the
    // estimate, the threshold and the automatic trigger.
    EXPECT_EQ(agent_proto::json::dump(compactions[0]),
              R"({"after":{"messages":[],"system":"abcdefgh"},"before":{"messages":[],"system":"abcdefgh"},)"
              R"("current_tokens":2,"scope":{"dag_id":"c","worker_name":null},"threshold_tokens":1,)"
              R"("trigger":"auto_size"})");
    // The hook's rewrite of after.system is what the model receives.
    EXPECT_EQ(system, "compacted");
  }
}

// Soft and hard limits through the tracker: the soft limit warns and answers, the hard limit
// refuses the answer it has paid for, and then refuses calls before the provider.
TEST_F(CompletionPipelineTest, SoftAndHardLimits) {
  // At 20 dollars a call, the first call reaches 20 and trips the soft limit of 15, the second
  // reaches 40, still under the hard limit of 50, and the third reaches 60 and is refused after
  // being charged.
  start("[budget]\nsoft_limit_usd = 15.0\nhard_limit_usd = 50.0\n");
  runtime_.enqueue(completion_answer("one"));
  const ResponseMsg first = complete(R"({"model":"model-a"})");
  ASSERT_FALSE(first.error.has_value()) << text_of(first);
  EXPECT_NE(runtime_.server().metrics().render().find("quelmo_budget_trips_total{kind=\"soft\"} 1"),
            std::string::npos);
  runtime_.enqueue(completion_answer("two"));
  ASSERT_FALSE(complete(R"({"model":"model-a"})").error.has_value());
  runtime_.enqueue(completion_answer("three"));
  const ResponseMsg third = complete(R"({"model":"model-a"})");
  expect_error(third, FrameworkErrorCode::BudgetHardLimit, "Cumulative cost crossed the hard budget limit; call rejected");
  EXPECT_EQ(cumulative().cost_usd, 60.0);
  // Already above the hard limit, the fourth call is refused before the model server, which keeps
  // three requests while the tracker stays at 60.
  const ResponseMsg refused = complete(R"({"model":"model-a"})");
  expect_error(refused, FrameworkErrorCode::BudgetHardLimit,
               "Cumulative cost crossed the hard budget limit; call rejected");
  EXPECT_EQ(runtime_.requests().size(), 3U);
  EXPECT_EQ(cumulative().cost_usd, 60.0);
}

TEST_F(CompletionPipelineTest, PerCallLimitRefusesBeforeTheProvider) {
  // The estimate adds the context's tokens to max_tokens: abcd counts as 1, so 5000 + 1 = 5001
  // exceeds the 5000 limit.
  start("[budget]\nper_call_max_tokens = 5000\n");
  const ResponseMsg refused = complete(R"({"model":"model-a","options":{"max_tokens":5000},)"
                                       R"("context":{"system":"abcd","messages":[]}})");
  expect_error(refused, FrameworkErrorCode::BudgetPerCallLimit, "Estimated tokens (5001) exceeds per-call limit");
  // The largest 64-bit unsigned max_tokens is reported as the estimate without wrapping around.
  const ResponseMsg huge = complete(R"({"model":"model-a","options":{"max_tokens":18446744073709551615}})");
  expect_error(huge, FrameworkErrorCode::BudgetPerCallLimit,
               "Estimated tokens (18446744073709551615) exceeds per-call limit");
  EXPECT_TRUE(runtime_.requests().empty());
  // A call without max_tokens stays under the limit and reaches the model server.
  runtime_.enqueue(completion_answer("fits"));
  EXPECT_FALSE(complete(R"({"model":"model-a"})").error.has_value());
}

// An in-process provider priced as model-a, whose calls all wait inside it until sixteen have
// arrived: each passed the check before any was charged.
std::shared_ptr<test_support::InstantProvider> held_provider(ModelRuntime& runtime, std::size_t calls) {
  agent_proto::CompletionResponse answer;
  answer.model = "held-model";
  // Each answer reports 10 input and 5 output tokens; with the prices below that is 20 dollars a
  // call, the same as model-a.
  answer.usage = agent_proto::UsageStats{10, 5, 0, 0, 0.0};
  auto provider = std::make_shared<test_support::InstantProvider>("held", answer);
  // The provider holds each call until this many calls have arrived.
  provider->hold_until(calls);
  runtime.add_provider("held", provider, test_support::priced_model("held-model", "held", 1000000.0, 2000000.0));
  return provider;
}

// Sixteen calls are in the provider at once, so each passed the check before any was charged:
// all are charged, the ones past the limit answering the hard-limit error; a call after them
// never reaches the provider.
TEST_F(CompletionPipelineTest, ParallelCallsAroundTheHardLimitAreAllCharged) {
  constexpr std::size_t kCalls = 16;
  const auto provider = held_provider(runtime_, kCalls);
  start("[budget]\nhard_limit_usd = 150.0\n");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kCalls; ++i) {
    // Requests are sent without waiting for replies, so all sixteen can be inside the provider
    // together.
    ids.push_back(runtime_.client().request("llm.complete", parsed(R"({"model":"held-model"})")));
  }
  // Waits for one reply per id sent.
  const auto replies = runtime_.client().receive_replies(ids);
  std::size_t answered = 0;
  std::size_t refused = 0;
  for (const auto& [id, envelope] : replies) {
    const auto response = test_support::StandInExtension::response_of(envelope);
    ASSERT_TRUE(response.has_value());
    if (!response->error) {
      ++answered;
      continue;
    }
    // Any failure must be the hard-limit error; the provider's answer for such a call is
    // discarded.
    EXPECT_EQ(response->error->code, FrameworkErrorCode::BudgetHardLimit);
    ++refused;
  }
  // Each call costs 20 dollars: the eighth charge reaches 160 and crosses 150.
  EXPECT_EQ(answered, 7U);
  EXPECT_EQ(refused, kCalls - 7);
  EXPECT_EQ(provider->calls(), kCalls);
  // Every call, refused or not, was charged: 16 × 20 = 320 dollars.
  EXPECT_EQ(cumulative().cost_usd, 20.0 * kCalls);

  // With 320 charged, a later call is refused before reaching the provider, whose call count stays
  // at 16.
  const ResponseMsg late = complete(R"({"model":"held-model"})");
  expect_error(late, FrameworkErrorCode::BudgetHardLimit, "Cumulative cost crossed the hard budget limit; call rejected");
  EXPECT_EQ(provider->calls(), kCalls);
  EXPECT_EQ(cumulative().cost_usd, 20.0 * kCalls);
}

// The audit log keeps the request's parameters with the caller's key redacted.
TEST_F(CompletionPipelineTest, AuditSummaryHoldsNoKey) {
  start();
  runtime_.enqueue(completion_answer("ok"));
  // The key is passed in options on a completion call and again on a stream call, and the loop
  // below checks both rows.
  ASSERT_FALSE(complete(R"({"model":"model-a","options":{"api_key":"sk-very-secret"}})").error.has_value());
  const Json stream_params = parsed(R"({"model":"model-a","subscription_id":"s","options":{"api_key":"sk-very-secret"}})");
  runtime_.enqueue(completion_answer("ok"));
  const std::string stream_id = runtime_.client().request("llm.stream", stream_params);
  // Only the stream's opening reply is awaited before the audit log is read.
  ASSERT_TRUE(runtime_.client().receive_reply(stream_id).has_value());
  std::vector<agent_runtime::audit::AuditLogRecord> rows;
  // Retries the listing until two llm rows appear, since nothing else in the test waits for the
  // audit writes.
  ASSERT_TRUE(test_support::eventually([&] {
    // Lists up to 100 rows for the single-tenant tenant; a failed listing counts as no rows.
    rows = runtime_.runtime().run(runtime_.server().audit_store()->list("single-tenant", std::nullopt, 100)).value_or(
        std::vector<agent_runtime::audit::AuditLogRecord>{});
    return std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.rpc_method.starts_with("llm."); }) ==
           2;
  }));
  for (const auto& row : rows) {
    if (!row.rpc_method.starts_with("llm.")) continue;
    SCOPED_TRACE(row.rpc_method);
    // The secret must be gone from the summary, and the redaction marker must stand in its place
    // under api_key.
    EXPECT_EQ(row.request_summary.find("sk-very-secret"), std::string::npos) << row.request_summary;
    EXPECT_NE(row.request_summary.find(R"("api_key":"<redacted>")"), std::string::npos) << row.request_summary;
  }
}

}  // namespace
}  // namespace agent_runtime::llm
