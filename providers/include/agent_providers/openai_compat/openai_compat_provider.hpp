#pragma once

// The adapter for services that speak the OpenAI chat-completions protocol under another
// address: OpenRouter and local model servers. It owns no protocol code: each call runs through
// an OpenAI adapter made for that call from this adapter's key and base address, so requests,
// answers and errors are exactly those of the OpenAI adapter ("OpenAI error: ..." included). It
// adds its configurable name, the acceptance of every model id and the trimmed base address.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_providers/provider.hpp"

namespace agent_providers::http {
class HttpClient;
}

namespace agent_providers::openai_compat {

class OpenAICompatProvider final : public Provider {
 public:
  // Copies the texts and removes every "/" at the end of `base_url` (a "/" elsewhere stays); the
  // calls go through `client`, or a new HTTP client with default settings when it is null.
  // Never fails and contacts nothing.
  OpenAICompatProvider(std::string name, std::string api_key, std::string base_url,
                       std::shared_ptr<http::HttpClient> client = nullptr);

  const std::string& base_url() const { return base_url_; }

  // The configured name.
  std::string name() const override;
  // As the OpenAI adapter's `complete`, sent to "{base}/v1/chat/completions".
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> complete(std::string model,
                                                                              agent_proto::Context context,
                                                                              CompletionOptions options) const override;
  // As the OpenAI adapter's `stream` (channel of 64 events).
  agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> stream(std::string model,
                                                                            agent_proto::Context context,
                                                                            CompletionOptions options) const override;
  // True for every id, the empty one included: the service refuses what it does not serve.
  bool supports_model(std::string_view model) const override;
  // Empty.
  std::vector<std::string> list_models() const override;

 private:
  std::string name_;
  std::string api_key_;
  std::string base_url_;
  // Lent to the OpenAI adapter of each call. The client keeps no connection between exchanges,
  // so calls never reuse a connection, as if each had a client of its own.
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace agent_providers::openai_compat
