/*
 * Holds the clamped settings and context that every exchange of a client shares, and runs a POST
 * to completion or opens an event source. `post` prepares the request, opens a connection, reads
 * the header, then pulls body pieces through a `BodyCollector` under `max_body_bytes`. Errors
 * before the header fail the call. Errors after it are kept in the response's body, with its
 * status and content type set.
 */
#include "agent_providers/http/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "http/body_collector.hpp"
#include "http/client_context_impl.hpp"
#include "http/client_state.hpp"
#include "http/connection.hpp"
#include "http/event_source_impl.hpp"
#include "http/target.hpp"

namespace agent_providers::http {

namespace {

// For example, a zero time-out becomes 1 ms and a 30-day one becomes 7 days; a zero size becomes
// 1.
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

HttpClient::State::State(ClientSettings client_settings, std::shared_ptr<const ClientContext> client_context)
    : settings(clamped(client_settings)),
      context(client_context ? std::move(client_context) : std::make_shared<const ClientContext>()) {}

HttpClient::HttpClient(ClientSettings settings, std::shared_ptr<const ClientContext> context)
    : state_(std::make_shared<State>(settings, std::move(context))) {}

HttpClient::~HttpClient() = default;

const std::shared_ptr<const ClientContext>& HttpClient::context() const { return state_->context; }

agent_async::Task<std::expected<Response, HttpError>> HttpClient::post(Request request) const {
  auto prepared = prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  // A copy of the shared state keeps the settings and context alive across every suspension below.
  auto state = state_;
  auto opened = co_await Connection::open(state, prepared->target);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::unique_ptr<Connection> connection = std::move(*opened);
  auto head = co_await connection->exchange(*prepared);
  if (!head) co_return std::unexpected(std::move(head).error());

  Response response;
  response.status = head->status;
  response.content_type = std::move(head->content_type);
  const std::size_t limit = state->settings.max_body_bytes;
  std::optional<std::size_t> expected_bytes;
  // Only a declared length within the limit is reserved up front. A larger one is left to the read
  // loop, which fails once the limit is passed.
  if (head->content_length && *head->content_length <= limit) {
    expected_bytes = static_cast<std::size_t>(*head->content_length);
  }
  BodyCollector body(state->context->impl().cpu, expected_bytes);
  std::size_t received = 0;
  while (true) {
    // Waits for the pool before reading on, so the storage handed to the read is reused memory
    // rather than fresh.
    if (body.full()) co_await body.room();
    auto piece = co_await connection->read_some(body.storage());
    if (!piece) {
      response.body = std::unexpected(std::move(piece).error());
      co_return response;
    }
    if (!*piece) break;
    // `received` never exceeds `limit`, so the subtraction cannot wrap. With limit 100 and 90
    // received, a 20-byte piece exceeds the 10 left and fails.
    if ((*piece)->size() > limit - received) {
      response.body = std::unexpected(HttpError{fmt::format("response body larger than {} bytes", limit)});
      co_return response;
    }
    received += (*piece)->size();
    body.append(std::move(**piece));
  }
  // The exchange is over: the connection closes before the body's last pieces are appended.
  connection.reset();
  response.body = co_await body.take();
  co_return response;
}

std::expected<EventSource, HttpError> HttpClient::open_event_source(Request request) const {
  // Nothing is sent here; the connection opens on the source's first `next`.
  request.headers.push_back(Header{"accept", "text/event-stream"});
  auto prepared = prepare(std::move(request));
  if (!prepared) return std::unexpected(std::move(prepared).error());
  return EventSource(std::make_unique<EventSource::Impl>(state_, std::move(*prepared)));
}

}  // namespace agent_providers::http
