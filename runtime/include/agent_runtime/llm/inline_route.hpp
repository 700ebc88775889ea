#pragma once

// The inline route of a model call: a call whose options carry an API key together with a base
// URL or a provider kind reaches a provider built from those credentials instead of a configured
// one. The route checks that the runtime permits inline credentials, settles the provider kind,
// and takes the provider from the server's inline-provider cache, building and caching it on a
// miss. The key is handed only to the provider it builds: the cache holds its digest, and no log
// line or error shows it. Requests go out through the providers' HTTP client, which refuses to
// send a key over plain http to a host that is not loopback. An inline base URL may name any
// host the runtime reaches; operators who do not want that switch the route off.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_providers/completion_options.hpp"
#include "agent_providers/provider.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::llm {

// The domains by which a base URL names a public service.
inline constexpr std::string_view kAnthropicDomain = "api.anthropic.com";
inline constexpr std::string_view kOpenRouterDomain = "openrouter.ai";
inline constexpr std::string_view kOpenAiDomain = "api.openai.com";

// INLINE_CREDENTIALS_DENIED "Inline LLM credentials are disabled on this runtime. Use
// options.endpoint_name against an operator-pre-registered LLM endpoint instead.", details
// {"reason": "inline_credentials_disabled", "remediation": "use options.endpoint_name against a
// registered endpoint"}; not retryable.
[[nodiscard]] agent_proto::FrameworkError inline_credentials_denied();

// The provider kind that credentials without an explicit kind denote. With `base_url`, its
// ASCII letters lower-cased: "anthropic" when it contains `kAnthropicDomain`, else "openrouter"
// when it contains `kOpenRouterDomain`, else "openai" when it contains `kOpenAiDomain`, else
// "openai_compat" (a local or other OpenAI-compatible server). Without one, by `model`
// (case-sensitive): "anthropic" when it begins with "claude-" (7 bytes at least), else
// "openrouter" when it contains "/", else "openai". Pure.
[[nodiscard]] std::string_view infer_provider_kind(std::optional<std::string_view> base_url, std::string_view model);

// Whether `options` select the inline route: they name no endpoint and carry `api_key` together
// with `base_url`, `provider` or both. A key alone selects nothing (the call takes the registry
// route). Pure.
[[nodiscard]] bool selects_inline_route(const agent_providers::CompletionOptions& options) noexcept;

// The provider of kind `kind` for `base_url` (none: the kind's default address) and `api_key`,
// from the server's inline-provider cache: on a hit its last use becomes now (the server's
// clock) and the cached object is returned; on a miss `agent_providers::build_provider` builds
// one with `kind` as both name and kind, over the HTTP context of the server's provider registry
// (`http_context`), and it is cached (evicting the least recently used at
// 256 entries) and returned. Each call logs at info level "Inline LLM credentials in use" with
// the kind and the base URL's host (never the key, the URL's user part, path or query).
// Errors: the builder's own, unchanged (PROVIDER_ERROR "Unknown provider kind '{kind}'"); nothing
// is cached then, so the next call tries again. Should OpenSSL fail to digest the key, the
// provider is built and returned without being cached. Never blocks; thread-safe.
[[nodiscard]] std::expected<std::shared_ptr<agent_providers::Provider>, agent_proto::FrameworkError>
resolve_inline_provider(const server::RuntimeServer& server, std::string kind, std::optional<std::string> base_url,
                        std::string api_key);

// A provider reached by the inline route and its kind, the call's provider label.
struct InlineRoute {
  std::shared_ptr<agent_providers::Provider> provider;
  std::string kind;
};

// The inline route of a call of `model` (the effective model) with `options`, which must select
// it (`selects_inline_route`): fails with `inline_credentials_denied` when the server's [auth]
// `inline_credentials_allowed` is off (the cache is not consulted); otherwise the kind is the
// options' `provider` as given (case included), or `infer_provider_kind` of the options'
// `base_url` and `model`, and the provider comes from `resolve_inline_provider` with that kind,
// the options' `base_url` and `api_key`, whose error is returned unchanged. Never blocks.
[[nodiscard]] std::expected<InlineRoute, agent_proto::FrameworkError> inline_route(
    const server::RuntimeServer& server, const agent_providers::CompletionOptions& options, std::string_view model);

}  // namespace agent_runtime::llm
