/*
 * Checks how ProviderRegistry sends completions and streams to registered providers, either by
 * model or by provider name, how it prices completed answers from its model table, and how it
 * builds its refusal errors. FakeProvider stands in for real backends. It returns a fixed usage or
 * a fixed error and records each model it was asked for, so a test can see which provider a call
 * reached. The fixture starts from the registry's default model table and registers two fakes.
 * Free coroutines wrap each registry call so run_async can drive it on the fixture's io_context.
 */
#include "agent_providers/registry/provider_registry.hpp"

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/stream/channel_stream_receiver.hpp"
#include "stream/event_channel.hpp"
#include "support/run_async.hpp"
#include "support/stream_consumer.hpp"

namespace agent_providers::registry {
namespace {

using agent_proto::CompletionResponse;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::UsageStats;
using test_support::run_async;

// A provider that answers every call with a fixed usage (or a fixed error) and records the
// models it was asked for.
class FakeProvider final : public Provider {
 public:
  // Every call reports usage_, and error_ stays empty, so complete succeeds.
  FakeProvider(std::string name, UsageStats usage) : name_(std::move(name)), usage_(usage) {}
  // The name is fixed and no usage is supplied, so every complete call returns this error instead.
  explicit FakeProvider(FrameworkError error) : name_("failing"), error_(std::move(error)) {}

  std::string name() const override { return name_; }
  // The model is recorded before the error check, so failed calls are recorded too. The response
  // carries a fixed model string that differs from any requested model, so tests can see which
  // model the caller gets back.
  agent_async::Task<ProviderResult<CompletionResponse>> complete(std::string model, agent_proto::Context,
                                                                 CompletionOptions) const override {
    models_.push_back(model);
    if (error_) co_return std::unexpected(*error_);
    CompletionResponse response;
    response.model = "reported-by-service";
    response.usage = usage_;
    co_return response;
  }
  agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> stream(std::string model, agent_proto::Context,
                                                                            CompletionOptions) const override {
    // The channel is filled and finished before the receiver exists. One event in a channel of
    // capacity 4 does not wait for a reader, so these co_awaits complete at once and the receiver
    // later reads the usage and then the end.
    models_.push_back(model);
    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<stream::EventChannel>(executor, 4);
    co_await channel->send(agent_proto::StreamEvent(usage_));
    co_await channel->finish();
    // The receiver is named with the requested model, which is the model the assembled streamed
    // answer reports.
    co_return std::make_unique<stream::ChannelStreamReceiver>(channel, model);
  }
  bool supports_model(std::string_view) const override { return true; }
  std::vector<std::string> list_models() const override { return {}; }

  // Every model passed to complete or stream, in call order.
  const std::vector<std::string>& models() const { return models_; }

 private:
  std::string name_;
  UsageStats usage_;
  std::optional<FrameworkError> error_;
  // This is mutable because complete and stream are const overrides that still record their calls.
  mutable std::vector<std::string> models_;
};

// Each wrapper turns one registry call into a boost::asio awaitable with an empty Context and
// default options, so run_async can drive it on the test's io_context.
boost::asio::awaitable<ProviderResult<CompletionResponse>> complete(const ProviderRegistry& registry,
                                                                    std::string model) {
  auto answer = co_await registry.complete(std::move(model), agent_proto::Context{}, CompletionOptions{});
  co_return answer;
}

boost::asio::awaitable<ProviderResult<CompletionResponse>> complete_named(const ProviderRegistry& registry,
                                                                          std::string provider, std::string model) {
  auto answer = co_await registry.complete_via_provider_name(std::move(provider), std::move(model),
                                                             agent_proto::Context{}, CompletionOptions{});
  co_return answer;
}

boost::asio::awaitable<ProviderResult<CompletionResponse>> complete_via(const ProviderRegistry& registry,
                                                                        std::shared_ptr<const Provider> provider,
                                                                        std::string model) {
  auto answer = co_await registry.complete_via(std::move(provider), std::move(model), agent_proto::Context{},
                                               CompletionOptions{});
  co_return answer;
}

class ProviderRegistryTest : public ::testing::Test {
 protected:
  // Registration happens in the constructor body, after every member initializer has run, so both
  // fakes already exist.
  ProviderRegistryTest() {
    registry_.register_provider("anthropic", anthropic_);
    registry_.register_provider("openai", openai_);
  }

  boost::asio::io_context io_;
  // The default table maps model ids to providers and prices. It holds four models, and the
  // provider of one of them is never registered in this fixture.
  ProviderRegistry registry_ = ProviderRegistry::with_default_models();
  // The 9.0 cost this fake reports never becomes the priced answer's cost, which shows that
  // complete replaces cost_usd with its own price.
  std::shared_ptr<FakeProvider> anthropic_ =
      std::make_shared<FakeProvider>("anthropic", UsageStats{1000, 500, 0, 0, 9.0});
  // The 50 cache reads and 25 cache writes are what the pricing case adds to the input count.
  std::shared_ptr<FakeProvider> openai_ = std::make_shared<FakeProvider>("openai", UsageStats{100, 10, 50, 25, 0.0});
};

TEST_F(ProviderRegistryTest, RoutesByModelAndPricesTheAnswer) {
  struct Case {
    std::string_view model;
    double cost;
  };
  // First case: 1000 input tokens at 3.0 plus 500 output tokens at 15.0 USD per 1M gives 0.003 +
  // 0.0075 = 0.0105. Second case: 175 input tokens at 2.0 plus 10 output tokens at 8.0 gives
  // 0.00035 + 0.00008 = 0.00043.
  const std::vector<Case> cases = {
      {"claude-sonnet-4-20250514", 1000 * 3.0 / 1000000 + 500 * 15.0 / 1000000},
      // Cache reads and writes are priced as input: 175 input tokens.
      {"gpt-4.1-2025-04-14", 175 * 2.0 / 1000000 + 10 * 8.0 / 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto answer = run_async(io_, complete(registry_, std::string(c.model)));
    // The outer check is that the coroutine finished. The inner check is that the registry
    // returned a response rather than an error.
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ((*answer)->usage.cost_usd, c.cost);
    // The answer's own model is kept; the requested one is priced.
    EXPECT_EQ((*answer)->model, "reported-by-service");
  }
  // Each fake saw only its own model, so the provider was chosen from the model table.
  EXPECT_EQ(anthropic_->models(), std::vector<std::string>{"claude-sonnet-4-20250514"});
  EXPECT_EQ(openai_->models(), std::vector<std::string>{"gpt-4.1-2025-04-14"});
}

TEST_F(ProviderRegistryTest, RefusesUnroutableCalls) {
  // An id that is absent from the model table fails as not found and cannot be retried.
  auto unknown = run_async(io_, complete(registry_, "no-such-model"));
  ASSERT_TRUE(unknown && !unknown->has_value());
  EXPECT_EQ(unknown->error().code, FrameworkErrorCode::ProviderModelNotFound);
  EXPECT_EQ(unknown->error().message, "Model 'no-such-model' not registered");
  EXPECT_FALSE(unknown->error().retryable);
  // The exact dumped text fixes both the key order and the order of available_models, which here
  // lists all four default models.
  EXPECT_EQ(agent_proto::json::dump(*unknown->error().details),
            R"({"available_models":["claude-opus-4-20250514","claude-sonnet-4-20250514","gpt-4.1-2025-04-14",)"
            R"("openrouter/auto"],"model":"no-such-model"})");

  // The model is known but its provider was never registered. This gives a different code, a
  // configuration hint in the message, and details listing the registered providers.
  auto no_provider = run_async(io_, complete(registry_, "openrouter/auto"));
  ASSERT_TRUE(no_provider && !no_provider->has_value());
  EXPECT_EQ(no_provider->error().code, FrameworkErrorCode::ProviderError);
  EXPECT_EQ(no_provider->error().message,
            "Provider 'openrouter' required by model 'openrouter/auto' is not registered. Configure "
            "[providers.openrouter] in the runtime config with an API key.");
  EXPECT_FALSE(no_provider->error().retryable);
  EXPECT_EQ(agent_proto::json::dump(*no_provider->error().details),
            R"({"model":"openrouter/auto","provider":"openrouter","registered_providers":["anthropic","openai"]})");

  // For a call by provider name, the details carry only the provider and the registered providers.
  // The model appears nowhere in the error.
  auto named = run_async(io_, complete_named(registry_, "ollama", "llama3"));
  ASSERT_TRUE(named && !named->has_value());
  EXPECT_EQ(named->error().code, FrameworkErrorCode::ProviderError);
  EXPECT_EQ(named->error().message,
            "Provider 'ollama' requested by a named LLM endpoint is not registered. Configure [providers.ollama] in "
            "the runtime config.");
  EXPECT_EQ(agent_proto::json::dump(*named->error().details),
            R"({"provider":"ollama","registered_providers":["anthropic","openai"]})");
}

TEST_F(ProviderRegistryTest, NamedProviderTakesUnregisteredModels) {
  // The named provider receives the call even though gpt-unlisted is not in the model table, and
  // the cost comes back 0.0.
  auto answer = run_async(io_, complete_named(registry_, "openai", "gpt-unlisted"));
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->usage.cost_usd, 0.0);
  EXPECT_EQ(openai_->models(), std::vector<std::string>{"gpt-unlisted"});
}

TEST_F(ProviderRegistryTest, CompleteViaAnyProvider) {
  // 2,000,000 input tokens priced at this model's input rate give 30.0, so that rate is 15.0 USD
  // per 1M. The provider is used even though it was never registered.
  auto outside = std::make_shared<FakeProvider>("outside", UsageStats{2000000, 0, 0, 0, 0.0});
  auto answer = run_async(io_, complete_via(registry_, outside, "claude-opus-4-20250514"));
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->usage.cost_usd, 30.0);

  // A provider's own error comes back equal to what it returned, with the same code and message.
  auto failing = std::make_shared<FakeProvider>(FrameworkError(FrameworkErrorCode::ProviderRateLimited, "slow"));
  auto failed = run_async(io_, complete_via(registry_, failing, "claude-opus-4-20250514"));
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error(), FrameworkError(FrameworkErrorCode::ProviderRateLimited, "slow"));

  // Input, cache read and cache write counts are all at the maximum. Their sum saturates at kMax
  // instead of wrapping, so the cost is kMax times the 15.0 input rate, and zero output adds
  // nothing.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto huge = std::make_shared<FakeProvider>("huge", UsageStats{kMax, 0, kMax, kMax, 0.0});
  auto saturated = run_async(io_, complete_via(registry_, huge, "claude-opus-4-20250514"));
  ASSERT_TRUE(saturated && saturated->has_value());
  EXPECT_EQ((*saturated)->usage.cost_usd, static_cast<double>(kMax) * 15.0 / 1000000);
}

// consume_stream opens a stream through the registry and reads it to its end. The outcome carries
// either the assembled response or the error.
boost::asio::awaitable<test_support::StreamOutcome> stream(const ProviderRegistry& registry, std::string model) {
  return test_support::consume_stream(registry, std::move(model), agent_proto::Context{}, CompletionOptions{});
}

// Streamed answers keep the provider's own usage, including its 9.0 cost, instead of being priced.
// They report the requested model because the fake names its receiver with it.
TEST_F(ProviderRegistryTest, StreamsWithoutPricing) {
  auto outcome = run_async(io_, stream(registry_, "claude-sonnet-4-20250514"));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->error.has_value());
  EXPECT_EQ(outcome->response.usage, (UsageStats{1000, 500, 0, 0, 9.0}));
  EXPECT_EQ(outcome->response.model, "claude-sonnet-4-20250514");
  EXPECT_EQ(anthropic_->models(), std::vector<std::string>{"claude-sonnet-4-20250514"});
}

TEST_F(ProviderRegistryTest, RefusesUnroutableStreams) {
  struct Case {
    std::string_view model;
    FrameworkErrorCode code;
    std::string_view message;
  };
  // Stream refusals use the same codes as complete, but they carry only the first sentence of the
  // message and no details.
  const std::vector<Case> cases = {
      {"no-such-model", FrameworkErrorCode::ProviderModelNotFound, "Model 'no-such-model' not registered"},
      {"openrouter/auto", FrameworkErrorCode::ProviderError,
       "Provider 'openrouter' required by model 'openrouter/auto' is not registered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto outcome = run_async(io_, stream(registry_, std::string(c.model)));
    ASSERT_TRUE(outcome && outcome->error.has_value());
    EXPECT_EQ(outcome->error->code, c.code);
    EXPECT_EQ(outcome->error->message, c.message);
    EXPECT_FALSE(outcome->error->retryable);
    EXPECT_FALSE(outcome->error->details.has_value());
  }
}

// Registering an existing name again replaces its provider without adding a second entry to
// provider_names.
TEST_F(ProviderRegistryTest, RegistersProvidersAndModels) {
  EXPECT_EQ(registry_.provider_names(), (std::vector<std::string>{"anthropic", "openai"}));
  auto replacement = std::make_shared<FakeProvider>("openai-2", UsageStats{});
  registry_.register_provider("openai", replacement);
  EXPECT_EQ(registry_.provider_names(), (std::vector<std::string>{"anthropic", "openai"}));
  EXPECT_EQ(registry_.provider("openai"), replacement);
  EXPECT_EQ(registry_.provider("missing"), nullptr);

  // Registering a model whose id is already in the default table replaces that entry. The count
  // stays at 4, and calls for it now go to the provider named here.
  agent_proto::ModelDef model;
  model.id = "openrouter/auto";
  model.provider = "openai";
  model.cost_per_1m_input = 1.0;
  ASSERT_TRUE(registry_.register_model(model).has_value());
  ASSERT_NE(registry_.get_model("openrouter/auto"), nullptr);
  EXPECT_EQ(registry_.get_model("openrouter/auto")->provider, "openai");
  EXPECT_EQ(registry_.models().list().size(), 4u);
  // The call reaches the replacement provider, which now holds the name this model points to.
  auto answer = run_async(io_, complete(registry_, "openrouter/auto"));
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(replacement->models(), std::vector<std::string>{"openrouter/auto"});
}

}  // namespace
}  // namespace agent_providers::registry
