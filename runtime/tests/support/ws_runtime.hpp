#pragma once

// The server core on a WebSocket for tests: the twin of SocketRuntime (socket_runtime.hpp). It
// accepts TCP connections on 127.0.0.1 at a port of the system's choice, and for each runs the
// server side of the WebSocket opening handshake and then the runtime's WebSocket connection, on
// the strand the stream is built on, as a task of the server. Stand-ins connect to `port()`.

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "agent_async/log_completion.hpp"
#include "agent_async/run_on.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/socket_runtime.hpp"
#include "ws/ws_connection.hpp"
#include "ws/ws_stream.hpp"

namespace agent_runtime::test_support {

class WsRuntime : public ServedRuntime {
 public:
  explicit WsRuntime(server::RuntimeServer server, std::size_t threads = 1) : ServedRuntime(std::move(server), threads) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    boost::asio::co_spawn(io(), accept_loop(shared_server(), std::move(acceptor)),
                          agent_async::LogCompletion{"test WebSocket accept loop"});
  }
  ~WsRuntime() { stop(); }

  std::uint16_t port() const { return port_; }

 private:
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  static agent_async::Task<void> accept_loop(std::shared_ptr<const server::RuntimeServer> server,
                                             boost::asio::ip::tcp::acceptor acceptor) {
    while (true) {
      // The connection's socket is built on a strand of its own, where the connection runs.
      const boost::asio::any_io_executor strand = boost::asio::make_strand(acceptor.get_executor());
      auto [error, socket] = co_await acceptor.async_accept(strand, kTuple);
      if (error) co_return;
      static_cast<void>(server->tasks().spawn(acceptor.get_executor(), "test WebSocket connection",
                                              serve(server, std::move(socket))));
    }
  }

  static agent_async::Task<void> serve(std::shared_ptr<const server::RuntimeServer> server,
                                       boost::asio::ip::tcp::socket socket) {
    const boost::asio::any_io_executor strand = socket.get_executor();
    auto stream = std::make_shared<ws::PlainWsStream>(std::move(socket));
    const std::exception_ptr fault = co_await agent_async::run_on(strand, open_and_serve(std::move(server), stream));
    if (fault) std::rethrow_exception(fault);
  }

  static agent_async::Task<void> open_and_serve(std::shared_ptr<const server::RuntimeServer> server,
                                                std::shared_ptr<ws::PlainWsStream> stream) {
    auto [opened] = co_await stream->async_accept(kTuple);
    if (opened) co_return;
    auto ended = co_await ws::handle_ws_connection(std::move(stream), std::move(server));
    if (!ended) spdlog::error("test WebSocket connection ended error={}", ended.error().text());
  }

  std::uint16_t port_ = 0;
};

}  // namespace agent_runtime::test_support
