#pragma once

// What every exchange of one HTTP client shares: its settings and its TLS context. The context
// is made on the first https exchange (loading the system's trust store) and then shared by all
// exchanges of the client; it is only read after it is made.

#include <expected>
#include <memory>
#include <mutex>

#include <boost/asio/ssl/context.hpp>

#include "agent_providers/http/http_client.hpp"

namespace agent_providers::http {

struct HttpClient::State {
  // Keeps the settings with each time-out clamped to 1 ms .. 7 days, so that arming a timer can
  // never overflow the clock, and each size at least 1.
  explicit State(ClientSettings client_settings);

  // The client TLS context: peer verification on, the system's default trust store, TLS 1.2 or
  // later. Fails with "TLS set-up failed: {reason}" when the trust store cannot be loaded.
  // Thread-safe.
  [[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, HttpError> tls_context();

  const ClientSettings settings;

 private:
  std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace agent_providers::http
