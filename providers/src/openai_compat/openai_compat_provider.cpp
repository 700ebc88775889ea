/*
 * Forwards completions and streams to an `openai::OpenAIProvider` aimed at a configured base URL.
 * The adapter keeps a name, key, trimmed base URL and one HTTP client. Each `complete` or `stream`
 * call builds a fresh wrapper from those values and awaits it, so every call shares the one
 * client.
 */
#include "agent_providers/openai_compat/openai_compat_provider.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_providers/http/http_client.hpp"
#include "agent_providers/openai/openai_provider.hpp"

namespace agent_providers::openai_compat {

namespace {

// Strips every trailing '/', so "a/v1//" becomes "a/v1", and a text made only of slashes becomes
// empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

OpenAICompatProvider::OpenAICompatProvider(std::string name, std::string api_key, std::string base_url,
                                           std::shared_ptr<http::HttpClient> client)
    : name_(std::move(name)),
      api_key_(std::move(api_key)),
      base_url_(without_trailing_slashes(std::move(base_url))),
      client_(client ? std::move(client) : std::make_shared<http::HttpClient>()) {}

std::string OpenAICompatProvider::name() const { return name_; }

// Any model id is accepted, and `list_models` reports none.
bool OpenAICompatProvider::supports_model(std::string_view) const { return true; }

std::vector<std::string> OpenAICompatProvider::list_models() const { return {}; }

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> OpenAICompatProvider::complete(
    std::string model, agent_proto::Context context, CompletionOptions options) const {
  // The wrapper lives only for this call; the key, client and URL it is built from are the stored
  // members.
  const openai::OpenAIProvider call = openai::OpenAIProvider(api_key_, client_).with_base_url(base_url_);
  co_return co_await call.complete(std::move(model), std::move(context), std::move(options));
}

agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> OpenAICompatProvider::stream(
    std::string model, agent_proto::Context context, CompletionOptions options) const {
  const openai::OpenAIProvider call = openai::OpenAIProvider(api_key_, client_).with_base_url(base_url_);
  co_return co_await call.stream(std::move(model), std::move(context), std::move(options));
}

}  // namespace agent_providers::openai_compat
