#pragma once

// The shared state of a `ClientContext`: its pools and the TLS client context, made once on the
// first https exchange of any client over it and then only read. The making runs on the blocking
// pool when there is one; the awaiting thread only copies the made context under a lock that is
// never held while it is made.

#include <expected>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "agent_providers/http/client_context.hpp"
#include "agent_providers/http/http_error.hpp"

namespace agent_providers::http {

struct ClientContext::Impl {
  Impl(std::shared_ptr<agent_async::BlockingPool> blocking_pool, std::shared_ptr<agent_async::BlockingPool> cpu_pool)
      : blocking(std::move(blocking_pool)), cpu(std::move(cpu_pool)) {}

  // The client TLS context: peer verification on, the system's default trust store, TLS 1.2 or
  // later; made by the first call, on the blocking pool when there is one, and shared afterwards.
  // Fails with "TLS set-up failed: {reason}" when the trust store cannot be loaded (a later call
  // tries again). Thread-safe.
  boost::asio::awaitable<std::expected<std::shared_ptr<boost::asio::ssl::context>, HttpError>> tls_context();

  const std::shared_ptr<agent_async::BlockingPool> blocking;
  const std::shared_ptr<agent_async::BlockingPool> cpu;

 private:
  // The made context, or null; taken under `mutex_`, which is held only to copy the pointer.
  [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> made() const;
  // Makes the context unless another caller has; held by one maker at a time (`making_`), so the
  // trust store is loaded once.
  std::expected<std::shared_ptr<boost::asio::ssl::context>, HttpError> make();

  mutable std::mutex mutex_;
  std::mutex making_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace agent_providers::http
