/*
 * Routes completion and stream calls to registered providers. A model's definition names its
 * provider, that provider is looked up by name, and the call is forwarded. A successful
 * non-streamed answer gets its usage priced by the model registry; a stream is returned as the
 * provider gives it. A missing model or provider becomes a non-retryable `FrameworkError`. On the
 * completion paths, that error's details list what is registered.
 */
#include "agent_providers/registry/provider_registry.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "provider_failure.hpp"

namespace agent_providers::registry {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

FrameworkError model_not_registered(std::string_view model) {
  return provider_failure(FrameworkErrorCode::ProviderModelNotFound, fmt::format("Model '{}' not registered", model),
                          false);
}

}  // namespace

// Returns a default-constructed registry; no providers are registered by it.
ProviderRegistry ProviderRegistry::with_default_models() { return ProviderRegistry(); }

void ProviderRegistry::register_provider(std::string name, std::shared_ptr<Provider> provider) {
  // A second registration under the same name replaces the first.
  providers_.insert_or_assign(std::move(name), std::move(provider));
}

std::expected<void, FrameworkError> ProviderRegistry::register_model(agent_proto::ModelDef model) {
  // The price check and its error come from `ModelRegistry::register_model`; a rejected model
  // leaves the registry unchanged.
  return models_.register_model(std::move(model));
}

std::shared_ptr<Provider> ProviderRegistry::provider(std::string_view name) const {
  auto found = providers_.find(name);
  // Null for an unknown name; callers turn that into a `ProviderError`.
  return found == providers_.end() ? nullptr : found->second;
}

std::vector<std::string> ProviderRegistry::provider_names() const {
  std::vector<std::string> names;
  names.reserve(providers_.size());
  for (const auto& [name, provider] : providers_) names.push_back(name);
  return names;
}

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> ProviderRegistry::complete_via(
    std::shared_ptr<const Provider> provider, std::string model, agent_proto::Context context,
    CompletionOptions options) const {
  // `model` is passed as an lvalue rather than moved, because it is needed again after the call to
  // price the usage.
  auto answer = co_await provider->complete(model, std::move(context), std::move(options));
  // A failed answer is returned as it is, with no pricing applied.
  if (!answer) co_return answer;
  // Priced by the id as requested. An id the model registry lacks, which the named-provider path
  // allows, gets cost 0 and the one-time warning.
  answer->usage = models_.priced_usage(model, answer->usage);
  co_return answer;
}

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> ProviderRegistry::complete(
    std::string model, agent_proto::Context context, CompletionOptions options) const {
  // The model must be registered, since its definition names the provider to use.
  const agent_proto::ModelDef* entry = models_.get(model);
  if (entry == nullptr) {
    co_return std::unexpected(
        model_not_registered(model).with_details(Json{{"model", model}, {"available_models", models_.list()}}));
  }
  auto found = provider(entry->provider);
  if (!found) {
    co_return std::unexpected(
        provider_failure(FrameworkErrorCode::ProviderError,
                         fmt::format("Provider '{0}' required by model '{1}' is not registered. Configure "
                                     "[providers.{0}] in the runtime config with an API key.",
                                     entry->provider, model),
                         false)
            .with_details(
                Json{{"model", model}, {"provider", entry->provider}, {"registered_providers", provider_names()}}));
  }
  // `found` is a shared pointer to a non-const `Provider` and converts to the const pointer that
  // `complete_via` takes.
  co_return co_await complete_via(std::move(found), std::move(model), std::move(context), std::move(options));
}

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> ProviderRegistry::complete_via_provider_name(
    std::string provider_name, std::string model, agent_proto::Context context, CompletionOptions options) const {
  // No model lookup happens on this path, so any model id reaches the named provider.
  auto found = provider(provider_name);
  if (!found) {
    co_return std::unexpected(
        provider_failure(FrameworkErrorCode::ProviderError,
                         fmt::format("Provider '{0}' requested by a named LLM endpoint is not registered. Configure "
                                     "[providers.{0}] in the runtime config.",
                                     provider_name),
                         false)
            .with_details(Json{{"provider", provider_name}, {"registered_providers", provider_names()}}));
  }
  co_return co_await complete_via(std::move(found), std::move(model), std::move(context), std::move(options));
}

agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> ProviderRegistry::stream(
    std::string model, agent_proto::Context context, CompletionOptions options) const {
  const agent_proto::ModelDef* entry = models_.get(model);
  // Unlike `complete`, the stream failures carry no details.
  if (entry == nullptr) co_return std::unexpected(model_not_registered(model));
  auto found = provider(entry->provider);
  if (!found) {
    co_return std::unexpected(provider_failure(
        FrameworkErrorCode::ProviderError,
        fmt::format("Provider '{}' required by model '{}' is not registered.", entry->provider, model), false));
  }
  // The stream is not priced here; its usage stays as the provider reports it.
  co_return co_await found->stream(std::move(model), std::move(context), std::move(options));
}

}  // namespace agent_providers::registry
