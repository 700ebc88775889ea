// The inline route of model calls on a real server: the switch that refuses it, the provider
// kind a call's credentials denote, the cache of providers built from them with its size limit
// and idle sweep on a manual clock, the sweep task, and an inline provider completing against
// the stand-in model server, with every step of the call's budget around it.

#include "agent_runtime/llm/inline_route.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/llm/context_tokens.hpp"
#include "agent_runtime/llm/inline_provider_cache.hpp"
#include "agent_runtime/llm/inline_provider_sweep.hpp"
#include "agent_runtime/llm/model_call_budget.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "budget/budget_forms.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/run_async.hpp"
#include "support/server_for_tests.hpp"

namespace agent_runtime::llm {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::test_support::LogCapture;
using agent_providers::CompletionOptions;
using agent_providers::Provider;
using agent_providers::test_support::ModelServer;
using agent_providers::test_support::ScriptedAnswer;
using server::RuntimeServer;
using namespace std::chrono_literals;

CompletionOptions credentials(std::optional<std::string> api_key, std::optional<std::string> base_url,
                              std::optional<std::string> provider = std::nullopt) {
  CompletionOptions options;
  options.api_key = std::move(api_key);
  options.base_url = std::move(base_url);
  options.provider = std::move(provider);
  return options;
}

// A server on a manual clock, shared as the runtime shares it.
class InlineRouteTest : public ::testing::Test {
 protected:
  std::shared_ptr<const RuntimeServer> server(config::RuntimeConfig config = test_support::ServerBuilder::base_config()) {
    return std::make_shared<const RuntimeServer>(builder_.build(std::move(config), clock_));
  }

  std::shared_ptr<Provider> resolved(const RuntimeServer& server, std::string kind, std::optional<std::string> base_url,
                                     std::string key) {
    auto provider = resolve_inline_provider(server, std::move(kind), std::move(base_url), std::move(key));
    EXPECT_TRUE(provider.has_value()) << provider.error().text();
    return provider ? *provider : nullptr;
  }

  std::shared_ptr<agent_async::ManualClock> clock_ = std::make_shared<agent_async::ManualClock>(
      agent_async::WallTime(std::chrono::hours(24 * 365 * 50)), agent_async::MonotonicTime(std::chrono::hours(1000)));
  test_support::ServerBuilder builder_;
};

// Only a key together with a base URL or a kind selects the route, and only without a named
// endpoint; a key alone stays with the registry route and never meets the switch.
TEST_F(InlineRouteTest, WhatSelectsTheRoute) {
  struct Case {
    std::string_view name;
    CompletionOptions options;
    bool selects;
  };
  CompletionOptions with_endpoint = credentials("k", "https://api.openai.com");
  with_endpoint.endpoint_name = "prod";
  const std::vector<Case> cases = {
      {"KeyAlone", credentials("k", std::nullopt), false},
      {"KeyAndBaseUrl", credentials("k", "https://api.openai.com"), true},
      {"KeyAndKind", credentials("k", std::nullopt, "openai"), true},
      {"BaseUrlWithoutKey", credentials(std::nullopt, "https://api.openai.com", "openai"), false},
      {"NamedEndpointFirst", with_endpoint, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selects_inline_route(c.options), c.selects);
  }
}

TEST_F(InlineRouteTest, SwitchedOffRefusesWithoutTouchingTheCache) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.auth.inline_credentials_allowed = false;
  const auto denied_server = server(std::move(config));
  for (const auto& options : {credentials("k", "https://api.openai.com"), credentials("k", std::nullopt, "openai")}) {
    auto route = inline_route(*denied_server, options, "gpt-4.1-2025-04-14");
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error().code, FrameworkErrorCode::InlineCredentialsDenied);
    EXPECT_EQ(route.error().message,
              "Inline LLM credentials are disabled on this runtime. Use options.endpoint_name against an "
              "operator-pre-registered LLM endpoint instead.");
    ASSERT_TRUE(route.error().details.has_value());
    EXPECT_EQ(agent_proto::json::dump(*route.error().details),
              R"({"reason":"inline_credentials_disabled","remediation":"use options.endpoint_name against a registered endpoint"})");
    EXPECT_FALSE(route.error().retryable);
  }
  EXPECT_EQ(denied_server->inline_provider_cache().size(), 0u);
}

TEST(InferProviderKindTest, ByBaseUrlThenByModel) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> base_url;
    std::string_view model;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"AnthropicDomain", "https://api.anthropic.com/v1", "gpt-4", "anthropic"},
      {"OpenRouterUpperCase", "HTTPS://OPENROUTER.AI/api", "claude-x", "openrouter"},
      {"OpenAiDomain", "https://api.openai.com/v1", "claude-x", "openai"},
      {"LocalServer", "http://127.0.0.1:11434", "llama3", "openai_compat"},
      // The tests run in order: a URL naming two services is the first one's.
      {"FirstMatchWins", "https://openrouter.ai/proxy/api.anthropic.com", "m", "anthropic"},
      {"ClaudePrefix", std::nullopt, "claude-sonnet-4-20250514", "anthropic"},
      {"ClaudePrefixAlone", std::nullopt, "claude-", "anthropic"},
      {"SixBytesTooShort", std::nullopt, "claude", "openai"},
      {"PrefixIsCaseSensitive", std::nullopt, "Claude-x", "openai"},
      {"SlashMeansOpenRouter", std::nullopt, "meta/llama", "openrouter"},
      {"ClaudeBeforeSlash", std::nullopt, "claude-x/y", "anthropic"},
      {"AnythingElse", std::nullopt, "gpt-4.1", "openai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(infer_provider_kind(c.base_url, c.model), c.kind);
  }
}

// The same kind, base URL and key share one provider object; a different key, or the same key
// without the base URL, is another entry. A kind the builder does not know is its error, and
// nothing is cached for it.
TEST_F(InlineRouteTest, CredentialsShareOneProviderObject) {
  const auto shared = server();
  const auto first = resolved(*shared, "openai_compat", "http://127.0.0.1:9", "key-a");
  const auto again = resolved(*shared, "openai_compat", "http://127.0.0.1:9", "key-a");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_EQ(shared->inline_provider_cache().size(), 1u);

  const auto other_key = resolved(*shared, "openai_compat", "http://127.0.0.1:9", "key-b");
  const auto no_base_url = resolved(*shared, "openai_compat", std::nullopt, "key-a");
  const std::set<std::shared_ptr<Provider>> distinct{first, other_key, no_base_url};
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(shared->inline_provider_cache().size(), 3u);

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto route = inline_route(*shared, credentials("key-a", std::nullopt, "Openai"), "gpt-4.1-2025-04-14");
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error().code, FrameworkErrorCode::ProviderError);
    EXPECT_EQ(route.error().message, "Unknown provider kind 'Openai'");
    EXPECT_EQ(shared->inline_provider_cache().size(), 3u);
  }

  // An explicit kind is the provider label; without one it is inferred.
  auto explicit_kind = inline_route(*shared, credentials("key-a", std::nullopt, "openrouter"), "gpt-4");
  ASSERT_TRUE(explicit_kind.has_value());
  EXPECT_EQ(explicit_kind->kind, "openrouter");
  auto inferred = inline_route(*shared, credentials("key-a", "http://127.0.0.1:9"), "gpt-4");
  ASSERT_TRUE(inferred.has_value());
  EXPECT_EQ(inferred->kind, "openai_compat");
  EXPECT_EQ(inferred->provider, first);
}

// The 257th set of credentials evicts the one used longest ago; a reuse makes an entry recent.
TEST_F(InlineRouteTest, TheLeastRecentlyUsedEntryIsEvicted) {
  const auto shared = server();
  std::vector<std::shared_ptr<Provider>> providers;
  for (std::size_t i = 0; i < InlineProviderCache::kCapacity; ++i) {
    providers.push_back(resolved(*shared, "openai", std::nullopt, "key-" + std::to_string(i)));
    clock_->advance(1s);
  }
  EXPECT_EQ(shared->inline_provider_cache().size(), 256u);
  EXPECT_EQ(resolved(*shared, "openai", std::nullopt, "key-0"), providers[0]);
  clock_->advance(1s);

  resolved(*shared, "openai", std::nullopt, "key-256");
  EXPECT_EQ(shared->inline_provider_cache().size(), 256u);
  // key-1 was evicted; key-0 and key-2 were kept.
  EXPECT_EQ(resolved(*shared, "openai", std::nullopt, "key-0"), providers[0]);
  EXPECT_EQ(resolved(*shared, "openai", std::nullopt, "key-2"), providers[2]);
  EXPECT_NE(resolved(*shared, "openai", std::nullopt, "key-1"), providers[1]);
}

// A sweep removes entries idle for 1800 s or more by the monotonic clock; setting the wall clock
// back keeps nothing.
TEST_F(InlineRouteTest, SweepRemovesEntriesIdleForHalfAnHour) {
  const auto shared = server();
  const auto older = resolved(*shared, "openai", std::nullopt, "older");
  clock_->advance(1s);
  const auto newer = resolved(*shared, "openai", std::nullopt, "newer");
  clock_->advance(1799s);
  clock_->set_wall(agent_async::WallTime(std::chrono::hours(-24)));
  inline_provider_cache_sweep_once(*shared);
  EXPECT_EQ(shared->inline_provider_cache().size(), 1u);
  EXPECT_EQ(resolved(*shared, "openai", std::nullopt, "newer"), newer);
  EXPECT_NE(resolved(*shared, "openai", std::nullopt, "older"), older);
}

// The sweep task holds the server weakly: it sweeps at its ticks while the server lives and
// ends at the first tick after the server is released.
TEST_F(InlineRouteTest, SweepTaskEndsAfterTheServerIsReleased) {
  auto shared = server();
  resolved(*shared, "openai", std::nullopt, "stale");
  clock_->advance(1800s);
  const std::weak_ptr<const RuntimeServer> watched = shared;

  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&ended, task = run_inline_provider_sweep(watched, 1ms)]() mutable -> agent_async::Task<void> {
        co_await std::move(task);
        ended = true;
      },
      agent_async::LogCompletion{"sweep task"});
  ASSERT_TRUE(agent_providers::test_support::run_until(io, [&] { return shared->inline_provider_cache().size() == 0; }));
  EXPECT_FALSE(ended);
  shared.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(agent_providers::test_support::run_until(io, [&] { return ended; }));
}

// The first tick passes without a sweep: the first one comes a whole period after the start.
TEST_F(InlineRouteTest, SweepTaskWaitsOnePeriodFirst) {
  const auto shared = server();
  resolved(*shared, "openai", std::nullopt, "stale");
  clock_->advance(1800s);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_inline_provider_sweep(shared, 1h), agent_async::LogCompletion{"sweep task"});
  io.poll();
  EXPECT_EQ(shared->inline_provider_cache().size(), 1u);
}

// An inline "openai_compat" provider against the stand-in model server, with the budget steps
// in the order a call runs them: the server receives the inline key, the usage is priced,
// recorded and charged, and no log line shows the key. With the hard limit already reached no
// request reaches the server at all.
class InlineCallTest : public InlineRouteTest {
 protected:
  static constexpr std::string_view kKey = "sk-inline-0123456789-secret";
  static constexpr std::string_view kModel = "gpt-4.1-2025-04-14";

  // The steps of one call through the inline route.
  static agent_async::Task<std::expected<agent_proto::CompletionResponse, FrameworkError>> call(
      std::shared_ptr<const RuntimeServer> server, CompletionOptions options) {
    const budget_store::BudgetScope scope{"run-5", std::nullopt};
    auto route = inline_route(*server, options, kModel);
    if (!route) co_return std::unexpected(std::move(route).error());
    agent_proto::Context context;
    context.messages.push_back({agent_proto::Role::user, {agent_proto::ContentBlock::Text{"hi"}}});
    const std::uint64_t requested = requested_tokens(estimate_context_tokens(context), options.max_tokens);
    auto checked = co_await check_call_budget(server, std::string(kModel), requested, scope);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    auto answer = co_await route->provider->complete(std::string(kModel), std::move(context), options);
    if (!answer) co_return std::unexpected(annotate_scope(std::move(answer).error(), scope));
    answer->usage = server->providers()->models().priced_usage(kModel, answer->usage);
    record_model_usage(*server, kModel, route->kind, answer->usage, scope);
    auto charged = co_await charge_model_call(server, answer->usage, scope);
    if (!charged) co_return std::unexpected(std::move(charged).error());
    co_return std::move(*answer);
  }

  static void expect_no_line_holds_the_key(const LogCapture& log) {
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(kKey), std::string::npos) << line.text;
  }

  boost::asio::io_context io_;
  ModelServer model_server_{io_.get_executor()};
};

TEST_F(InlineCallTest, CompletesAgainstTheModelServerWithTheInlineKey) {
  LogCapture log;
  model_server_.enqueue(ScriptedAnswer::whole(
      200, "application/json",
      R"({"model":"gpt-4.1-2025-04-14","choices":[{"message":{"content":"Yo"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":1000,"completion_tokens":500}})"));
  const auto shared = server();
  const std::string base_url = "http://inline-user:inline-pass@127.0.0.1:" + std::to_string(model_server_.port());
  auto answer = agent_providers::test_support::run_async(io_, call(shared, credentials(std::string(kKey), base_url)));
  ASSERT_TRUE(answer && answer->has_value()) << (answer ? answer->error().text() : "time-out");
  EXPECT_EQ(agent_proto::encoding::to_text((*answer)->content), R"([{"type":"text","text":"Yo"}])");
  ASSERT_EQ(model_server_.requests().size(), 1u);
  EXPECT_EQ(model_server_.requests()[0].header("Authorization"), "Bearer " + std::string(kKey));

  // The reported usage is priced at the model's prices and charged under the scope.
  const double priced = 1000 * 2.0 / 1000000 + 500 * 8.0 / 1000000;
  EXPECT_EQ((*answer)->usage.cost_usd, priced);
  EXPECT_EQ(test_support::cumulative(shared->budget()).cost_usd, priced);
  EXPECT_EQ(test_support::dag_total(shared->budget(), "run-5").cost_usd, priced);
  EXPECT_NE(shared->metrics().render().find("quelmo_llm_completions_total{provider=\"openai_compat\"} 1\n"),
            std::string::npos);

  // The use is logged with the kind and the host alone.
  bool logged = false;
  for (const auto& line : log.lines()) {
    if (line.text == "Inline LLM credentials in use kind=openai_compat host=127.0.0.1") {
      EXPECT_EQ(line.level, agent_log::Level::info);
      EXPECT_EQ(line.target, "agent_runtime::llm");
      logged = true;
    }
    EXPECT_EQ(line.text.find("inline-pass"), std::string::npos) << line.text;
  }
  EXPECT_TRUE(logged);
  expect_no_line_holds_the_key(log);
}

TEST_F(InlineCallTest, HardLimitReachedCallsNoProvider) {
  LogCapture log;
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.budget.hard_limit_usd = 1.0;
  const auto shared = server(std::move(config));
  ASSERT_EQ(test_support::charge(shared->budget(), {}, test_support::usage_costing(1.0)),
            budget::BudgetDecision::HardLimit);
  auto answer =
      agent_providers::test_support::run_async(io_, call(shared, credentials(std::string(kKey), model_server_.base_url())));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code, FrameworkErrorCode::BudgetHardLimit);
  EXPECT_EQ(model_server_.requests().size(), 0u);
  EXPECT_EQ(model_server_.connections(), 0);
  expect_no_line_holds_the_key(log);
}

// The key never crosses a network in clear: plain http to a host that is not loopback is
// refused before anything is sent, and the refusal names the host, not the key.
TEST_F(InlineCallTest, PlainHttpToAnotherHostIsRefused) {
  LogCapture log;
  const auto shared = server();
  auto answer = agent_providers::test_support::run_async(
      io_, call(shared, credentials(std::string(kKey), "http://192.0.2.10:9/v1", "openai_compat")));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code, FrameworkErrorCode::ProviderError);
  EXPECT_EQ(answer->error().message,
            "HTTP error: refusing to send credentials over plain http to '192.0.2.10', which is not a loopback "
            "address; use https");
  EXPECT_EQ(answer->error().text().find(kKey), std::string::npos);
  ASSERT_TRUE(answer->error().details.has_value());
  EXPECT_EQ((*answer->error().details)["scope"], agent_proto::Json::parse(R"({"dag_id":"run-5","worker_name":null})"));
  expect_no_line_holds_the_key(log);
}

}  // namespace
}  // namespace agent_runtime::llm
