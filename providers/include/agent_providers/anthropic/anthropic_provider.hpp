#pragma once

// The adapter for the Anthropic Messages API: whole completions (POST "{base}/v1/messages") and
// streamed ones (the same request with "stream": true, read as server-sent events). It turns a
// model call into the Messages request body, maps the answer to a `CompletionResponse` and every
// failure to a `FrameworkError` with a retryable flag. It never retries and never prices a call
// (cost is the provider registry's work). Immutable after construction; shared between tasks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_providers/provider.hpp"

namespace agent_providers::http {
class HttpClient;
}

namespace agent_providers::anthropic {

// The public address of the Messages API, without a trailing "/".
inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kApiVersion = "2023-06-01";

class AnthropicProvider final : public Provider {
 public:
  // An adapter with `api_key`, the public base address, a new HTTP client with default settings,
  // a stream channel capacity of 64, 4096 default max tokens and a thinking budget of 1024.
  explicit AnthropicProvider(std::string api_key);
  // The same over `client` (not null), whose context's CPU pool parses the large answers.
  AnthropicProvider(std::string api_key, std::shared_ptr<http::HttpClient> client);

  // Settings; each consumes the adapter and returns it, so calls chain. The base address is
  // stored unchanged (a trailing "/" gives a double slash before "v1/messages"); the numeric
  // settings store max(n, 1).
  [[nodiscard]] AnthropicProvider with_base_url(std::string base_url) &&;
  [[nodiscard]] AnthropicProvider with_default_max_tokens(std::uint32_t n) &&;
  [[nodiscard]] AnthropicProvider with_stream_channel_capacity(std::size_t n) &&;
  [[nodiscard]] AnthropicProvider with_default_thinking_budget_tokens(std::uint32_t n) &&;

  const std::string &base_url() const { return base_url_; }
  std::uint32_t default_max_tokens() const { return default_max_tokens_; }
  std::size_t stream_channel_capacity() const { return stream_channel_capacity_; }
  std::uint32_t default_thinking_budget_tokens() const { return default_thinking_budget_tokens_; }

  // The Messages request body of a call: "model", "messages" and "max_tokens" (the option, else
  // `default_max_tokens`) always; "system", "temperature" (null when not finite), "tools" and
  // "stop_sequences" when set or non-empty. Keys sorted; nothing absent is written as null.
  // Pure; cannot fail.
  static agent_proto::Json build_request(std::uint32_t default_max_tokens, std::string_view model,
                                         const agent_proto::Context &context, const CompletionOptions &options);

  // Reads a successful Messages answer. Fails only without a "content" array: PROVIDER_ERROR
  // "Missing 'content' in Anthropic response", not retryable. Elements of unknown type, and text
  // or thinking elements whose text is not a string, are dropped; counters that are not
  // unsigned integers read 0; a missing "model" reads "".
  [[nodiscard]] static ProviderResult<agent_proto::CompletionResponse> parse_response(agent_proto::Json body);

  // "anthropic".
  std::string name() const override;
  // Errors: PROVIDER_ERROR "HTTP request failed: {why}" (retryable) when no response arrives or
  // the request is refused; PROVIDER_ERROR "Failed to parse response: {why}" (not retryable)
  // when the body cannot be read or is not JSON, whatever the status; for a status outside
  // 200-299, "Anthropic API error: {error.message or "Unknown error"}" with PROVIDER_AUTH_FAILED
  // (401), PROVIDER_RATE_LIMITED (429) or PROVIDER_ERROR, all retryable; else `parse_response`.
  // An answer over `http::kInlineAnswerBytes` is parsed and read on the client context's CPU pool,
  // as is a streamed event's data over that size.
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> complete(std::string model,
                                                                              agent_proto::Context context,
                                                                              CompletionOptions options) const override;
  // Starts the streamed call on a new task and returns its receiver at once. Fails only when the
  // request is refused before anything is sent: PROVIDER_ERROR "Failed to open SSE connection:
  // {why}", not retryable. Every later failure is an `Error` event ("SSE error: {why}", or the
  // service's own error message) that ends the stream.
  agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> stream(std::string model,
                                                                            agent_proto::Context context,
                                                                            CompletionOptions options) const override;
  // True exactly when the id begins with "claude-".
  bool supports_model(std::string_view model) const override;
  // "claude-opus-4-6", "claude-sonnet-4-6", "claude-haiku-4-5".
  std::vector<std::string> list_models() const override;

 private:
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> call_api(agent_proto::Json body) const;

  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<http::HttpClient> client_;
  std::size_t stream_channel_capacity_ = 64;
  std::uint32_t default_max_tokens_ = 4096;
  std::uint32_t default_thinking_budget_tokens_ = 1024;
};

}  // namespace agent_providers::anthropic
