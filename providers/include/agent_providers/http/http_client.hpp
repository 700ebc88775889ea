#pragma once

// The HTTP/1.1 client of the provider adapters, over TCP or TLS: POST a body and read the whole
// answer, or open a server-sent-events source on a POST. TLS verifies the server's certificate
// against the system's trust store and its host name (SNI is sent for names), and accepts TLS 1.2
// or later. Each exchange uses a connection of its own, closed when the exchange ends; no
// redirect is followed, no proxy is used. The client is shared between tasks; its operations may
// run concurrently. The clients made over one `ClientContext` share its TLS context (the trust
// store is loaded once, off the awaiting thread when the context has a blocking pool).

#include <expected>
#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_providers/http/client_context.hpp"
#include "agent_providers/http/event_source.hpp"
#include "agent_providers/http/http_error.hpp"
#include "agent_providers/http/request.hpp"

namespace agent_providers::http {

// A whole answer: the status, the media type as sent ("" when absent), and the body, or the
// failure that stopped reading it once the header had arrived.
struct Response {
  unsigned status = 0;
  std::string content_type;
  std::expected<std::string, HttpError> body;
};

class HttpClient {
 public:
  struct State;

  // A client with `settings` over `context`; without one (null), over a context of its own that
  // has no pools, so that its trust store is loaded in place by its first https exchange.
  explicit HttpClient(ClientSettings settings = {}, std::shared_ptr<const ClientContext> context = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the answer. Fails (outer error) when the request is refused (a URL
  // that does not parse or is not http/https, a header value that is not valid, a credential over
  // plain http to a non-loopback host) or no response header arrives (resolution, connection, TLS,
  // time-out, the connection closing). A failure while reading the body (time-out, broken
  // transfer, a body over `max_body_bytes`) is the response's `body` error. Runs on the caller's
  // executor; a body past `kInlineAnswerBytes` is put together on the context's CPU pool, when it
  // has one, as it is read.
  agent_async::Task<std::expected<Response, HttpError>> post(Request request) const;

  // Checks `request` as `post` does and returns a source that sends it when first polled. Fails
  // only when the request is refused. Does not block.
  [[nodiscard]] std::expected<EventSource, HttpError> open_event_source(Request request) const;

  // The context the client was made over (never null): the adapters parse large answers on its
  // CPU pool.
  [[nodiscard]] const std::shared_ptr<const ClientContext>& context() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent_providers::http
