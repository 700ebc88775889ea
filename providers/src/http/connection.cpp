#include "http/connection.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/client_context_impl.hpp"

namespace agent_providers::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// The largest response header accepted.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// Bytes read from the transport at a time. A read asks for the room its buffer has, so the
// buffer holds this much from the start: a buffer sized by the header alone reads a long body a
// few hundred bytes per system call.
constexpr std::size_t kTransportReadBytes = 64 * 1024;
// The most bytes of body one body read hands out.
constexpr std::size_t kReadPieceBytes = 64 * 1024;
// The most the connection holds of what it has read and not yet parsed. The parser bounds the
// header but not chunk lines or trailers, which stay here until their line ends; a server that
// never ends one fails the read instead of growing this buffer without end.
constexpr std::size_t kMaxUnparsedBytes = 1024 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

long long milliseconds(std::chrono::milliseconds duration) { return static_cast<long long>(duration.count()); }

}  // namespace

// Named, not anonymous: a coroutine frame of `Connection::open` holds one, and GCC refuses a frame
// of a function with external linkage whose member type has internal linkage.
namespace connection_detail {

template <class Stream>
class StreamConnection final : public Connection {
 public:
  StreamConnection(std::shared_ptr<HttpClient::State> state, Target target, Stream stream,
                   std::shared_ptr<asio::ssl::context> tls)
      : state_(std::move(state)), target_(std::move(target)), tls_(std::move(tls)), stream_(std::move(stream)) {
    buffer_.reserve(kTransportReadBytes);
  }

  asio::awaitable<std::expected<void, HttpError>> connect(tcp::resolver::results_type endpoints) {
    auto& socket = beast::get_lowest_layer(stream_);
    socket.expires_after(state_->settings.connect_timeout);
    auto [ec, endpoint] = co_await socket.async_connect(endpoints, kAwaitTuple);
    if (ec == beast::error::timeout) {
      co_return std::unexpected(HttpError{fmt::format("connecting to {}:{} timed out after {} ms", target_.host,
                                                      target_.port, milliseconds(state_->settings.connect_timeout))});
    }
    if (ec) {
      co_return std::unexpected(
          HttpError{fmt::format("failed to connect to {}:{}: {}", target_.host, target_.port, ec.message())});
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Server name indication is sent for names only: an address is not a valid SNI value.
      if (!target_.is_address && SSL_set_tlsext_host_name(stream_.native_handle(), target_.host.c_str()) != 1) {
        co_return std::unexpected(HttpError{"TLS set-up failed: the server name cannot be set"});
      }
      stream_.set_verify_mode(asio::ssl::verify_peer);
      stream_.set_verify_callback(asio::ssl::host_name_verification(target_.host));
      socket.expires_after(state_->settings.connect_timeout);
      auto [handshake_ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kAwaitTuple);
      if (handshake_ec == beast::error::timeout) {
        co_return std::unexpected(HttpError{fmt::format("connecting to {}:{} timed out after {} ms", target_.host,
                                                        target_.port, milliseconds(state_->settings.connect_timeout))});
      }
      if (handshake_ec) {
        co_return std::unexpected(
            HttpError{fmt::format("TLS handshake with {} failed: {}", target_.host, handshake_ec.message())});
      }
    }
    co_return std::expected<void, HttpError>{};
  }

  asio::awaitable<std::expected<ResponseHead, HttpError>> exchange(const PreparedRequest& prepared) override {
    beast_http::request<beast_http::string_body> request{beast_http::verb::post, prepared.target.path, 11};
    request.set(beast_http::field::host, prepared.target.host_header);
    for (const auto& header : prepared.request.headers) request.insert(header.name, header.value);
    request.body() = prepared.request.body;
    request.prepare_payload();

    auto& socket = beast::get_lowest_layer(stream_);
    socket.expires_after(state_->settings.idle_timeout);
    auto [write_ec, written] = co_await beast_http::async_write(stream_, request, kAwaitTuple);
    if (write_ec == beast::error::timeout) co_return std::unexpected(waited_too_long());
    if (write_ec) {
      co_return std::unexpected(HttpError{
          fmt::format("failed to send the request to {}:{}: {}", target_.host, target_.port, write_ec.message())});
    }

    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The body is read piece by piece by the caller, which applies its own bound.
    parser_->body_limit(boost::none);
    socket.expires_after(state_->settings.idle_timeout);
    auto [read_ec, read] = co_await beast_http::async_read_header(stream_, buffer_, *parser_, kAwaitTuple);
    if (read_ec == beast::error::timeout) co_return std::unexpected(waited_too_long());
    if (read_ec) {
      co_return std::unexpected(HttpError{
          fmt::format("failed to read the response from {}:{}: {}", target_.host, target_.port, read_ec.message())});
    }
    const auto& response = parser_->get();
    ResponseHead head;
    head.status = response.result_int();
    if (auto found = response.find(beast_http::field::content_type); found != response.end()) {
      head.content_type = std::string(found->value());
    }
    if (const auto length = parser_->content_length()) head.content_length = *length;
    co_return head;
  }

  asio::awaitable<std::expected<std::optional<std::string>, HttpError>> read_some(std::string storage) override {
    if (!parser_ || parser_->is_done()) co_return std::optional<std::string>{};
    std::string piece = std::move(storage);
    piece.resize(kReadPieceBytes);
    parser_->get().body().data = piece.data();
    parser_->get().body().size = piece.size();
    beast::get_lowest_layer(stream_).expires_after(state_->settings.idle_timeout);
    auto [ec, read] = co_await beast_http::async_read_some(stream_, buffer_, *parser_, kAwaitTuple);
    // A full piece is the normal way a read of a buffer body ends.
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout) {
      co_return std::unexpected(HttpError{
          fmt::format("timed out reading the response body after {} ms", milliseconds(state_->settings.idle_timeout))});
    }
    if (ec) co_return std::unexpected(HttpError{fmt::format("failed to read the response body: {}", ec.message())});
    piece.resize(piece.size() - parser_->get().body().size);
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  HttpError waited_too_long() const {
    return HttpError{fmt::format("timed out waiting for {}:{} after {} ms", target_.host, target_.port,
                                 milliseconds(state_->settings.idle_timeout))};
  }

  std::shared_ptr<HttpClient::State> state_;
  Target target_;
  // Kept alive as long as the stream that uses it.
  std::shared_ptr<asio::ssl::context> tls_;
  Stream stream_;
  beast::flat_buffer buffer_{kMaxUnparsedBytes};
  std::optional<beast_http::response_parser<beast_http::buffer_body>> parser_;
};

}  // namespace connection_detail

asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> Connection::open(
    std::shared_ptr<HttpClient::State> state, Target target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                                 tcp::resolver::numeric_service, kAwaitTuple);
  if (resolve_ec) {
    co_return std::unexpected(
        HttpError{fmt::format("failed to resolve host '{}': {}", target.host, resolve_ec.message())});
  }
  if (!target.tls) {
    auto connection = std::make_unique<connection_detail::StreamConnection<PlainStream>>(
        std::move(state), std::move(target), PlainStream(executor), nullptr);
    auto connected = co_await connection->connect(std::move(endpoints));
    if (!connected) co_return std::unexpected(std::move(connected).error());
    co_return std::unique_ptr<Connection>(std::move(connection));
  }
  auto tls = co_await state->context->impl().tls_context();
  if (!tls) co_return std::unexpected(std::move(tls).error());
  auto context = *tls;
  auto connection = std::make_unique<connection_detail::StreamConnection<TlsStream>>(
      std::move(state), std::move(target), TlsStream(executor, *context), context);
  auto connected = co_await connection->connect(std::move(endpoints));
  if (!connected) co_return std::unexpected(std::move(connected).error());
  co_return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace agent_providers::http
