#include "ws/ws_listener.hpp"

#include <random>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent_async/io_executor.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/task_group.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_runtime/server/accept_errors.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "tls/server_context.hpp"
#include "ws/health_probe.hpp"
#include "ws/log_target.hpp"
#include "ws/ws_connection.hpp"
#include "ws/ws_stream.hpp"

namespace agent_runtime::ws {
namespace {

namespace asio = boost::asio;
using agent_proto::FrameworkError;
using tcp = asio::ip::tcp;

constexpr auto kListenerTuple = asio::as_tuple(asio::use_awaitable);

http::SocketAddress socket_address_of(const tcp::endpoint& endpoint) {
  http::SocketAddress address;
  address.family = endpoint.address().is_v6() ? http::SocketAddress::Family::v6 : http::SocketAddress::Family::v4;
  address.ip = endpoint.address().to_string();
  address.port = endpoint.port();
  return address;
}

// The first of `endpoints` that binds and listens; the last failure's error when none does.
std::expected<tcp::acceptor, boost::system::error_code> bind_first(const asio::any_io_executor& executor,
                                                                  const tcp::resolver::results_type& endpoints) {
  boost::system::error_code error = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    tcp::acceptor acceptor(executor);
    static_cast<void>(acceptor.open(endpoint.protocol(), error));
    if (!error) static_cast<void>(acceptor.set_option(tcp::acceptor::reuse_address(true), error));
    if (!error) static_cast<void>(acceptor.bind(endpoint, error));
    if (!error) static_cast<void>(acceptor.listen(asio::socket_base::max_listen_connections, error));
    if (!error) return acceptor;
  }
  return std::unexpected(error);
}

// A TLS connection: the TLS handshake, the WebSocket handshake, then the connection. Runs on the
// socket's strand, where the stream lives.
agent_async::Task<void> accept_tls_connection(std::shared_ptr<const server::RuntimeServer> server,
                                              std::shared_ptr<const tls::ServerConfig> tls, tcp::socket socket) {
  auto stream = std::make_shared<TlsWsStream>(std::move(socket), tls->context());
  auto [secured] = co_await stream->next_layer().async_handshake(asio::ssl::stream_base::server, kListenerTuple);
  if (secured) {
    agent_log::warn(kWsLogTarget, "TLS handshake failed", {{"error", secured.message()}});
    co_return;
  }
  auto [opened] = co_await stream->async_accept(kListenerTuple);
  if (opened) {
    agent_log::warn(kWsLogTarget, "WebSocket handshake failed (over TLS)", {{"error", opened.message()}});
    co_return;
  }
  auto ended = co_await handle_ws_connection(std::move(stream), std::move(server));
  if (!ended) {
    agent_log::error(kWsLogTarget, "WebSocket connection handler error (over TLS)", {{"error", ended.error().text()}});
  }
}

// A plain connection: the health probe, or the WebSocket handshake and then the connection.
// Runs on the socket's strand, where the stream lives.
agent_async::Task<void> accept_plaintext_connection(std::shared_ptr<const server::RuntimeServer> server,
                                                    tcp::socket socket) {
  const bool probe = co_await is_health_probe(socket);
  if (probe) {
    co_await serve_health_probe(std::move(server), std::move(socket));
    co_return;
  }
  // The peeked bytes are still in the socket: the handshake reads them.
  auto stream = std::make_shared<PlainWsStream>(std::move(socket));
  auto [opened] = co_await stream->async_accept(kListenerTuple);
  if (opened) {
    agent_log::warn(kWsLogTarget, "WebSocket handshake failed", {{"error", opened.message()}});
    co_return;
  }
  auto ended = co_await handle_ws_connection(std::move(stream), std::move(server));
  if (!ended) agent_log::error(kWsLogTarget, "WebSocket connection handler error", {{"error", ended.error().text()}});
}

// What the accept loop and its stop watcher share; both run on the loop's strand.
struct StopState {
  explicit StopState(const asio::any_io_executor& executor) : pause(executor) {}

  bool seen = false;
  // The loop's listener while the loop runs.
  tcp::acceptor* acceptor = nullptr;
  // The wait after a transient accept failure.
  asio::steady_timer pause;
};

// Waits for the stop signal (a message, or no sender left), then marks it seen and cancels the
// pending accept (or the pause after a failed one), which ends the loop's wait.
agent_async::Task<void> watch_stop(agent_async::QueueReceiver<std::monostate> stop, std::shared_ptr<StopState> state) {
  while (true) {
    auto signal = stop.try_recv();
    if (signal.has_value() || signal.error() == agent_async::QueueRecvError::closed) break;
    co_await stop.wait();
  }
  state->seen = true;
  state->pause.cancel();
  if (state->acceptor != nullptr) {
    boost::system::error_code ignored;
    state->acceptor->cancel(ignored);
  }
}

// The accept loop, on the strand of its task; fires `ended` however it ends.
agent_async::Task<void> accept_loop(std::shared_ptr<const server::RuntimeServer> server, tcp::acceptor acceptor,
                                    agent_async::QueueReceiver<std::monostate> stop,
                                    std::shared_ptr<const tls::ServerConfig> tls,
                                    std::shared_ptr<agent_async::OneShot<>> ended) {
  struct FireOnExit {
    std::shared_ptr<agent_async::OneShot<>> slot;
    ~FireOnExit() { slot->fire(); }
  } fire{std::move(ended)};
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const asio::any_io_executor io = agent_async::io_executor_of(strand);
  auto state = std::make_shared<StopState>(strand);
  state->acceptor = &acceptor;
  asio::co_spawn(strand, watch_stop(std::move(stop), state), agent_async::LogCompletion{"WebSocket listener stop watcher"});
  std::minstd_rand coin(std::random_device{}());
  while (!state->seen) {
    // The connection's socket is built on a strand of its own, where the connection runs.
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), kListenerTuple);
    if (state->seen) {
      // A connection and the signal ready together: either may be taken.
      if (error || (coin() & 1U) == 0) break;
    } else if (error) {
      // Only a cancellation of this task (its group stopping) aborts an accept here.
      if (error == asio::error::operation_aborted) break;
      agent_log::error(kWsLogTarget, "Failed to accept TCP connection", {{"error", error.message()}});
      if (server::is_transient_accept_error(error)) {
        state->pause.expires_after(server::kAcceptPause);
        auto [paused] = co_await state->pause.async_wait(kListenerTuple);
        static_cast<void>(paused);
      }
      continue;
    }
    const asio::any_io_executor connection_strand = socket.get_executor();
    if (tls) {
      static_cast<void>(server->tasks().spawn_on_strand(connection_strand, "WebSocket connection (over TLS)",
                                                        accept_tls_connection(server, tls, std::move(socket))));
    } else {
      static_cast<void>(server->tasks().spawn_on_strand(connection_strand, "WebSocket connection",
                                                        accept_plaintext_connection(server, std::move(socket))));
    }
  }
  state->acceptor = nullptr;
  agent_log::info(kWsLogTarget, "WebSocket listener shutting down");
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

FrameworkError ws_bind_failed(std::string_view address, std::string_view reason) {
  return FrameworkError(agent_proto::FrameworkErrorCode::InternalError,
                        fmt::format("cannot bind WebSocket listener '{}': {}", address, reason));
}

agent_async::Task<std::expected<WsListener, FrameworkError>> start_ws_listener(
    std::string host, std::uint16_t port, std::shared_ptr<const tls::ServerConfig> tls,
    std::shared_ptr<const server::RuntimeServer> server, agent_async::QueueReceiver<std::monostate> stop) {
  const std::string address = host + ":" + std::to_string(port);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [unresolved, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, kListenerTuple);
  if (unresolved) co_return std::unexpected(ws_bind_failed(address, unresolved.message()));
  auto acceptor = bind_first(executor, endpoints);
  if (!acceptor) co_return std::unexpected(ws_bind_failed(address, acceptor.error().message()));
  boost::system::error_code error;
  const tcp::endpoint bound = acceptor->local_endpoint(error);
  if (error) co_return std::unexpected(ws_bind_failed(address, error.message()));

  WsListener listener{socket_address_of(bound), std::make_shared<agent_async::OneShot<>>()};
  agent_log::info(kWsLogTarget, "Runtime WebSocket server listening",
                  {{"addr", listener.local.to_string()}, {"scheme", tls ? "wss" : "ws"}});
  const std::optional<agent_async::TaskGroup::TaskId> loop = server->tasks().spawn(
      executor, "WebSocket accept loop",
      accept_loop(server, std::move(*acceptor), std::move(stop), std::move(tls), listener.ended));
  // A group that is stopping drops the loop unstarted, and the listener with it.
  if (!loop) listener.ended->fire();
  co_return listener;
}

}  // namespace agent_runtime::ws
