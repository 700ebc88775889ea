/*
 * OpenAIProvider talks to a chat-completions endpoint through a shared HttpClient. build_body
 * assembles the JSON, and completions_request wraps it with bearer and content-type headers.
 * complete posts it, then reads the answer inside the client context's compute call. read_answer
 * turns the status and body into a CompletionResponse or a failure. stream opens an event source
 * and hands it to stream::start_stream with read_openai_stream as the reader.
 */
#include "agent_providers/openai/openai_provider.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/http/http_client.hpp"
#include "agent_providers/openai/openai_messages.hpp"
#include "http/body_text.hpp"
#include "http/target.hpp"
#include "json_fields.hpp"
#include "openai/openai_stream.hpp"
#include "provider_failure.hpp"
#include "stream/producer.hpp"

namespace agent_providers::openai {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

// carries_credentials is set only for a non-empty key. With an empty key the "Bearer " header is
// still sent, but the plain-http refusal no longer applies.
http::Request completions_request(const std::string& api_key, std::string url, const Json& body) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + api_key}, {"content-type", "application/json"}};
  request.body = agent_proto::json::dump(body);
  request.carries_credentials = !api_key.empty();
  return request;
}

// What a chat-completions answer from `url` comes to.
ProviderResult<agent_proto::CompletionResponse> read_answer(http::Response response, const std::string& url) {
  const unsigned status = response.status;
  if (!response.body) {
    return std::unexpected(provider_failure(FrameworkErrorCode::ProviderError,
                                            "OpenAI HTTP read error: " + response.body.error().message, false)
                               .with_details(Json{{"http_status", status}}));
  }
  // The body is decoded by content type before parsing. A body that fails to parse reads as null,
  // so a 2xx non-JSON answer reaches parse_response and fails with "No choices in response".
  std::string text = http::decode_body_text(std::move(*response.body), response.content_type);
  auto parsed = agent_proto::json::parse(text);
  Json value = parsed ? std::move(*parsed) : Json(nullptr);
  if (status >= 200 && status <= 299) return OpenAIProvider::parse_response(std::move(value));

  const std::string shown_url = http::redact_url(url);
  const Json* error = member(value, "error");
  const std::string* message = error ? string_member(*error, "message") : nullptr;
  std::string reason = message ? *message : !text.empty() ? text : fmt::format("HTTP {} from {}", status, shown_url);
  Json details = Json::object();
  details["http_status"] = status;
  details["url"] = shown_url;
  // A body that did not parse, or that parsed to JSON null, goes in as text; any other JSON goes
  // in as parsed.
  if (value.is_null()) {
    details["body_text"] = std::move(text);
  } else {
    details["body"] = std::move(value);
  }
  // Only 401 and 429 get their own codes; every other non-2xx status, 403 included, is
  // ProviderError.
  const FrameworkErrorCode code = status == 401   ? FrameworkErrorCode::ProviderAuthFailed
                                  : status == 429 ? FrameworkErrorCode::ProviderRateLimited
                                                  : FrameworkErrorCode::ProviderError;
  return std::unexpected(provider_failure(code, "OpenAI error: " + reason, true).with_details(std::move(details)));
}

}  // namespace

OpenAIProvider::OpenAIProvider(std::string api_key)
    : OpenAIProvider(std::move(api_key), std::make_shared<http::HttpClient>()) {}

OpenAIProvider::OpenAIProvider(std::string api_key, std::shared_ptr<http::HttpClient> client)
    : api_key_(std::move(api_key)), base_url_(kDefaultBaseUrl), client_(std::move(client)) {}

// Rvalue-qualified, so it chains on a temporary: OpenAIProvider(key).with_base_url(url).
OpenAIProvider OpenAIProvider::with_base_url(std::string base_url) && {
  base_url_ = std::move(base_url);
  return std::move(*this);
}

std::string OpenAIProvider::name() const { return "openai"; }

// Prefix match only, independent of list_models.
bool OpenAIProvider::supports_model(std::string_view model) const {
  return model.starts_with("gpt-") || model.starts_with("o1") || model.starts_with("o3") ||
         model.starts_with("chatgpt-");
}

std::vector<std::string> OpenAIProvider::list_models() const { return {"gpt-4o", "gpt-4o-mini", "o1", "o3-mini"}; }

std::string OpenAIProvider::completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/v1/chat/completions", base_url);
}

Json OpenAIProvider::build_body(std::string_view model, const agent_proto::Context& context,
                                const CompletionOptions& options, bool streamed) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = build_openai_messages(context);
  // The limit goes out as max_completion_tokens. A NaN or infinite temperature becomes JSON null,
  // because JSON has no such numbers.
  if (options.max_tokens) body["max_completion_tokens"] = *options.max_tokens;
  if (options.temperature) {
    body["temperature"] = std::isfinite(*options.temperature) ? Json(*options.temperature) : Json(nullptr);
  }
  if (!options.tools.empty()) body["tools"] = build_openai_tools(options.tools);
  // include_usage asks for a usage member, which OpenAIStreamState::handle reports as a stats
  // event.
  if (streamed) {
    body["stream"] = true;
    body["stream_options"] = Json{{"include_usage", true}};
  }
  return body;
}

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> OpenAIProvider::complete(
    std::string model, agent_proto::Context context, CompletionOptions options) const {
  const Json body = build_body(model, context, options, false);
  const std::string url = completions_url(base_url_);
  // The local copy holds the client across the suspensions below.
  auto client = client_;
  auto response = co_await client->post(completions_request(api_key_, url, body));
  if (!response) {
    co_return std::unexpected(
        provider_failure(FrameworkErrorCode::ProviderError, "HTTP error: " + response.error().message, true));
  }
  // bytes sizes the compute call and is 0 when the body failed. The lambda captures locals by
  // reference, and *result is read after it, so compute must have run read by the time it resumes.
  const std::size_t bytes = response->body ? response->body->size() : 0;
  std::optional<ProviderResult<agent_proto::CompletionResponse>> result;
  std::function<void()> read = [&result, &response, &url] { result.emplace(read_answer(std::move(*response), url)); };
  co_await client->context()->compute(bytes, std::move(read));
  co_return std::move(*result);
}

agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> OpenAIProvider::stream(
    std::string model, agent_proto::Context context, CompletionOptions options) const {
  const Json body = build_body(model, context, options, true);
  // Only a failure to open the source is reported here; all later events come through the channel.
  auto source = client_->open_event_source(completions_request(api_key_, completions_url(base_url_), body));
  if (!source) {
    co_return std::unexpected(provider_failure(FrameworkErrorCode::ProviderError,
                                               "Failed to open SSE connection: " + source.error().message, false));
  }
  co_return co_await stream::start_stream(std::move(*source), &read_openai_stream, kStreamChannelCapacity,
                                          std::move(model), client_->context());
}

}  // namespace agent_providers::openai
