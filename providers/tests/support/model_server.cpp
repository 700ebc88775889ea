/*
 * Runs a scripted HTTP/1.1 test server on loopback. The constructor makes a shared `State` and
 * spawns `accept_loop` on its strand. Each accepted socket gets its own `serve_connection`
 * coroutine on that same strand, which does a TLS handshake when a TLS context was given and then
 * calls `serve`. `serve` reads one request and records it, then takes the next queued answer or a
 * 500. It writes the head from `head_text` and the pieces in the answer's framing, then ends or
 * waits for the client to close, as the answer's ending says. Every coroutine holds `State`
 * through a `shared_ptr`, so `State` outlives the `ModelServer` object until those tasks finish.
 */
#include "support/model_server.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace agent_providers::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
// With `as_tuple`, every awaited operation gives back its error code instead of throwing, so
// network errors end a coroutine quietly through `co_return`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Server tasks fail the test loudly: the exception leaves io_context::run.
void rethrow(std::exception_ptr failure) {
  // This is the completion handler of every spawned server task, so an exception escapes through
  // whichever thread is calling `io_context::run`.
  if (failure) std::rethrow_exception(failure);
}

// Lowercases ASCII letters only, with no locale, for header-name comparison.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// The coroutines touch these fields only from `strand`.
struct ModelServer::State {
  // Every task of the server runs on one strand, so a context run by several threads is safe.
  State(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls_context, std::uint16_t port)
      : strand(asio::make_strand(executor)),
        acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
        tls(std::move(tls_context)) {}

  // `strand` is declared before `acceptor` because members initialise in declaration order, and
  // the acceptor is constructed on the strand.
  asio::any_io_executor strand;

  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  // Consumed front first, one per request.
  std::deque<ScriptedAnswer> answers;
  std::vector<RecordedRequest> requests;
  // Counts the finished `wait_for_close` calls.
  int held_closed = 0;
  int connections = 0;
};

// Keeps the default framing (`content_length`) and ending (`complete`), with the body as a single
// piece; `whole(404, "application/json", "{}")` gives "Content-Length: 2".
ScriptedAnswer ScriptedAnswer::whole(unsigned status, std::string content_type, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", std::move(content_type)}};
  answer.pieces = {std::move(body)};
  return answer;
}

ScriptedAnswer ScriptedAnswer::events(std::vector<std::string> pieces, Ending ending) {
  ScriptedAnswer answer;
  answer.headers = {{"Content-Type", "text/event-stream"}};
  answer.pieces = std::move(pieces);
  answer.framing = Framing::chunked;
  answer.ending = ending;
  return answer;
}

// Returns the first match in header order. `std::equal` over both ranges also requires equal
// length, so "content-type" matches "Content-Type" but "content-typ" does not.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return lower(a) == lower(b); })) {
      return value;
    }
  }
  return {};
}

namespace {

// The reason phrase is always "Scripted", and "Connection: close" is always added. `raw` framing
// adds neither length nor transfer-encoding headers.
std::string head_text(const ScriptedAnswer& answer) {
  std::string text = fmt::format("HTTP/1.1 {} Scripted\r\n", answer.status);
  for (const auto& [name, value] : answer.headers) text += fmt::format("{}: {}\r\n", name, value);
  if (answer.framing == ScriptedAnswer::Framing::chunked) {
    text += "Transfer-Encoding: chunked\r\n";
  } else if (answer.framing == ScriptedAnswer::Framing::content_length) {
    std::size_t length = 0;
    // Pieces "ab" and "cde" with `close_early` give "Content-Length: 6" while only 5 bytes go out,
    // so the client sees a short body.
    for (const auto& piece : answer.pieces) length += piece.size();
    // An early close, and a held connection, promise one byte more than they send.
    if (answer.ending != ScriptedAnswer::Ending::complete) ++length;
    text += fmt::format("Content-Length: {}\r\n", length);
  }
  text += "Connection: close\r\n\r\n";
  return text;
}

// Reads until the client closes its end, then counts the connection as closed by the client.
template <class Stream>
asio::awaitable<void> wait_for_close(std::shared_ptr<ModelServer::State> state, Stream& stream) {
  std::array<char, 256> sink{};
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    // Any error, including end-of-stream when the client closes, ends the loop.
    if (ec) break;
  }
  ++state->held_closed;
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<ModelServer::State> state, Stream& stream) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  // Reads exactly one request per connection; a failed read returns before anything is recorded or
  // dequeued.
  auto [read_ec, read] = co_await beast::http::async_read(stream, buffer, request, kTuple);
  if (read_ec) co_return;
  RecordedRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  for (const auto& field : request)
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  recorded.body = request.body();
  state->requests.push_back(std::move(recorded));

  ScriptedAnswer answer;
  if (state->answers.empty()) {
    answer = ScriptedAnswer::whole(500, "text/plain", "");
  } else {
    answer = std::move(state->answers.front());
    state->answers.pop_front();
  }
  // `silent` sends nothing, not even the status line.
  if (answer.ending == ScriptedAnswer::Ending::silent) {
    co_await wait_for_close(state, stream);
    co_return;
  }
  const std::string head = head_text(answer);
  auto [head_ec, head_written] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  if (head_ec) co_return;
  const bool chunked = answer.framing == ScriptedAnswer::Framing::chunked;
  for (const auto& piece : answer.pieces) {
    // Each piece becomes a chunk with its size in hex, so a 26-byte piece is framed as "1a\r\n" +
    // piece + "\r\n".
    const std::string framed = chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
    // Empty pieces are skipped because a zero-size chunk would end the body.
    if (chunked && piece.empty()) continue;
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(framed), kTuple);
    if (ec) co_return;
  }
  // Only `complete` writes the terminating chunk. `close_early` and `hold_open` leave a chunked
  // body unterminated.
  if (answer.ending == ScriptedAnswer::Ending::complete && chunked) {
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
    if (ec) co_return;
  }
  if (answer.ending == ScriptedAnswer::Ending::hold_open) co_await wait_for_close(state, stream);
}

// After `serve` returns, both directions are shut down. The TLS branch shuts down the TCP layer
// only, with no TLS shutdown exchange.
asio::awaitable<void> serve_connection(std::shared_ptr<ModelServer::State> state, tcp::socket socket) {
  if (!state->tls) {
    co_await serve(state, socket);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve(state, stream);
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ModelServer::State> state) {
  while (true) {
    // Accepting onto the strand's executor keeps the new socket's operations on the strand. An
    // error, such as the destructor closing the acceptor, ends the loop.
    auto [ec, socket] = co_await state->acceptor.async_accept(state->strand, kTuple);
    if (ec) co_return;
    ++state->connections;
    asio::co_spawn(state->strand, serve_connection(state, std::move(socket)), rethrow);
  }
}

}  // namespace

ModelServer::ModelServer(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls, std::uint16_t port)
    : state_(std::make_shared<State>(executor, std::move(tls), port)) {
  // The loop's copy of `state_` keeps `State` alive after the server object is gone.
  asio::co_spawn(state_->strand, accept_loop(state_), rethrow);
}

ModelServer::~ModelServer() {
  boost::system::error_code ignored;
  // Closing the acceptor makes the pending accept fail, which ends `accept_loop`; connections in
  // progress carry on.
  state_->acceptor.close(ignored);
}

// Reports the bound port, which is the one the system chose when 0 was asked for.
std::uint16_t ModelServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string ModelServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", state_->tls ? "https" : "http", port());
}

void ModelServer::enqueue(ScriptedAnswer answer) { state_->answers.push_back(std::move(answer)); }

const std::vector<RecordedRequest>& ModelServer::requests() const { return state_->requests; }

int ModelServer::held_connections_closed() const { return state_->held_closed; }

int ModelServer::connections() const { return state_->connections; }

// Binding to port 0 obtains a free port, and the acceptor closes on return, so nothing listens
// there.
std::uint16_t unused_loopback_port(asio::any_io_executor executor) {
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace agent_providers::test_support
