/*
 * Creates a provider from a kind string. The "openai" and "anthropic" kinds get a fresh HTTP
 * client with default settings on the given context, plus the base URL when one is supplied. The
 * OpenRouter and compatible kinds also take the name and fall back to their own default URLs.
 * "google" uses only the key; any other kind is an error.
 */
#include "agent_providers/build_provider.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "agent_providers/google/google_provider.hpp"
#include "agent_providers/http/http_client.hpp"
#include "agent_providers/openai/openai_provider.hpp"
#include "agent_providers/openai_compat/openai_compat_provider.hpp"
#include "provider_failure.hpp"

namespace agent_providers {

std::expected<std::shared_ptr<Provider>, agent_proto::FrameworkError> build_provider(
    std::string_view kind, std::string name, std::string api_key, std::optional<std::string> base_url,
    std::shared_ptr<const http::ClientContext> context) {
  // Each call makes a new client, so providers never share a client, only the context.
  auto client = [&context] { return std::make_shared<http::HttpClient>(http::ClientSettings{}, context); };
  if (kind == "openai") {
    openai::OpenAIProvider provider(std::move(api_key), client());
    // The builder is rvalue-qualified, so the provider is moved through it and assigned back.
    if (base_url) provider = std::move(provider).with_base_url(std::move(*base_url));
    return std::make_shared<openai::OpenAIProvider>(std::move(provider));
  }
  if (kind == "anthropic") {
    anthropic::AnthropicProvider provider(std::move(api_key), client());
    if (base_url) provider = std::move(provider).with_base_url(std::move(*base_url));
    return std::make_shared<anthropic::AnthropicProvider>(std::move(provider));
  }
  // Name, base URL and context are ignored for this kind.
  if (kind == "google") return std::make_shared<google::GoogleProvider>(std::move(api_key));
  if (kind == "openrouter") {
    return std::make_shared<openai_compat::OpenAICompatProvider>(
        std::move(name), std::move(api_key), base_url ? std::move(*base_url) : std::string(kOpenRouterBaseUrl),
        client());
  }
  // Both spellings select the same provider.
  if (kind == "openai_compat" || kind == "openai-compat") {
    return std::make_shared<openai_compat::OpenAICompatProvider>(
        std::move(name), std::move(api_key), base_url ? std::move(*base_url) : std::string(kLocalModelServerBaseUrl),
        client());
  }
  // For example, kind "gemini" gives ProviderError "Unknown provider kind 'gemini'" with the flag
  // clear.
  return std::unexpected(provider_failure(agent_proto::FrameworkErrorCode::ProviderError,
                                          fmt::format("Unknown provider kind '{}'", kind), false));
}

}  // namespace agent_providers
