#include "agent_providers/http/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/client_state.hpp"
#include "http/connection.hpp"
#include "http/event_source_impl.hpp"
#include "http/target.hpp"

namespace agent_providers::http {

namespace ssl = boost::asio::ssl;

namespace {

ClientSettings clamped(ClientSettings settings) {
  constexpr std::chrono::milliseconds kShortest{1};
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 7);
  settings.connect_timeout = std::clamp(settings.connect_timeout, kShortest, kLongest);
  settings.idle_timeout = std::clamp(settings.idle_timeout, kShortest, kLongest);
  settings.max_body_bytes = std::max<std::size_t>(settings.max_body_bytes, 1);
  settings.max_event_bytes = std::max<std::size_t>(settings.max_event_bytes, 1);
  return settings;
}

}  // namespace

HttpClient::State::State(ClientSettings client_settings) : settings(clamped(client_settings)) {}

std::expected<std::shared_ptr<ssl::context>, HttpError> HttpClient::State::tls_context() {
  std::lock_guard lock(mutex_);
  if (tls_) return tls_;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  if (!ec) context->set_default_verify_paths(ec);
  if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(HttpError{fmt::format("TLS set-up failed: {}", ec.message())});
  tls_ = std::move(context);
  return tls_;
}

HttpClient::HttpClient(ClientSettings settings) : state_(std::make_shared<State>(settings)) {}

HttpClient::~HttpClient() = default;

agent_async::Task<std::expected<Response, HttpError>> HttpClient::post(Request request) const {
  auto prepared = prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  auto state = state_;
  auto opened = co_await Connection::open(state, prepared->target);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::unique_ptr<Connection> connection = std::move(*opened);
  auto head = co_await connection->exchange(*prepared);
  if (!head) co_return std::unexpected(std::move(head).error());

  Response response;
  response.status = head->status;
  response.content_type = std::move(head->content_type);
  std::string body;
  while (true) {
    auto piece = co_await connection->read_some();
    if (!piece) {
      response.body = std::unexpected(std::move(piece).error());
      co_return response;
    }
    if (!*piece) break;
    if ((*piece)->size() > state->settings.max_body_bytes - body.size()) {
      response.body =
          std::unexpected(HttpError{fmt::format("response body larger than {} bytes", state->settings.max_body_bytes)});
      co_return response;
    }
    body.append(**piece);
  }
  response.body = std::move(body);
  co_return response;
}

std::expected<EventSource, HttpError> HttpClient::open_event_source(Request request) const {
  request.headers.push_back(Header{"accept", "text/event-stream"});
  auto prepared = prepare(std::move(request));
  if (!prepared) return std::unexpected(std::move(prepared).error());
  return EventSource(std::make_unique<EventSource::Impl>(state_, std::move(*prepared)));
}

}  // namespace agent_providers::http
