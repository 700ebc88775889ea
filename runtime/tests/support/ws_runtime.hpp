#pragma once

// The server core on a WebSocket for tests: the twin of SocketRuntime (socket_runtime.hpp). It
// runs the runtime's own WebSocket listener (ws_listener.hpp) on 127.0.0.1 at a port of the
// system's choice, plain or over TLS: the health probe, the opening handshake and the
// runtime's WebSocket connection, each connection a task of the server on a strand of its own.
// Stand-ins connect to `port()`.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "agent_async/bounded_queue.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/socket_runtime.hpp"
#include "ws/ws_listener.hpp"

namespace agent_runtime::test_support {

class WsRuntime : public ServedRuntime {
 public:
  // The listener over TLS when `tls` is given, plain otherwise. Throws when it does not start.
  explicit WsRuntime(server::RuntimeServer server, std::size_t threads = 1,
                     std::shared_ptr<const tls::ServerConfig> tls = nullptr)
      : ServedRuntime(std::move(server), threads) {
    auto channel = agent_async::make_bounded_queue<std::monostate>(1);
    if (!channel) throw std::runtime_error(channel.error());
    stop_.emplace(std::move(channel->first));
    auto started = run(ws::start_ws_listener("127.0.0.1", 0, std::move(tls), shared_server(), std::move(channel->second)));
    if (!started) throw std::runtime_error("the WebSocket listener did not start in time");
    if (!started->has_value()) throw std::runtime_error(started->error().text());
    listener_ = std::move(**started);
  }
  ~WsRuntime() {
    stop_.reset();
    stop();
  }

  std::uint16_t port() const { return listener_.local.port; }

  // Tells the accept loop to stop and waits until it has closed the listener; connections
  // already accepted go on. True when the loop ended within kBound.
  bool stop_accepting() {
    stop_.reset();
    return run(wait_for(listener_.ended)).has_value();
  }

 private:
  static agent_async::Task<bool> wait_for(std::shared_ptr<agent_async::OneShot<>> ended) {
    const auto outcome = co_await ended->wait();
    static_cast<void>(outcome);
    co_return true;
  }

  std::optional<agent_async::QueueSender<std::monostate>> stop_;
  ws::WsListener listener_;
};

}  // namespace agent_runtime::test_support
