/*
 * Builds a provider registry from the runtime config. It starts from the default models and
 * registers each configured model, with its overrides laid over a known definition. It then turns
 * each provider entry with a usable key into an adapter and registers it under the entry's name.
 * An entry without a key, or whose build fails, is logged as a warning and skipped, so the
 * registry returned may hold fewer providers than configured. The HTTP context given is set on the
 * registry and passed to every adapter built here.
 */
#include "agent_runtime/providers/build_provider_registry.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_log/dispatch.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "agent_providers/build_provider.hpp"
#include "agent_providers/http/http_client.hpp"

namespace agent_runtime::providers {

namespace {

using agent_providers::registry::ProviderRegistry;

constexpr std::string_view kProviderRegistryLogTarget = "agent_runtime::providers";

// The warning for a provider without a key: the provider's name goes between the two parts. The
// ellipses stand for the value to fill in.
constexpr std::string_view kSkipMessageBefore = "Skipping provider, no API key resolved. Set `[providers.";
constexpr std::string_view kSkipMessageAfter =
    "] api_key = \"…\"` or `api_key_env = \"…\"` in the runtime config, or register a concrete provider via "
    "RuntimeServer::with_provider_registry for tests.";

// Starts from the registry's own definition of `id` when it knows one, otherwise from a bare
// OpenAI-completions model named after the id; each field the override sets then replaces the
// starting value, and unset fields leave it as it was.
agent_proto::ModelDef model_definition(const ProviderRegistry& registry, const std::string& id,
                                       const config::ModelOverride& entry) {
  agent_proto::ModelDef model;
  if (const agent_proto::ModelDef* known = registry.get_model(id)) {
    model = *known;
  } else {
    model.id = id;
    model.name = id;
    model.api = agent_proto::ApiType::openai_completions;
  }
  if (entry.provider) model.provider = *entry.provider;
  if (entry.cost_per_1m_input) model.cost_per_1m_input = *entry.cost_per_1m_input;
  if (entry.cost_per_1m_output) model.cost_per_1m_output = *entry.cost_per_1m_output;
  if (entry.context_window) model.context_window = *entry.context_window;
  if (entry.max_tokens) model.max_tokens = *entry.max_tokens;
  if (entry.api) model.api = *entry.api;
  if (entry.supports_images) model.supports_images = *entry.supports_images;
  if (entry.supports_thinking) model.supports_thinking = *entry.supports_thinking;
  if (entry.supports_tools) model.supports_tools = *entry.supports_tools;
  if (entry.base_url) model.base_url = *entry.base_url;
  return model;
}

// The key of a provider entry, or none. A variable name holding a NUL byte names no variable
// (the C interface would read the name only up to that byte).
std::optional<std::string> resolve_key(const config::ProviderEntry& entry) {
  // A literal key wins over the variable when both are set; an empty literal falls through to the
  // variable.
  if (entry.api_key && !entry.api_key->empty()) return *entry.api_key;
  if (!entry.api_key_env || entry.api_key_env->find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(entry.api_key_env->c_str());
  if (value == nullptr) return std::nullopt;
  std::string key(value);
  // A variable whose value is not valid UTF-8 yields no key, so the provider is skipped as if the
  // variable were unset.
  if (!agent_proto::text::is_valid_utf8(key)) return std::nullopt;
  return key;
}

std::shared_ptr<agent_providers::Provider> anthropic_adapter(
    const config::AnthropicConfig& settings, std::string key, const std::optional<std::string>& base_url,
    std::shared_ptr<const agent_providers::http::ClientContext> http) {
  // Each Anthropic adapter gets its own HTTP client with default settings over the shared context.
  auto client =
      std::make_shared<agent_providers::http::HttpClient>(agent_providers::http::ClientSettings{}, std::move(http));
  auto adapter = agent_providers::anthropic::AnthropicProvider(std::move(key), std::move(client))
                     .with_stream_channel_capacity(settings.stream_channel_capacity)
                     .with_default_max_tokens(settings.default_max_tokens)
                     .with_default_thinking_budget_tokens(settings.default_thinking_budget_tokens);
  // Only an entry that sets a base URL calls with_base_url; otherwise the adapter is left as
  // configured above.
  if (base_url) adapter = std::move(adapter).with_base_url(*base_url);
  return std::make_shared<agent_providers::anthropic::AnthropicProvider>(std::move(adapter));
}

}  // namespace

ProviderRegistry build_provider_registry(const config::RuntimeConfig& config,
                                         std::shared_ptr<const agent_providers::http::ClientContext> http) {
  ProviderRegistry registry = ProviderRegistry::with_default_models();
  registry.set_http_context(http);

  // Models first; no model looks at the providers, so a model may name a provider that is
  // skipped below or not configured at all.
  for (const auto& [id, entry] : config.models) {
    // A model the registry refuses is logged and left out; the remaining models still register.
    auto registered = registry.register_model(model_definition(registry, id, entry));
    if (!registered) {
      agent_log::warn(kProviderRegistryLogTarget, "Failed to register model",
                      {{"model", id}, {"error", registered.error().text()}});
    }
  }

  for (const auto& [name, entry] : config.providers) {
    // The kind picks the adapter; an entry without one uses its own name as the kind, so a section
    // named anthropic needs no kind.
    const std::string& kind = entry.kind ? *entry.kind : name;
    std::optional<std::string> key = resolve_key(entry);
    // A variable set to an empty value gives an empty key, which is skipped here like a missing
    // one.
    if (!key || key->empty()) {
      const std::string message = std::string(kSkipMessageBefore) + name + std::string(kSkipMessageAfter);
      agent_log::warn(kProviderRegistryLogTarget, message, {{"provider", name}, {"kind", kind}});
      continue;
    }
    std::shared_ptr<agent_providers::Provider> adapter;
    // Only this path applies the [anthropic] section; build_provider's own Anthropic adapter
    // keeps the defaults.
    if (kind == "anthropic") {
      adapter = anthropic_adapter(config.anthropic, std::move(*key), entry.base_url, http);
    } else {
      auto built = agent_providers::build_provider(kind, name, std::move(*key), entry.base_url, http);
      if (!built) {
        agent_log::warn(kProviderRegistryLogTarget, "Failed to build provider",
                        {{"provider", name}, {"kind", kind}, {"error", built.error().text()}});
        continue;
      }
      adapter = std::move(*built);
    }
    // Registered under the entry's name, not its kind, so two entries of one kind are registered
    // under different names.
    registry.register_provider(name, std::move(adapter));
    agent_log::info(kProviderRegistryLogTarget, "Registered provider", {{"provider", name}, {"kind", kind}});
  }
  return registry;
}

}  // namespace agent_runtime::providers
