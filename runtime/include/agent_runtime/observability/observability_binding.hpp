#pragma once

// The observability HTTP listener: `bind_observability` binds the [observability] address and
// serves the routes of observability_routes.hpp on a task of its own until the returned binding
// stops it. The address is a literal one ("127.0.0.1:9090", "[::1]:9090"); no name is looked up.
// Nothing restarts the listener once its task has ended.

#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "agent_async/one_shot.hpp"
#include "agent_async/task.hpp"
#include "agent_runtime/config/core_sections.hpp"
#include "agent_runtime/http/http_server.hpp"
#include "agent_runtime/http/serving_listener.hpp"
#include "agent_runtime/http/socket_address.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}  // namespace agent_runtime::server

namespace agent_runtime::observability {

// Why `bind_observability` failed.
struct ObservabilityBindError {
  enum class Kind : unsigned char {
    // The address text is not a literal socket address; `message` is the whole refusal.
    invalid_address,
    // The system refused to open, bind or name the listener; `message` is its text, `code` the
    // error itself.
    io,
  };

  Kind kind = Kind::io;
  std::string message;
  std::error_code code;
};

// A bound, serving listener. Move-only. Dropping it without `shutdown` tells the listener to
// stop and does not wait.
class ObservabilityBinding {
 public:
  explicit ObservabilityBinding(http::ServingListener listener) : listener_(std::move(listener)) {}

  // The bound address, with the port the system chose when 0 was configured.
  [[nodiscard]] const http::SocketAddress& local_address() const { return listener_.local_address(); }

  // Tells the listener to stop (it stops accepting, closes idle connections and lets requests in
  // progress finish) and completes when its task has ended; at once when it has ended already.
  // Leaves the binding empty. Await it at once, from a coroutine on the listener's io_context.
  [[nodiscard]] agent_async::Task<void> shutdown() { return listener_.shutdown(); }

 private:
  http::ServingListener listener_;
};

// Forms `config.bind_addr()`, parses it as a literal socket address, binds a TCP listener to it
// on the awaiting coroutine's executor and starts serving `build_router(server)` on a task of its
// own; then logs "observability server listening" at info level with `addr` (the bound address)
// and returns the binding. Nothing is started when it fails:
// - invalid_address: "invalid observability host:port '{addr}' (host='{host}', port={port}):
//   invalid socket address syntax", for a host name (even "localhost") or an IPv6 address
//   without brackets;
// - io: the system's error when the listener cannot be opened, bound (an address in use) or
//   asked for its address.
// When serving ends with an error, "observability server exited with error" is logged at error
// level with `err`. `server` must not be null; the listener keeps it alive while it serves.
[[nodiscard]] agent_async::Task<std::expected<ObservabilityBinding, ObservabilityBindError>> bind_observability(
    config::ObservabilityConfig config, std::shared_ptr<const server::RuntimeServer> server);

}  // namespace agent_runtime::observability
