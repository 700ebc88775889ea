#pragma once

// One HTTP/1.1 connection over TCP or TLS, used for one exchange: connect (with the connect
// time-out), send the request and read the response header, then read the body piece by piece
// (each wait bounded by the idle time-out). The only place of the library that uses Beast.
// A connection is used by one task at a time and closes when destroyed.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_providers/http/http_error.hpp"
#include "http/client_state.hpp"
#include "http/target.hpp"

namespace agent_providers::http {

struct ResponseHead {
  unsigned status = 0;
  // The "Content-Type" header as sent, "" when absent.
  std::string content_type;
  // The body's length as its "Content-Length" header gives it; absent when the body is chunked
  // or runs until the connection closes.
  std::optional<std::uint64_t> content_length;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Resolves the target's host, connects and, for https, performs the TLS handshake with SNI and
  // host-name verification. Errors: "failed to resolve host '{host}': {reason}", "failed to
  // connect to {host}:{port}: {reason}", "connecting to {host}:{port} timed out after {ms} ms",
  // "TLS handshake with {host} failed: {reason}", "TLS set-up failed: {reason}".
  static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> open(
      std::shared_ptr<HttpClient::State> state, Target target);

  // Sends the POST of `request` and reads the response header. Errors: "failed to send the
  // request to {host}:{port}: {reason}", "failed to read the response from {host}:{port}:
  // {reason}", "timed out waiting for {host}:{port} after {ms} ms". `request` must stay alive
  // until the call completes.
  virtual boost::asio::awaitable<std::expected<ResponseHead, HttpError>> exchange(const PreparedRequest& request) = 0;

  // The next bytes of the body (possibly empty when only framing arrived), or nothing at the end
  // of the body; read into `storage`, whose memory is reused when it holds enough. Errors:
  // "failed to read the response body: {reason}", "timed out reading the response body after
  // {ms} ms". Only after a successful `exchange`.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> read_some(
      std::string storage) = 0;
};

}  // namespace agent_providers::http
