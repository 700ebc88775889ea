#pragma once

// The adapter for the OpenAI chat-completions API: whole completions (POST
// "{base}/v1/chat/completions") and streamed ones (the same request with "stream": true and usage
// included, read as server-sent events ended by "[DONE]"). The OpenAI-compatible adapter runs
// its calls through this one, so every service of the protocol family gets the same exchange.
// It never retries and never prices a call. Immutable after construction; shared between tasks.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_providers/provider.hpp"

namespace agent_providers::http {
class HttpClient;
}

namespace agent_providers::openai {

// The public address of the OpenAI API: scheme and host, no trailing "/".
inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com";
// Events a streamed call may hold between the reader task and the consumer.
inline constexpr std::size_t kStreamChannelCapacity = 64;

class OpenAIProvider final : public Provider {
 public:
  // An adapter with `api_key`, the public base address and a new HTTP client with default
  // settings.
  explicit OpenAIProvider(std::string api_key);
  // The same, sending through `client` (not null), which the caller shares (the OpenAI-compatible
  // adapter passes its own); its context's CPU pool parses the large answers.
  OpenAIProvider(std::string api_key, std::shared_ptr<http::HttpClient> client);

  // Stores the base address unchanged; trailing "/" are removed only when a request address is
  // formed. Consumes the adapter and returns it.
  [[nodiscard]] OpenAIProvider with_base_url(std::string base_url) &&;

  const std::string& base_url() const { return base_url_; }

  // The body of a call: "model", "messages", and "max_completion_tokens", "temperature" (null
  // when not finite) and "tools" when set or non-empty; a streamed call adds "stream": true and
  // "stream_options": {"include_usage": true}. Keys sorted. Pure.
  static agent_proto::Json build_body(std::string_view model, const agent_proto::Context& context,
                                      const CompletionOptions& options, bool streamed);

  // The request address: the base address without trailing "/", then "/v1/chat/completions".
  static std::string completions_url(std::string_view base_url);

  // Reads a chat-completions answer (its first choice). Fails only without a non-empty
  // "choices" array: PROVIDER_ERROR "No choices in response", not retryable.
  [[nodiscard]] static ProviderResult<agent_proto::CompletionResponse> parse_response(agent_proto::Json body);

  // "openai".
  std::string name() const override;
  // Errors: PROVIDER_ERROR "HTTP error: {why}" (retryable) when no response arrives or the
  // request is refused; PROVIDER_ERROR "OpenAI HTTP read error: {why}" with details
  // {"http_status"} (not retryable) when the body cannot be read; for a status outside 200-299,
  // "OpenAI error: {reason}" with PROVIDER_AUTH_FAILED (401), PROVIDER_RATE_LIMITED (429) or
  // PROVIDER_ERROR, retryable, details {"http_status", "url", "body" or "body_text"}; else
  // `parse_response` of the body (text that is not JSON reads as null). An answer over
  // `http::kInlineAnswerBytes` is decoded and read on the client context's CPU pool, as is a
  // streamed event's data over that size.
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> complete(std::string model,
                                                                              agent_proto::Context context,
                                                                              CompletionOptions options) const override;
  // Starts the streamed call on a new task and returns its receiver at once (channel of 64
  // events). Fails only when the request is refused before anything is sent: PROVIDER_ERROR
  // "Failed to open SSE connection: {why}", not retryable. Later failures arrive as an `Error`
  // event "SSE error: {why}" that ends the stream.
  agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> stream(std::string model,
                                                                            agent_proto::Context context,
                                                                            CompletionOptions options) const override;
  // True exactly when the id begins with "gpt-", "o1", "o3" or "chatgpt-".
  bool supports_model(std::string_view model) const override;
  // "gpt-4o", "gpt-4o-mini", "o1", "o3-mini".
  std::vector<std::string> list_models() const override;

 private:
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace agent_providers::openai
