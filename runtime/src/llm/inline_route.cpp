/*
 * Builds or reuses a provider for calls that bring their own API key. inline_route refuses when
 * the runtime config disallows inline credentials, and otherwise takes the provider kind from
 * options.provider or infers it. resolve_inline_provider logs only the kind and the host, then
 * looks the provider up in the inline cache. The cache key is the kind, the URL and a SHA-256
 * digest of the key, and a new provider is built and cached only on a miss.
 */
#include "agent_runtime/llm/inline_route.hpp"

#include <utility>

#include "agent_crypto/digest.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/text/case.hpp"
#include "agent_providers/build_provider.hpp"
#include "agent_providers/http/url_host.hpp"
#include "agent_runtime/llm/inline_provider_cache.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::llm {

namespace {

using agent_proto::FrameworkError;
using agent_proto::Json;

constexpr std::string_view kInlineRouteLogTarget = "agent_runtime::llm";

// What a log line shows of a base URL: its host alone.
std::string shown_host(const std::optional<std::string>& base_url) {
  // The logs show only the host, never the full URL: "(default)" when no URL is given and
  // "(unreadable)" when no host can be read from it.
  if (!base_url) return "(default)";
  auto host = agent_providers::http::url_host(*base_url);
  return host ? std::move(*host) : "(unreadable)";
}

}  // namespace

// Carries a machine-readable reason and remediation in its details next to the message.
FrameworkError inline_credentials_denied() {
  return FrameworkError(agent_proto::FrameworkErrorCode::InlineCredentialsDenied,
                        "Inline LLM credentials are disabled on this runtime. Use options.endpoint_name against an "
                        "operator-pre-registered LLM endpoint instead.")
      .with_details(Json{{"reason", "inline_credentials_disabled"},
                         {"remediation", "use options.endpoint_name against a registered endpoint"}});
}

std::string_view infer_provider_kind(std::optional<std::string_view> base_url, std::string_view model) {
  // A base URL decides over the model name. It is lower-cased and then tested for each domain in
  // order, so a URL containing none of them gives "openai_compat".
  if (base_url) {
    const std::string lowered = agent_proto::text::lower_ascii(*base_url);
    if (lowered.find(kAnthropicDomain) != std::string::npos) return "anthropic";
    if (lowered.find(kOpenRouterDomain) != std::string::npos) return "openrouter";
    if (lowered.find(kOpenAiDomain) != std::string::npos) return "openai";
    return "openai_compat";
  }
  // Without a URL the model name decides: "claude-" names give "anthropic", names with a slash
  // such as "vendor/model" give "openrouter", and any other name gives "openai".
  if (model.starts_with("claude-")) return "anthropic";
  if (model.find('/') != std::string_view::npos) return "openrouter";
  return "openai";
}

bool selects_inline_route(const agent_providers::CompletionOptions& options) noexcept {
  // Needs no endpoint name, an API key, and either a base URL or a provider kind; a key on its own
  // takes the registry route.
  return !options.endpoint_name && options.api_key && (options.base_url || options.provider);
}

std::expected<std::shared_ptr<agent_providers::Provider>, FrameworkError> resolve_inline_provider(
    const server::RuntimeServer& server, std::string kind, std::optional<std::string> base_url, std::string api_key) {
  if (agent_log::enabled(agent_log::Level::info, kInlineRouteLogTarget)) {
    agent_log::info(kInlineRouteLogTarget, "Inline LLM credentials in use", {{"kind", kind}, {"host", shown_host(base_url)}});
  }
  // The raw key never becomes part of the cache key; only its digest does.
  const auto digest = agent_crypto::digest::sha256(api_key);
  // Without a digest nothing can be cached; the call still gets its provider.
  const std::shared_ptr<const agent_providers::http::ClientContext>& http = server.providers()->http_context();
  // Without a digest the provider is built for this call alone and never cached.
  if (!digest) return agent_providers::build_provider(kind, kind, std::move(api_key), std::move(base_url), http);

  const std::uint64_t now = cache_seconds(*server.clock());
  InlineProviderCache& cache = server.inline_provider_cache();
  InlineProviderCacheKey key{std::move(kind), std::move(base_url), *digest};
  // A hit returns the shared provider and refreshes its idle stamp.
  if (auto cached = cache.find(key, now)) return cached;
  // No lock is held while the provider is built; two calls that miss together both build, and
  // the later insertion replaces the earlier.
  auto built = agent_providers::build_provider(key.kind, key.kind, std::move(api_key), key.base_url, http);
  // A build failure is returned to the caller and nothing is cached.
  if (!built) return std::unexpected(std::move(built).error());
  cache.insert(std::move(key), *built, now);
  return built;
}

std::expected<InlineRoute, FrameworkError> inline_route(const server::RuntimeServer& server,
                                                        const agent_providers::CompletionOptions& options,
                                                        std::string_view model) {
  if (!server.config().auth.inline_credentials_allowed) return std::unexpected(inline_credentials_denied());
  std::string kind = options.provider ? *options.provider
                                      : std::string(infer_provider_kind(options.base_url, model));
  // On this route options.api_key is always present, because selects_inline_route required it.
  auto provider = resolve_inline_provider(server, kind, options.base_url, options.api_key.value_or(""));
  if (!provider) return std::unexpected(std::move(provider).error());
  return InlineRoute{std::move(*provider), std::move(kind)};
}

}  // namespace agent_runtime::llm
