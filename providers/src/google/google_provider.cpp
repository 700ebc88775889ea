/*
 * A provider that declines all work. It stores a key and the default base URL but supports no
 * model and lists none. Every `complete` and `stream` call returns a ProviderError at once,
 * without any network request.
 */
#include "agent_providers/google/google_provider.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "provider_failure.hpp"

namespace agent_providers::google {

using agent_proto::FrameworkErrorCode;

GoogleProvider::GoogleProvider(std::string api_key) : api_key_(std::move(api_key)), base_url_(kDefaultBaseUrl) {}

std::string GoogleProvider::name() const { return "google"; }

// Returns false for every model name, so model-based lookup never selects this provider.
bool GoogleProvider::supports_model(std::string_view) const { return false; }

std::vector<std::string> GoogleProvider::list_models() const { return {}; }

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> GoogleProvider::complete(std::string,
                                                                                            agent_proto::Context,
                                                                                            CompletionOptions) const {
  // The error is returned immediately with the flag clear; the model, context and options are
  // unused.
  co_return std::unexpected(provider_failure(
      FrameworkErrorCode::ProviderError, "Google provider not in scope, use Anthropic, OpenAI, or OpenRouter", false));
}

agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> GoogleProvider::stream(std::string,
                                                                                          agent_proto::Context,
                                                                                          CompletionOptions) const {
  // The stream error carries a shorter message than `complete`'s.
  co_return std::unexpected(provider_failure(FrameworkErrorCode::ProviderError, "Google provider not in scope", false));
}

}  // namespace agent_providers::google
