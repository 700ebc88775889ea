/*
 * Implements the Anthropic Messages provider. The rvalue builders tune base URL, default max
 * tokens, stream channel capacity and thinking budget. `complete` builds the body, posts it
 * through the shared `HttpClient` and decodes the answer in `read_answer` on the client context's
 * `compute`. `stream` adds the stream flag and optional thinking, opens an event source, and hands
 * it to `stream::start_stream` with `read_anthropic_stream` as the producer. Both paths send the
 * same request, built by `messages_request`.
 */
#include "agent_providers/anthropic/anthropic_provider.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/http/http_client.hpp"
#include "anthropic/anthropic_stream.hpp"
#include "json_fields.hpp"
#include "provider_failure.hpp"
#include "stream/producer.hpp"

namespace agent_providers::anthropic {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

// The POST of a Messages request, whole or streamed: the same address, headers and body text.
http::Request messages_request(const std::string& api_key, const std::string& base_url, const Json& body) {
  http::Request request;
  request.url = base_url + "/v1/messages";
  request.headers = {
      {"x-api-key", api_key}, {"anthropic-version", std::string(kApiVersion)}, {"content-type", "application/json"}};
  request.body = agent_proto::json::dump(body);
  // Marks the request as carrying credentials only when a key is set; an empty key still sends an
  // empty "x-api-key" header.
  request.carries_credentials = !api_key.empty();
  return request;
}

// What a Messages answer comes to. The body is decoded before the status is looked at: an error
// page that is not JSON gives the parse error whatever the status.
ProviderResult<agent_proto::CompletionResponse> read_answer(http::Response response) {
  if (!response.body) {
    return std::unexpected(provider_failure(FrameworkErrorCode::ProviderError,
                                            "Failed to parse response: " + response.body.error().message, false));
  }
  auto value = agent_proto::json::parse(*response.body);
  if (!value) {
    return std::unexpected(
        provider_failure(FrameworkErrorCode::ProviderError, "Failed to parse response: " + value.error().text(), false));
  }
  // Only 200 to 299 inclusive counts as success; any other status is read as an error object,
  // whose message may be missing.
  if (response.status >= 200 && response.status <= 299) return AnthropicProvider::parse_response(std::move(*value));
  const Json* error = member(*value, "error");
  const std::string* text = error ? string_member(*error, "message") : nullptr;
  // For example, 401 gives ProviderAuthFailed, 429 gives ProviderRateLimited, and 500 or 404 give
  // ProviderError. Status failures pass `true` as the last flag, while the parse failures above
  // pass `false`.
  const FrameworkErrorCode code = response.status == 401   ? FrameworkErrorCode::ProviderAuthFailed
                                  : response.status == 429 ? FrameworkErrorCode::ProviderRateLimited
                                                           : FrameworkErrorCode::ProviderError;
  return std::unexpected(
      provider_failure(code, "Anthropic API error: " + (text ? *text : std::string("Unknown error")), true));
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key)
    : AnthropicProvider(std::move(api_key), std::make_shared<http::HttpClient>()) {}

AnthropicProvider::AnthropicProvider(std::string api_key, std::shared_ptr<http::HttpClient> client)
    : api_key_(std::move(api_key)), base_url_(kDefaultBaseUrl), client_(std::move(client)) {}

// Rvalue-qualified, so it is called on a temporary or on `std::move(provider)`, as
// `build_provider` does. It returns the moved-from object's state as a new provider.
AnthropicProvider AnthropicProvider::with_base_url(std::string base_url) && {
  base_url_ = std::move(base_url);
  return std::move(*this);
}

AnthropicProvider AnthropicProvider::with_default_max_tokens(std::uint32_t n) && {
  // Clamps to at least 1, so 0 becomes 1. The same clamp applies to the capacity and thinking
  // budget below.
  default_max_tokens_ = std::max<std::uint32_t>(n, 1);
  return std::move(*this);
}

AnthropicProvider AnthropicProvider::with_stream_channel_capacity(std::size_t n) && {
  stream_channel_capacity_ = std::max<std::size_t>(n, 1);
  return std::move(*this);
}

AnthropicProvider AnthropicProvider::with_default_thinking_budget_tokens(std::uint32_t n) && {
  default_thinking_budget_tokens_ = std::max<std::uint32_t>(n, 1);
  return std::move(*this);
}

std::string AnthropicProvider::name() const { return "anthropic"; }

bool AnthropicProvider::supports_model(std::string_view model) const { return model.starts_with("claude-"); }

std::vector<std::string> AnthropicProvider::list_models() const {
  return {"claude-opus-4-6", "claude-sonnet-4-6", "claude-haiku-4-5"};
}

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> AnthropicProvider::complete(
    std::string model, agent_proto::Context context, CompletionOptions options) const {
  // A whole completion never asks for extended thinking, whatever the options say.
  Json body = build_request(default_max_tokens_, model, context, options);
  co_return co_await call_api(std::move(body));
}

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> AnthropicProvider::call_api(Json body) const {
  // A local copy of the shared pointer keeps the client owned by the coroutine frame across both
  // awaits.
  auto client = client_;
  auto response = co_await client->post(messages_request(api_key_, base_url_, body));
  if (!response) {
    co_return std::unexpected(
        provider_failure(FrameworkErrorCode::ProviderError, "HTTP request failed: " + response.error().message, true));
  }
  // The body size is passed to `compute` with the parse job; an absent body counts as 0 bytes.
  const std::size_t bytes = response->body ? response->body->size() : 0;
  std::optional<ProviderResult<agent_proto::CompletionResponse>> result;
  // Captures by reference are valid because this coroutine waits for `compute` before touching
  // `result`. `*result` below relies on the job having run.
  std::function<void()> read = [&result, &response] { result.emplace(read_answer(std::move(*response))); };
  co_await client->context()->compute(bytes, std::move(read));
  co_return std::move(*result);
}

agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> AnthropicProvider::stream(
    std::string model, agent_proto::Context context, CompletionOptions options) const {
  Json body = build_request(default_max_tokens_, model, context, options);
  // Only the streamed request gets the stream flag; `complete` sends the same body without it.
  body["stream"] = true;
  // The budget always comes from the provider's default, not from the options; with
  // `thinking_enabled` false no "thinking" member is sent.
  if (options.thinking_enabled) {
    body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", std::uint64_t{default_thinking_budget_tokens_}}};
  }
  auto source = client_->open_event_source(messages_request(api_key_, base_url_, body));
  // Failing to open the connection passes `false`, unlike an HTTP failure in `call_api`, which
  // passes `true`.
  if (!source) {
    co_return std::unexpected(provider_failure(FrameworkErrorCode::ProviderError,
                                               "Failed to open SSE connection: " + source.error().message, false));
  }
  // The model name moves into the stream, and the channel holds at most `stream_channel_capacity_`
  // events (at least 1).
  co_return co_await stream::start_stream(std::move(*source), &read_anthropic_stream, stream_channel_capacity_,
                                          std::move(model), client_->context());
}

}  // namespace agent_providers::anthropic
