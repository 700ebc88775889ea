#pragma once

// Provider construction: a provider kind, a name, an API key and an optional base address become
// a ready adapter. The runtime uses it for configured providers (all but "anthropic", whose
// settings section it applies itself) and for providers described inline in a request. Building
// contacts no service: a wrong key or an unreachable address shows at the first call.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_providers/http/client_context.hpp"
#include "agent_providers/provider.hpp"

namespace agent_providers {

// OpenRouter's public API address; requests go to "{this}/v1/chat/completions".
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api";
// A model server on the local machine (the address of the OpenAI-compatible kinds by default).
inline constexpr std::string_view kLocalModelServerBaseUrl = "http://127.0.0.1:11434";

// Kinds, compared byte for byte: "openai" (OpenAI adapter), "anthropic" (Anthropic adapter with
// its default settings), "google" (the stub that refuses every call; `base_url` is ignored),
// "openrouter" (OpenAI-compatible adapter named `name`, OpenRouter's address by default),
// "openai_compat" and "openai-compat" (OpenAI-compatible adapter named `name`, the local model
// server by default). A given `base_url` replaces the default. `name` matters only for the
// OpenAI-compatible kinds. Any other kind fails: PROVIDER_ERROR "Unknown provider kind '{kind}'",
// not retryable. The adapter's HTTP client is made over `context` (its TLS context and pools),
// or over a context of its own when it is null. Does not block.
[[nodiscard]] std::expected<std::shared_ptr<Provider>, agent_proto::FrameworkError> build_provider(
    std::string_view kind, std::string name, std::string api_key, std::optional<std::string> base_url,
    std::shared_ptr<const http::ClientContext> context = nullptr);

}  // namespace agent_providers
