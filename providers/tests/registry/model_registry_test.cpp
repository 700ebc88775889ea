/*
 * Tests ModelRegistry: the built-in table of four models, exact-id lookup, per-million-token
 * pricing, and priced_usage, which counts cache tokens as input. The one-time warning for unpriced
 * models is tracked across every registry in the process, not per instance. register_model
 * replaces or adds entries and rejects prices that are not finite or are below zero. Expectations
 * compare the codec's text form of ModelDef, so every field and its default is pinned.
 */
#include "agent_providers/registry/model_registry.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/log_capture.hpp"

namespace agent_providers::registry {
namespace {

using agent_proto::ModelDef;
using agent_proto::encoding::to_text;

// The exact warning text. The logged line appends " model=<id>" after it.
constexpr std::string_view kWarning =
    "No pricing data registered for model; cost_usd will be 0.0 for every call. Set QUELMO_MODEL_<ID>_COST_INPUT and "
    "QUELMO_MODEL_<ID>_COST_OUTPUT (USD per 1M tokens) or add a [models.<id>] block in framework.toml so cost-cap "
    "interceptors and budget tracking work.";

TEST(ModelRegistryTest, HoldsTheBuiltInModels) {
  const ModelRegistry models;
  const std::vector<std::string> ids = {"claude-opus-4-20250514", "claude-sonnet-4-20250514", "gpt-4.1-2025-04-14",
                                        "openrouter/auto"};
  // list() returns the ids in sorted order.
  EXPECT_EQ(models.list(), ids);
  ASSERT_EQ(models.all().size(), 4u);
  struct Case {
    std::string_view id;
    std::string_view model;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4-20250514",
       R"({"id":"claude-sonnet-4-20250514","name":"Claude Sonnet 4","provider":"anthropic","api":"anthropic-messages",)"
       R"("context_window":200000,"max_tokens":16384,"cost_per_1m_input":3.0,"cost_per_1m_output":15.0,)"
       R"("supports_images":true,"supports_thinking":true,"supports_tools":true})"},
      {"claude-opus-4-20250514",
       R"({"id":"claude-opus-4-20250514","name":"Claude Opus 4","provider":"anthropic","api":"anthropic-messages",)"
       R"("context_window":200000,"max_tokens":32768,"cost_per_1m_input":15.0,"cost_per_1m_output":75.0,)"
       R"("supports_images":true,"supports_thinking":true,"supports_tools":true})"},
      {"gpt-4.1-2025-04-14",
       R"({"id":"gpt-4.1-2025-04-14","name":"GPT-4.1","provider":"openai","api":"openai-completions",)"
       R"("context_window":1047576,"max_tokens":32768,"cost_per_1m_input":2.0,"cost_per_1m_output":8.0,)"
       R"("supports_images":true,"supports_thinking":false,"supports_tools":true})"},
      {"openrouter/auto",
       R"({"id":"openrouter/auto","name":"OpenRouter auto-routed","provider":"openrouter","api":"openai-completions",)"
       R"("context_window":128000,"max_tokens":4096,"cost_per_1m_input":5.0,"cost_per_1m_output":15.0,)"
       R"("supports_images":false,"supports_thinking":false,"supports_tools":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ModelDef* model = models.get(c.id);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(to_text(*model), c.model);
  }
  // Lookup is case-sensitive, and an empty id finds nothing.
  EXPECT_EQ(models.get("Claude-Sonnet-4-20250514"), nullptr);
  EXPECT_EQ(models.get(""), nullptr);
}

// cost = tokens_in * cost_per_1m_input / 1e6 + tokens_out * cost_per_1m_output / 1e6. For sonnet
// with 1000 in and 500 out: 1000 * 3 / 1e6 = 0.003 and 500 * 15 / 1e6 = 0.0075. Expected values
// use the same double arithmetic, so EXPECT_EQ can compare exactly.
TEST(ModelRegistryTest, CalculatesCost) {
  const ModelRegistry models;
  struct Case {
    std::string_view model;
    std::uint64_t tokens_in;
    std::uint64_t tokens_out;
    double cost;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4-20250514", 1000000, 1000000, 18.0},
      {"claude-sonnet-4-20250514", 1000, 500, 0.003 + 0.0075},
      {"claude-sonnet-4-20250514", 0, 0, 0.0},
      {"gpt-4.1-2025-04-14", 175, 10, 175 * 2.0 / 1000000 + 10 * 8.0 / 1000000},
      {"claude-opus-4-20250514", 2000000, 0, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(models.calculate_cost(c.model, c.tokens_in, c.tokens_out), c.cost);
  }
  // The two documented examples, as decimal numbers.
  EXPECT_DOUBLE_EQ(models.calculate_cost("claude-sonnet-4-20250514", 1000, 500), 0.0105);
  // Decimal literals such as 0.0105 need not equal the computed double bit for bit, so
  // EXPECT_DOUBLE_EQ allows a few ulps. 175 * 2 / 1e6 + 10 * 8 / 1e6 = 0.00035 + 0.00008.
  EXPECT_DOUBLE_EQ(models.calculate_cost("gpt-4.1-2025-04-14", 175, 10), 0.00043);
  // The largest counts stay finite.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The uint64 maximum becomes about 1.8e19 as a double, and times 75 / 1e6 that is far below the
  // double range.
  EXPECT_TRUE(std::isfinite(models.calculate_cost("claude-opus-4-20250514", max, max)));
}

// The cost rule of every model call: cache reads and writes count as input tokens, the sum
// saturates, and whatever cost the usage carried is replaced.
TEST(ModelRegistryTest, PricesUsageWithCacheTokensAsInput) {
  const ModelRegistry models;
  // Priced input is tokens_in + cache_read_tokens + cache_write_tokens, clamped at the uint64
  // maximum. For example 1000 + 200 + 300 = 1500, and max + max gives max instead of wrapping. The
  // usage's own cost_usd, such as 99.0, is overwritten.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view name;
    std::string_view model;
    agent_proto::UsageStats usage;
    std::uint64_t priced_in;
    std::uint64_t priced_out;
  };
  const std::vector<Case> cases = {
      {"CacheTokensAreInput", "claude-sonnet-4-20250514", {1000, 50, 200, 300, 99.0}, 1500, 50},
      {"NoCacheTokens", "gpt-4.1-2025-04-14", {175, 10, 0, 0, 0.0}, 175, 10},
      {"InputSumSaturates", "claude-opus-4-20250514", {max, 1, max, 5, 0.0}, max, 1},
      {"UnpricedModelCostsNothing", "unpriced-for-the-cost-rule", {10, 10, 10, 10, 7.5}, 30, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agent_proto::UsageStats priced = models.priced_usage(c.model, c.usage);
    EXPECT_EQ(priced.cost_usd, models.calculate_cost(c.model, c.priced_in, c.priced_out));
    // The counts are the call's, unchanged.
    EXPECT_EQ(priced.tokens_in, c.usage.tokens_in);
    EXPECT_EQ(priced.tokens_out, c.usage.tokens_out);
    EXPECT_EQ(priced.cache_read_tokens, c.usage.cache_read_tokens);
    EXPECT_EQ(priced.cache_write_tokens, c.usage.cache_write_tokens);
  }
  // 1500 * 3 / 1e6 + 50 * 15 / 1e6 = 0.0045 + 0.00075 = 0.00525, the cache tokens billed at the
  // input price.
  EXPECT_DOUBLE_EQ(models.priced_usage("claude-sonnet-4-20250514", {1000, 50, 200, 300, 99.0}).cost_usd,
                   1500 * 3.0 / 1000000 + 50 * 15.0 / 1000000);
}

// A second registry does not warn again for model a, so the set of warned ids is process-wide.
// These ids differ from the unpriced id used in the cost-rule test, so that test's warning cannot
// hide one expected here.
TEST(ModelRegistryTest, WarnsOncePerUnpricedModelInTheProcess) {
  agent_proto::test_support::LogCapture capture;
  const ModelRegistry first;
  EXPECT_EQ(first.calculate_cost("unpriced-model-a", 1000, 1000), 0.0);
  EXPECT_EQ(first.calculate_cost("unpriced-model-a", 5, 5), 0.0);
  const ModelRegistry second;
  EXPECT_EQ(second.calculate_cost("unpriced-model-a", 1, 1), 0.0);
  EXPECT_EQ(second.calculate_cost("unpriced-model-b", 1, 1), 0.0);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, agent_log::Level::warn);
  EXPECT_EQ(lines[0].text, std::string(kWarning) + " model=unpriced-model-a");
  EXPECT_EQ(lines[1].text, std::string(kWarning) + " model=unpriced-model-b");
}

// Registering an existing id replaces the entry in place: the count stays 4, fields left unset
// come back as zero or false, and pricing follows the new numbers, 1M in + 1M out = 1.0.
TEST(ModelRegistryTest, RegisteredModelReplacesTheEntry) {
  ModelRegistry models;
  ModelDef replacement;
  replacement.id = "claude-sonnet-4-20250514";
  replacement.name = "Mine";
  replacement.provider = "proxy";
  replacement.cost_per_1m_input = 1.0;
  replacement.cost_per_1m_output = 0.0;
  replacement.base_url = "https://proxy.example";
  ASSERT_TRUE(models.register_model(replacement).has_value());
  EXPECT_EQ(models.list().size(), 4u);
  const ModelDef* stored = models.get("claude-sonnet-4-20250514");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(
      to_text(*stored),
      R"({"id":"claude-sonnet-4-20250514","name":"Mine","provider":"proxy","api":"anthropic-messages",)"
      R"("context_window":0,"max_tokens":0,"cost_per_1m_input":1.0,"cost_per_1m_output":0.0,)"
      R"("supports_images":false,"supports_thinking":false,"supports_tools":false,"base_url":"https://proxy.example"})");
  EXPECT_EQ(models.calculate_cost("claude-sonnet-4-20250514", 1000000, 1000000), 1.0);

  // A new id is added and counted, and its zero default prices cost nothing.
  ModelDef added;
  added.id = "local/llama";
  ASSERT_TRUE(models.register_model(added).has_value());
  EXPECT_EQ(models.list().size(), 5u);
  EXPECT_EQ(models.calculate_cost("local/llama", 1000, 1000), 0.0);
}

TEST(ModelRegistryTest, RefusesPricesThatAreNotFiniteOrNegative) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view name;
    double input;
    double output;
    std::string_view field;
  };
  const std::vector<Case> cases = {
      {"NaNInput", kNaN, 1.0, "cost_per_1m_input"},
      {"InfiniteOutput", 1.0, kInfinity, "cost_per_1m_output"},
      {"NegativeInput", -0.5, 1.0, "cost_per_1m_input"},
      {"NegativeInfinityOutput", 0.0, -kInfinity, "cost_per_1m_output"},
  };
  // Each case starts from a fresh registry, so the check that the built-in price stays 2.0 shows
  // that one rejected registration leaves the earlier entry untouched. The error names the first
  // bad field in its message and in its details.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRegistry models;
    ModelDef model;
    model.id = "gpt-4.1-2025-04-14";
    model.cost_per_1m_input = c.input;
    model.cost_per_1m_output = c.output;
    auto stored = models.register_model(model);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().code, agent_proto::FrameworkErrorCode::ProviderError);
    EXPECT_EQ(stored.error().message, "Model 'gpt-4.1-2025-04-14' has an invalid price: " + std::string(c.field) +
                                          " must be a finite number not below zero");
    ASSERT_TRUE(stored.error().details.has_value());
    EXPECT_EQ(agent_proto::json::dump(*stored.error().details),
              R"({"field":")" + std::string(c.field) + R"(","model":"gpt-4.1-2025-04-14"})");
    EXPECT_FALSE(stored.error().retryable);
    // The earlier entry stays.
    EXPECT_EQ(models.get("gpt-4.1-2025-04-14")->cost_per_1m_input, 2.0);
  }
}

}  // namespace
}  // namespace agent_providers::registry
