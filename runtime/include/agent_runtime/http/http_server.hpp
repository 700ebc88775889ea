#pragma once

// A small HTTP/1.1 server for the runtime's own listeners (observability, webhook ingress): it
// binds a TCP listener to a literal address, accepts connections and serves each on its own
// strand, one request after another (keep-alive), through an `HttpRoutes` table. Refusals are
// fixed: a body over the limit is answered 413, a request head over its limit 431 and a
// malformed request 400, each with an empty body, and the connection is closed afterwards. A
// connection that waits longer than the time limit for its next request, a request that stalls
// once begun, or an answer the client does not read, ends its connection after the time limit.
//
// Stopping is graceful: the server stops accepting, closes connections that wait idle between
// requests at once, lets requests in progress finish (their answers close the connection), and
// `serve` completes when the last connection has ended. There is no connection limit: when the
// process runs out of descriptors, accepting pauses and resumes.
//
// `HttpServer` is a handle: copies share one listener. It must not outlive the io_context it was
// bound on.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>

#include "agent_async/task.hpp"
#include "agent_runtime/http/http_routes.hpp"
#include "agent_runtime/http/socket_address.hpp"

namespace agent_runtime::http {

struct HttpLimits {
  // The largest request body accepted, in bytes: a request announcing or sending more is
  // answered 413.
  std::size_t body_limit = 64 * 1024;
  // The largest request head (request line and header fields), in bytes: 431 beyond it.
  std::size_t header_limit = 8 * 1024;
  // The time a connection may wait for the first byte of its next request, the time a request
  // may take to arrive once its first byte has, and the time an answer may take to be sent.
  std::chrono::milliseconds io_timeout{30000};
};

class HttpServer {
 public:
  struct State;

  // Binds a listener to `address` (address reuse on, as servers do) on the awaiting coroutine's
  // executor; it accepts nothing until `serve`. Fails with the system's error when the listener
  // cannot be opened, bound (an address in use, one not on this host, a privileged port) or
  // asked for its local address.
  [[nodiscard]] static agent_async::Task<std::expected<HttpServer, std::error_code>> bind(SocketAddress address);

  // The address the listener is bound to, with the port the system chose for port 0.
  [[nodiscard]] const SocketAddress& local_address() const;

  // Accepts and serves connections with `routes` and `limits` until `request_stop`, then stops
  // as the header comment says and completes once every connection has ended. Completes with no
  // error after a stop, or with the error that made accepting fail (connections in progress are
  // then stopped the same way). Call it once; a stop requested before the call makes it complete
  // at once.
  [[nodiscard]] agent_async::Task<std::error_code> serve(HttpRoutes routes, HttpLimits limits = {}) const;

  // Asks the server to stop; returns without waiting. Thread-safe; later calls do nothing.
  void request_stop() const;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace agent_runtime::http
