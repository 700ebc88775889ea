#include "agent_runtime/http/http_server.hpp"

#include <array>
#include <expected>
#include <optional>
#include <variant>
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
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "agent_async/gate.hpp"
#include "agent_runtime/http/http_routes.hpp"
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

// The most one read of a request takes from the socket at a time.
constexpr std::size_t kReadPiece = 65536;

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

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Whether the head asked to be told to go on before it sends its body ("Expect: 100-continue").
bool expects_continue(const RequestParser& parser) {
  const auto expect = parser.get()[bhttp::field::expect];
  return beast::iequals(expect, "100-continue");
}

// The body of a request whose handler reads it, as the reader handed to the handler sees it.
// Touched only on the connection's strand: by the reader while the handler runs, then by the
// connection once the handler has answered (`open` false: no read any more).
struct PendingBody {
  RequestParser* parser = nullptr;
  beast::flat_buffer* buffer = nullptr;
  std::shared_ptr<Connection> connection;
  std::chrono::milliseconds io_timeout{0};
  bool open = true;
  bool taken = false;
};

// Writes "100 Continue" when the head asked for it and the body has not begun; false when the
// write failed.
agent_async::Task<bool> continue_if_asked(Connection& connection, const RequestParser& parser,
                                          std::chrono::milliseconds io_timeout) {
  if (!expects_continue(parser) || parser.is_done()) co_return true;
  bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
  connection.stream.expires_after(io_timeout);
  auto [ec, written] = co_await bhttp::async_write(connection.stream, go_on, kTuple);
  static_cast<void>(written);
  connection.stream.expires_never();
  co_return !ec;
}

// The body as the handler's reader reads it: at most `limit` bytes, within the time limit.
agent_async::Task<BodyResult> read_pending_body(std::shared_ptr<PendingBody> pending, std::size_t limit) {
  if (!pending->open || pending->taken) co_return std::unexpected(BodyReadError::failed);
  pending->taken = true;
  RequestParser& parser = *pending->parser;
  if (!parser.is_done()) {
    const auto announced = parser.content_length();
    if (announced && *announced > limit) co_return std::unexpected(BodyReadError::too_large);
    const bool told = co_await continue_if_asked(*pending->connection, parser, pending->io_timeout);
    if (!told) co_return std::unexpected(BodyReadError::failed);
    parser.body_limit(limit);
    pending->connection->stream.expires_after(pending->io_timeout);
    auto [ec, read] = co_await bhttp::async_read(pending->connection->stream, *pending->buffer, parser, kTuple);
    static_cast<void>(read);
    pending->connection->stream.expires_never();
    if (ec == bhttp::error::body_limit) co_return std::unexpected(BodyReadError::too_large);
    if (ec) co_return std::unexpected(BodyReadError::failed);
  }
  co_return std::move(parser.get().body());
}

// Writes the empty answer to a request that could not be read, then drains the connection.
agent_async::Task<void> refuse(std::shared_ptr<HttpServer::State> state, std::shared_ptr<Connection> connection,
                               unsigned status, std::chrono::milliseconds io_timeout) {
  HttpResponse refusal;
  refusal.status = status;
  auto wire = to_wire(refusal, 11, false);
  connection->stream.expires_after(io_timeout);
  auto [write_ec, written] = co_await bhttp::async_write(connection->stream, wire, kTuple);
  static_cast<void>(written);
  if (!write_ec) co_await drain(std::move(state), std::move(connection), io_timeout);
}

// The body of a route the server reads first, within the listener's limit; the status of the
// refusal when it cannot be read, or none when the connection is to be closed without one.
agent_async::Task<std::expected<void, std::optional<unsigned>>> read_first(Connection& connection,
                                                                          beast::flat_buffer& buffer,
                                                                          RequestParser& parser,
                                                                          const HttpLimits& limits) {
  if (parser.is_done()) co_return std::expected<void, std::optional<unsigned>>();
  const auto announced = parser.content_length();
  if (announced && *announced > limits.body_limit) co_return std::unexpected(std::optional<unsigned>(413));
  const bool told = co_await continue_if_asked(connection, parser, limits.io_timeout);
  if (!told) co_return std::unexpected(std::optional<unsigned>());
  parser.body_limit(limits.body_limit);
  connection.stream.expires_after(limits.io_timeout);
  auto [ec, read] = co_await bhttp::async_read(connection.stream, buffer, parser, kTuple);
  static_cast<void>(read);
  connection.stream.expires_never();
  if (ec) co_return std::unexpected(refusal_status(ec));
  co_return std::expected<void, std::optional<unsigned>>();
}

// Whether the head tells where the body ends: a request with a transfer coding must end its
// codings with "chunked", or its body could be taken for an empty one and the rest of it for the
// next request.
bool body_length_known(const RequestParser& parser) {
  return parser.chunked() || parser.get().find(bhttp::field::transfer_encoding) == parser.get().end();
}

// The request as handlers see it, without its body.
HttpRequest exchange_of(const RequestParser& parser) {
  const auto& head = parser.get();
  HttpRequest exchange;
  exchange.method = std::string(head.method_string());
  exchange.target = std::string(head.target());
  for (const auto& field : head) exchange.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return exchange;
}

// Serves one connection, one request after another, until the peer leaves, a request is
// refused, not keep-alive or left with its body unread, or the server stops.
agent_async::Task<void> serve_connection(std::shared_ptr<HttpServer::State> state,
                                         std::shared_ptr<const HttpRoutes> routes, HttpLimits limits,
                                         std::shared_ptr<Connection> connection, std::uint64_t id,
                                         agent_async::Gate::Holder holder) {
  static_cast<void>(holder);
  // The bytes read but not yet parsed: at most a head and one read's worth beyond it. The body
  // leaves the buffer as it is parsed; what the parser keeps until a line ends (a chunk's size
  // line with its extensions, the trailer fields) would otherwise grow without bound, and a
  // request that needs more is refused 400.
  beast::flat_buffer buffer(limits.header_limit + kReadPiece);
  for (;;) {
    if (buffer.size() == 0) {
      // Idle until the next request begins, for at most the time limit: a client that sends
      // nothing must not keep its descriptor for good. The flag is set before the stop flag is
      // read, so a stop either is seen here or cancels the wait.
      connection->idle = true;
      if (state->stop_requested.load()) break;
      connection->stream.expires_after(limits.io_timeout);
      auto [wait_ec, arrived] = co_await connection->stream.async_read_some(buffer.prepare(kReadPiece), kTuple);
      connection->stream.expires_never();
      connection->idle = false;
      if (wait_ec) break;
      buffer.commit(arrived);
    }

    // The head first; the body's limit is the route's, set when the body is read.
    RequestParser parser;
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    connection->stream.expires_after(limits.io_timeout);
    auto [read_ec, read] = co_await bhttp::async_read_header(connection->stream, buffer, parser, kTuple);
    static_cast<void>(read);
    connection->stream.expires_never();
    if (read_ec) {
      const auto status = refusal_status(read_ec);
      if (status) co_await refuse(state, connection, *status, limits.io_timeout);
      break;
    }
    if (!body_length_known(parser)) {
      co_await refuse(state, connection, 400, limits.io_timeout);
      break;
    }

    HttpRequest exchange = exchange_of(parser);
    auto matched = routes->match(exchange.method, exchange.path());
    HttpResponse response;
    std::shared_ptr<PendingBody> pending;
    auto* route = std::get_if<RouteMatch>(&matched);
    // A request no handler takes has its body read as a read-first route's would be: a body
    // over the listener's limit is refused 413 before the 404 or 405.
    if (route == nullptr || route->body == BodyHandling::read_first) {
      auto body = co_await read_first(*connection, buffer, parser, limits);
      if (!body) {
        if (body.error()) co_await refuse(state, connection, *body.error(), limits.io_timeout);
        break;
      }
      exchange.body = std::move(parser.get().body());
    }
    if (route == nullptr) {
      response = std::move(std::get<HttpResponse>(matched));
    } else {
      exchange.params = std::move(route->params);
      if (route->body == BodyHandling::by_handler) {
        pending = std::make_shared<PendingBody>();
        pending->parser = &parser;
        pending->buffer = &buffer;
        pending->connection = connection;
        pending->io_timeout = limits.io_timeout;
        exchange.body_reader = [pending](std::size_t limit) { return read_pending_body(pending, limit); };
      }
      response = co_await (*route->handler)(std::move(exchange));
    }
    if (pending) pending->open = false;

    // A body the route left unread is not read now: the answer closes the connection, and what
    // the peer still sends is drained.
    const bool unread = !parser.is_done();
    const bool keep_alive = parser.get().keep_alive() && !unread && !state->stop_requested.load();
    auto wire = to_wire(response, parser.get().version(), keep_alive);
    connection->stream.expires_after(limits.io_timeout);
    auto [write_ec, written] = co_await bhttp::async_write(connection->stream, wire, kTuple);
    static_cast<void>(written);
    connection->stream.expires_never();
    if (!write_ec && unread) co_await drain(state, connection, limits.io_timeout);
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
