#pragma once

// The state of one event source: the prepared request, the connection once it is open, and the
// decoder of the event stream. Shared by the client, which makes it, and the source's reader.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent_providers/http/event_source.hpp"
#include "agent_providers/http/sse_decoder.hpp"
#include "http/client_state.hpp"
#include "http/connection.hpp"
#include "http/target.hpp"

namespace agent_providers::http {

class EventSource::Impl {
 public:
  Impl(std::shared_ptr<HttpClient::State> state, PreparedRequest request);

  boost::asio::awaitable<std::optional<SseItem>> next();
  void close();

 private:
  enum class Phase : std::uint8_t { not_sent, streaming, closed };

  boost::asio::awaitable<std::optional<SseItem>> open();
  SseItem fail(std::string message);

  std::shared_ptr<HttpClient::State> state_;
  PreparedRequest request_;
  Phase phase_ = Phase::not_sent;
  std::unique_ptr<Connection> connection_;
  SseDecoder decoder_;
};

}  // namespace agent_providers::http
