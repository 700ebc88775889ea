/*
 * Implements the bounded, mutex-guarded set of model names that have already triggered the
 * missing-pricing warning.
 */
#include "warned_models.hpp"

#include "agent_log/dispatch.hpp"

namespace agent_providers::registry {

namespace {

constexpr std::string_view kWarnedModelsLogTarget = "agent_providers::registry";
constexpr std::string_view kMissingPricing =
    "No pricing data registered for model; cost_usd will be 0.0 for every call. Set QUELMO_MODEL_<ID>_COST_INPUT and "
    "QUELMO_MODEL_<ID>_COST_OUTPUT (USD per 1M tokens) or add a [models.<id>] block in framework.toml so cost-cap "
    "interceptors and budget tracking work.";

// The first `limit` bytes of `text`, fewer when the byte after them continues a UTF-8 character.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

void WarnedModels::warn_once(std::string_view model) {
  const std::string_view name = cut(model, kMaxNameBytes);
  {
    std::lock_guard lock(mutex_);
    // A full set drops new names without warning. Membership is tested and the name inserted under
    // one lock, so two racing callers with one id cannot both insert.
    if (names_.size() >= capacity_ || names_.contains(name)) return;
    names_.emplace(name);
  }
  // `name` views the caller's string, which is still alive for this call.
  agent_log::warn(kWarnedModelsLogTarget, kMissingPricing, {{"model", name}});
}

std::size_t WarnedModels::size() const {
  std::lock_guard lock(mutex_);
  return names_.size();
}

WarnedModels& WarnedModels::process_wide() {
  // A function-local static, created on first use with thread-safe initialisation.
  static WarnedModels instance;
  return instance;
}

}  // namespace agent_providers::registry
