#pragma once

// The table of known models: for each model id (compared exactly) its provider, API, limits,
// capabilities and prices, and the cost of a call from those prices. It starts with four built-in
// models; the runtime adds the models of its configuration while it starts, and shares the table
// read-only afterwards. It does not route calls; the provider registry does.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/model_def.hpp"
#include "agent_proto/types/usage_stats.hpp"

namespace agent_providers::registry {

class ModelRegistry {
 public:
  // The four built-in models: "claude-sonnet-4-20250514", "claude-opus-4-20250514",
  // "gpt-4.1-2025-04-14" and "openrouter/auto".
  ModelRegistry();

  // The definition stored under `id`, or nullptr. The pointer stays valid until the entry is
  // replaced.
  const agent_proto::ModelDef* get(std::string_view id) const;
  // Every stored definition, in ascending id order.
  std::vector<std::reference_wrapper<const agent_proto::ModelDef>> all() const;
  // Every stored id, in ascending order.
  std::vector<std::string> list() const;

  // Stores `model` under its id, replacing an entry already there. Prices must be finite and
  // not negative, so that every cost is a number that can be written and read back; otherwise
  // PROVIDER_ERROR "Model '{id}' has an invalid price: {field} must be a finite number not below
  // zero" with details {"field", "model"}, not retryable, and nothing is stored. Not thread-safe:
  // only while the table is being built.
  [[nodiscard]] std::expected<void, agent_proto::FrameworkError> register_model(agent_proto::ModelDef model);

  // The cost in US dollars of `tokens_in` input and `tokens_out` output tokens of `model`: each
  // count times its price per million tokens, divided by one million, the two added. A model
  // that is not stored costs 0.0, and the first such call for an id in the process logs one
  // warning naming the model (its first 256 bytes); the process remembers the first 1024 such
  // ids only, and ids beyond them are neither warned about nor kept. Thread-safe.
  double calculate_cost(std::string_view model, std::uint64_t tokens_in, std::uint64_t tokens_out) const;

  // The cost rule of every model call: `usage` with `cost_usd` replaced by the cost of `model`
  // (`calculate_cost`) for tokens_in + cache_read_tokens + cache_write_tokens input tokens (the
  // sum saturating at 2^64-1) and tokens_out output tokens. Whatever cost `usage` held is
  // overwritten. Thread-safe.
  [[nodiscard]] agent_proto::UsageStats priced_usage(std::string_view model, agent_proto::UsageStats usage) const;

 private:
  std::map<std::string, agent_proto::ModelDef, std::less<>> models_;
};

}  // namespace agent_providers::registry
