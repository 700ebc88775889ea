#include "agent_runtime/http/http_server.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "agent_async/gate.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_runtime/server/accept_errors.hpp"

namespace agent_runtime::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The most a refused request may still send, after its refusal, before its connection is closed.
// Reading it lets the client see the refusal instead of a reset.
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;

}  // namespace

struct HttpServer::State {
  // One accepted connection. Everything but `idle` belongs to the connection's coroutine; `idle`
  // is read and written only on the connection's strand (the stream's executor).
  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

    beast::tcp_stream stream;
    // True while the connection waits for the first byte of a request, or drains a refused one:
    // a stop ends such a wait at once.
    bool idle = false;
  };

  explicit State(asio::any_io_executor io) : executor(io), strand(asio::make_strand(io)), acceptor(strand), pause(strand) {}

  // The io_context's executor, from which every connection gets a strand of its own.
  asio::any_io_executor executor;
  // The strand of the listener: the acceptor and the pause timer are touched only there.
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  SocketAddress local;

  std::atomic<bool> stop_requested{false};
  // Every connection holds the gate while it runs; `serve` closes it to wait for them.
  agent_async::Gate gate;

  std::mutex connections_mutex;
  std::uint64_t next_connection = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
};

namespace {

using Connection = HttpServer::State::Connection;

// Stops accepting and ends every idle wait; a connection busy with a request sees the flag when
// its answer is written. Runs once; later calls return at once.
void begin_stop(const std::shared_ptr<HttpServer::State>& state) {
  if (state->stop_requested.exchange(true)) return;
  asio::post(state->strand, [state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->pause.cancel();
  });
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(state->connections_mutex);
    for (const auto& [id, weak] : state->connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  for (auto& connection : live) {
    asio::dispatch(connection->stream.get_executor(), [connection] {
      if (!connection->idle) return;
      boost::system::error_code ignored;
      connection->stream.socket().cancel(ignored);
    });
  }
}

// The answer to a request that could not be read, or none when the connection is to be closed
// without one (the peer left, went silent, or the socket failed).
std::optional<unsigned> refusal_status(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return 400;
  }
  return std::nullopt;
}

bhttp::response<bhttp::string_body> to_wire(const HttpResponse& response, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> wire{static_cast<bhttp::status>(response.status), version};
  if (!response.content_type.empty()) wire.set(bhttp::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) wire.insert(name, value);
  wire.body() = response.body;
  wire.keep_alive(keep_alive);
  wire.prepare_payload();
  return wire;
}

// Reads and discards what the peer still sends, up to kDrainLimit bytes or `limit` in time, after
// our side has finished sending; a stop ends it at once.
agent_async::Task<void> drain(std::shared_ptr<HttpServer::State> state, std::shared_ptr<Connection> connection,
                              std::chrono::milliseconds limit) {
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection->idle = true;
  if (state->stop_requested.load()) co_return;
  connection->stream.expires_after(limit);
  std::array<char, 4096> scratch{};
  std::size_t total = 0;
  while (total < kDrainLimit) {
    auto [ec, n] = co_await connection->stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    total += n;
  }
}

// Serves one connection, one request after another, until the peer leaves, a request is
// refused or not keep-alive, or the server stops.
agent_async::Task<void> serve_connection(std::shared_ptr<HttpServer::State> state,
                                         std::shared_ptr<const HttpRoutes> routes, HttpLimits limits,
                                         std::shared_ptr<Connection> connection, std::uint64_t id,
                                         agent_async::Gate::Holder holder) {
  static_cast<void>(holder);
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle until the next request begins. The flag is set before the stop flag is read, so a
      // stop either is seen here or cancels the wait.
      connection->idle = true;
      if (state->stop_requested.load()) break;
      auto [wait_ec] = co_await connection->stream.socket().async_wait(tcp::socket::wait_read, kTuple);
      connection->idle = false;
      if (wait_ec) break;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(limits.body_limit);
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    connection->stream.expires_after(limits.io_timeout);
    auto [read_ec, read] = co_await bhttp::async_read(connection->stream, buffer, parser, kTuple);
    static_cast<void>(read);
    if (read_ec) {
      const auto status = refusal_status(read_ec);
      if (!status) break;
      HttpResponse refusal;
      refusal.status = *status;
      auto wire = to_wire(refusal, 11, false);
      connection->stream.expires_after(limits.io_timeout);
      auto [write_ec, written] = co_await bhttp::async_write(connection->stream, wire, kTuple);
      static_cast<void>(written);
      if (!write_ec) co_await drain(state, connection, limits.io_timeout);
      break;
    }
    connection->stream.expires_never();

    auto request = parser.release();
    HttpRequest exchange;
    exchange.method = std::string(request.method_string());
    exchange.target = std::string(request.target());
    exchange.body = std::move(request.body());
    HttpResponse response = co_await routes->dispatch(std::move(exchange));

    const bool keep_alive = request.keep_alive() && !state->stop_requested.load();
    auto wire = to_wire(response, request.version(), keep_alive);
    connection->stream.expires_after(limits.io_timeout);
    auto [write_ec, written] = co_await bhttp::async_write(connection->stream, wire, kTuple);
    static_cast<void>(written);
    connection->stream.expires_never();
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  connection->stream.socket().close(ignored);
  std::lock_guard lock(state->connections_mutex);
  state->connections.erase(id);
}

// Accepts until the stop, or until accepting fails for good (the error is returned then).
agent_async::Task<std::error_code> accept_loop(std::shared_ptr<HttpServer::State> state,
                                               std::shared_ptr<const HttpRoutes> routes, HttpLimits limits) {
  for (;;) {
    if (state->stop_requested.load()) co_return std::error_code{};
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::make_strand(state->executor), kTuple);
    if (state->stop_requested.load()) co_return std::error_code{};
    if (ec == asio::error::connection_aborted) continue;
    if (server::is_transient_accept_error(ec)) {
      state->pause.expires_after(server::kAcceptPause);
      auto [pause_ec] = co_await state->pause.async_wait(kTuple);
      static_cast<void>(pause_ec);
      continue;
    }
    if (ec) co_return std::error_code(ec);

    auto holder = state->gate.enter();
    if (!holder) co_return std::error_code{};
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->connections_mutex);
      id = state->next_connection++;
      state->connections.emplace(id, connection);
    }
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, serve_connection(state, routes, limits, std::move(connection), id, std::move(*holder)),
                   agent_async::LogCompletion{"http connection"});
  }
}

}  // namespace

agent_async::Task<std::expected<HttpServer, std::error_code>> HttpServer::bind(SocketAddress address) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) co_return std::unexpected(std::error_code(ec));
  const tcp::endpoint endpoint(ip, address.port);

  auto state = std::make_shared<State>(executor);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = state->acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(std::error_code(ec));

  state->local = address;
  state->local.port = bound.port();
  co_return HttpServer(std::move(state));
}

const SocketAddress& HttpServer::local_address() const { return state_->local; }

agent_async::Task<std::error_code> HttpServer::serve(HttpRoutes routes, HttpLimits limits) const {
  const std::shared_ptr<State> state = state_;
  auto shared_routes = std::make_shared<const HttpRoutes>(std::move(routes));
  const std::error_code failure =
      co_await asio::co_spawn(state->strand, accept_loop(state, std::move(shared_routes), limits), asio::use_awaitable);
  // Connections in progress end as after a stop, whatever ended accepting.
  begin_stop(state);
  co_await state->gate.close();
  co_return failure;
}

void HttpServer::request_stop() const { begin_stop(state_); }

}  // namespace agent_runtime::http
