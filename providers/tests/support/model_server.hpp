#pragma once

// A stand-in model service for the tests: an HTTP/1.1 server on loopback (port 0), plain or TLS,
// that answers each request with the next scripted answer (JSON bodies, event streams, errors,
// early closes, connections held open) and records every request's method, target, headers and
// body. It runs on the test's io_context, on a strand of its own; one connection per request. Read
// what it recorded only while no connection is being served.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

namespace agent_providers::test_support {

struct ScriptedAnswer {
  // raw: no framing header of the server's own; the pieces go out exactly as given (a test
  // writes its own "Transfer-Encoding" header and chunk lines).
  enum class Framing : std::uint8_t { content_length, chunked, raw };
  enum class Ending : std::uint8_t {
    complete,     // the whole body is sent
    close_early,  // the connection closes after the pieces, before the body is complete
    hold_open,    // the pieces are sent, then the connection stays open until the client closes it
    silent,       // nothing at all is sent; the connection stays open until the client closes it
  };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Written one after another (each its own chunk when chunked).
  std::vector<std::string> pieces;
  Framing framing = Framing::content_length;
  Ending ending = Ending::complete;

  // A whole body with a content type.
  static ScriptedAnswer whole(unsigned status, std::string content_type, std::string body);
  // A chunked "text/event-stream" answer with status 200; each piece one chunk.
  static ScriptedAnswer events(std::vector<std::string> pieces, Ending ending = Ending::complete);
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (any case), or "" when there is none.
  std::string header(std::string_view name) const;
};

class ModelServer {
 public:
  // Listens on 127.0.0.1, on `port` (0: any free port). With `tls`, every connection starts with
  // a TLS handshake. Throws when the port cannot be bound.
  explicit ModelServer(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                       std::uint16_t port = 0);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" (https with TLS).
  std::string base_url() const;

  // Answers are used in order; a request with none left gets 500 with an empty body.
  void enqueue(ScriptedAnswer answer);
  const std::vector<RecordedRequest>& requests() const;
  // Connections whose answer was `hold_open` or `silent` and that the client has closed since.
  int held_connections_closed() const;
  // Connections accepted so far.
  int connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A loopback port on which nothing listens (bound and released at once), for refused connections.
std::uint16_t unused_loopback_port(boost::asio::any_io_executor executor);

}  // namespace agent_providers::test_support
