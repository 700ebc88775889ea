#pragma once

// The providers the runtime can call, by name, joined with the table of known models: a model
// call names a model id, the registry finds the model's entry, routes the call to the provider
// that the entry names and prices the answer from the model's prices. Built once while the
// runtime starts, then shared read-only by every task (lookups take no lock).

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/model_def.hpp"
#include "agent_providers/http/client_context.hpp"
#include "agent_providers/provider.hpp"
#include "agent_providers/registry/model_registry.hpp"

namespace agent_providers::registry {

class ProviderRegistry {
 public:
  // No providers; the built-in models.
  static ProviderRegistry with_default_models();

  // Puts `provider` under `name`, replacing (and releasing) one already there. Only while
  // building.
  void register_provider(std::string name, std::shared_ptr<Provider> provider);
  // As `ModelRegistry::register_model`: replaces an entry with the same id; refuses prices that
  // are not finite or negative. Only while building.
  [[nodiscard]] std::expected<void, agent_proto::FrameworkError> register_model(agent_proto::ModelDef model);

  // The context over which the adapters of this registry's owner make their HTTP clients (the
  // shared TLS context and pools), kept for the adapters it builds later, such as those of
  // calls that bring their own credentials; null: none was set. Only while building.
  void set_http_context(std::shared_ptr<const http::ClientContext> context) { http_context_ = std::move(context); }
  [[nodiscard]] const std::shared_ptr<const http::ClientContext>& http_context() const { return http_context_; }

  const agent_proto::ModelDef* get_model(std::string_view id) const { return models_.get(id); }
  const ModelRegistry& models() const { return models_; }
  // The provider registered under `name`, or nullptr.
  std::shared_ptr<Provider> provider(std::string_view name) const;
  // Every provider name, in ascending order.
  std::vector<std::string> provider_names() const;

  // Runs `provider`'s `complete` (the provider need not be registered here) and, on success,
  // sets the answer's `usage.cost_usd` to the cost of `model` (the requested id, not the one the
  // answer reports) with tokens_in + cache_read_tokens + cache_write_tokens as input tokens
  // (added with saturation) and tokens_out as output tokens. The provider's error passes
  // unchanged. The registry must stay alive until the call completes.
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> complete_via(
      std::shared_ptr<const Provider> provider, std::string model, agent_proto::Context context,
      CompletionOptions options) const;

  // Routes by the model's entry, then as `complete_via`. Errors (not retryable):
  // PROVIDER_MODEL_NOT_FOUND "Model '{model}' not registered" with details {"available_models",
  // "model"}; PROVIDER_ERROR "Provider '{p}' required by model '{model}' is not registered.
  // Configure [providers.{p}] in the runtime config with an API key." with details {"model",
  // "provider", "registered_providers"}.
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> complete(std::string model,
                                                                              agent_proto::Context context,
                                                                              CompletionOptions options) const;

  // Routes to the provider named `provider_name` (the model id is not looked up), then as
  // `complete_via`. Error (not retryable): PROVIDER_ERROR "Provider '{p}' requested by a named LLM
  // endpoint is not registered. Configure [providers.{p}] in the runtime config." with details
  // {"provider", "registered_providers"}.
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> complete_via_provider_name(
      std::string provider_name, std::string model, agent_proto::Context context, CompletionOptions options) const;

  // Routes by the model's entry and returns that provider's `stream` unchanged; computes no
  // cost. Errors (not retryable, no details): PROVIDER_MODEL_NOT_FOUND "Model '{model}' not
  // registered"; PROVIDER_ERROR "Provider '{p}' required by model '{model}' is not registered."
  agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> stream(std::string model,
                                                                            agent_proto::Context context,
                                                                            CompletionOptions options) const;

 private:
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
  ModelRegistry models_;
  std::shared_ptr<const http::ClientContext> http_context_;
};

}  // namespace agent_providers::registry
