#pragma once

// What the TLS server configuration holds: the OpenSSL server context that the listener's TLS
// streams are made from. Private to the runtime's network edge; the public header keeps the type
// opaque.

#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "agent_runtime/tls/server_config.hpp"

namespace agent_runtime::tls {

class ServerConfig {
 public:
  // Takes over `context`, fully set up: certificate chain, private key, no client verification.
  explicit ServerConfig(boost::asio::ssl::context context) : context_(std::move(context)) {}

  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  // The context for the TLS streams of accepted connections. Asio's stream takes it by non-const
  // reference, but a stream only makes its own connection object from it (SSL_new), which many
  // threads may do at once on a context that nothing changes any more; nothing may change it.
  [[nodiscard]] boost::asio::ssl::context& context() const noexcept { return context_; }

 private:
  mutable boost::asio::ssl::context context_;
};

}  // namespace agent_runtime::tls
