/*
 * Holds model definitions keyed by id, seeded with four built-ins, and prices token usage with
 * them. `register_model` checks both prices before adding or replacing an entry. `calculate_cost`
 * looks a model up; for an unknown id it warns once through the process-wide `WarnedModels` set
 * and returns zero. `priced_usage` adds cache tokens to input tokens before pricing.
 */
#include "agent_providers/registry/model_registry.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "provider_failure.hpp"
#include "warned_models.hpp"

namespace agent_providers::registry {

namespace {

using agent_proto::ApiType;
using agent_proto::ModelDef;

// Every built-in is marked as supporting tools; the two doubles are the prices per one million
// input and output tokens.
ModelDef built_in(std::string id, std::string name, std::string provider, ApiType api, std::uint64_t context_window,
                  std::uint64_t max_tokens, double input, double output, bool images, bool thinking) {
  ModelDef model;
  model.id = std::move(id);
  model.name = std::move(name);
  model.provider = std::move(provider);
  model.api = api;
  model.context_window = context_window;
  model.max_tokens = max_tokens;
  model.cost_per_1m_input = input;
  model.cost_per_1m_output = output;
  model.supports_images = images;
  model.supports_thinking = thinking;
  model.supports_tools = true;
  return model;
}

// NaN, infinities and negatives are rejected; zero is a valid price.
bool is_valid_price(double price) { return std::isfinite(price) && price >= 0.0; }

// Clamps at the uint64 maximum instead of wrapping: with a = max - 1 and b = 5, 5 > 1, so max is
// returned.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

ModelRegistry::ModelRegistry() {
  const ModelDef defaults[] = {
      built_in("claude-sonnet-4-20250514", "Claude Sonnet 4", "anthropic", ApiType::anthropic_messages, 200000, 16384,
               3.0, 15.0, true, true),
      built_in("claude-opus-4-20250514", "Claude Opus 4", "anthropic", ApiType::anthropic_messages, 200000, 32768, 15.0,
               75.0, true, true),
      built_in("gpt-4.1-2025-04-14", "GPT-4.1", "openai", ApiType::openai_completions, 1047576, 32768, 2.0, 8.0, true,
               false),
      built_in("openrouter/auto", "OpenRouter auto-routed", "openrouter", ApiType::openai_completions, 128000, 4096,
               5.0, 15.0, false, false),
  };
  // If two defaults shared an id, `insert_or_assign` would keep the later one.
  for (const auto& model : defaults) models_.insert_or_assign(model.id, model);
}

const ModelDef* ModelRegistry::get(std::string_view id) const {
  auto found = models_.find(id);
  // Null for an unknown id; callers test for it rather than getting an error.
  return found == models_.end() ? nullptr : &found->second;
}

std::vector<std::reference_wrapper<const ModelDef>> ModelRegistry::all() const {
  std::vector<std::reference_wrapper<const ModelDef>> out;
  out.reserve(models_.size());
  for (const auto& [id, model] : models_) out.emplace_back(model);
  return out;
}

std::vector<std::string> ModelRegistry::list() const {
  std::vector<std::string> out;
  out.reserve(models_.size());
  for (const auto& [id, model] : models_) out.push_back(id);
  return out;
}

std::expected<void, agent_proto::FrameworkError> ModelRegistry::register_model(ModelDef model) {
  const std::pair<std::string_view, double> prices[] = {{"cost_per_1m_input", model.cost_per_1m_input},
                                                        {"cost_per_1m_output", model.cost_per_1m_output}};
  // Input is checked before output, so a model with both prices bad reports only
  // `cost_per_1m_input`.
  for (const auto& [field, price] : prices) {
    if (is_valid_price(price)) continue;
    return std::unexpected(
        provider_failure(
            agent_proto::FrameworkErrorCode::ProviderError,
            fmt::format("Model '{}' has an invalid price: {} must be a finite number not below zero", model.id, field),
            false)
            .with_details(agent_proto::Json{{"model", model.id}, {"field", field}}));
  }
  // The id is copied first because `model` is moved into the map in the same call, and the order
  // in which the two arguments are evaluated is unspecified.
  std::string id = model.id;
  models_.insert_or_assign(std::move(id), std::move(model));
  return {};
}

// Example: 1,000 input and 500 output tokens at 3.0 and 15.0 give 0.003 + 0.0075 = 0.0105.
double ModelRegistry::calculate_cost(std::string_view model, std::uint64_t tokens_in, std::uint64_t tokens_out) const {
  if (const ModelDef* found = get(model)) {
    return static_cast<double>(tokens_in) * found->cost_per_1m_input / 1000000.0 +
           static_cast<double>(tokens_out) * found->cost_per_1m_output / 1000000.0;
  }
  // An unknown model costs 0.0 rather than failing, and its warning appears at most once per id in
  // the process.
  WarnedModels::process_wide().warn_once(model);
  return 0.0;
}

agent_proto::UsageStats ModelRegistry::priced_usage(std::string_view model, agent_proto::UsageStats usage) const {
  // Cache reads and writes are priced as input tokens.
  const std::uint64_t tokens_in =
      saturating_sum(saturating_sum(usage.tokens_in, usage.cache_read_tokens), usage.cache_write_tokens);
  // Any `cost_usd` already set is overwritten. Example: 100 input, 50 cache-read and 25
  // cache-write tokens are priced as 175 input tokens.
  usage.cost_usd = calculate_cost(model, tokens_in, usage.tokens_out);
  return usage;
}

}  // namespace agent_providers::registry
