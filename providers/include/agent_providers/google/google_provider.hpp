#pragma once

// The adapter for the provider kind "google". Google models are not served by this runtime: the
// adapter exists so that the kind is accepted in configuration, and it refuses every call. It
// holds its key and base address but never sends anything.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_providers/provider.hpp"

namespace agent_providers::google {

// The public address of the Generative Language API (held, never used).
inline constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com";

class GoogleProvider final : public Provider {
 public:
  explicit GoogleProvider(std::string api_key);

  // "google".
  std::string name() const override;
  // Fails at once: PROVIDER_ERROR "Google provider not in scope, use Anthropic, OpenAI, or
  // OpenRouter", not retryable.
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> complete(std::string model,
                                                                              agent_proto::Context context,
                                                                              CompletionOptions options) const override;
  // Fails at once: PROVIDER_ERROR "Google provider not in scope", not retryable.
  agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> stream(std::string model,
                                                                            agent_proto::Context context,
                                                                            CompletionOptions options) const override;
  // False for every id.
  bool supports_model(std::string_view model) const override;
  // Empty.
  std::vector<std::string> list_models() const override;

 private:
  std::string api_key_;
  std::string base_url_;
};

}  // namespace agent_providers::google
