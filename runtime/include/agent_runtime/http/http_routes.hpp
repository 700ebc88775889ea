#pragma once

// The route table of an HTTP listener: handlers by path pattern and method. A pattern is a path
// whose segments (between "/") are fixed texts or parameters (":name"); a parameter matches one
// non-empty segment. The request's path (the query is not part of it; a trailing slash is) is
// split at "/" before anything is decoded, so an escaped "/" stays inside its segment. Where
// several patterns match, the one whose first differing segment is fixed wins ("/webhooks/_health"
// over "/webhooks/:name"). The matched segments are percent-decoded into the request's
// parameters.
//
// Answers made without a handler, all with an empty body: 404 for a path no pattern matches; 405
// with the "Allow" field when the best pattern has no handler for the method; 400 when a
// parameter holds a malformed escape, or is not UTF-8 or holds a NUL once decoded.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_runtime/http/http_exchange.hpp"

namespace agent_runtime::http {

// A route's handler. It runs on the connection's strand, one call per request, and may run
// concurrently with other calls of the same handler on other connections. What it captures lives
// as long as the table; a handler should hand the request to a named coroutine that takes its
// state by value rather than be a coroutine lambda with captures.
using HttpHandler = std::function<agent_async::Task<HttpResponse>(HttpRequest)>;

// Who reads a route's request body.
enum class BodyHandling : std::uint8_t {
  // The server, before the handler runs, within the listener's body limit (413 beyond it).
  read_first,
  // The handler, through `HttpRequest::read_body`, or not at all: a body left unread is drained
  // after the answer and the connection closed.
  by_handler,
};

// A request matched to a route.
struct RouteMatch {
  const HttpHandler* handler = nullptr;
  BodyHandling body = BodyHandling::read_first;
  std::map<std::string, std::string, std::less<>> params;
};

class HttpRoutes {
 public:
  // Routes `method` requests whose path matches `pattern` to `handler`, replacing an earlier
  // handler of the same method and pattern. Returns the table, for chaining. Only while the table
  // is being built.
  HttpRoutes& add(std::string method, std::string pattern, HttpHandler handler,
                  BodyHandling body = BodyHandling::read_first);

  // The route of a request for `method` on `path`, or the answer made without one (404, 405
  // with "Allow" listing the pattern's methods in ascending order joined by ", ", 400). The
  // handler pointer lives as long as the table. Thread-safe once built.
  [[nodiscard]] std::variant<RouteMatch, HttpResponse> match(std::string_view method, std::string_view path) const;

  // The answer to `request`: its route's handler's answer (the request gets the route's
  // parameters; its body is taken as it is), or the answer `match` made. The table must outlive
  // the returned task.
  [[nodiscard]] agent_async::Task<HttpResponse> dispatch(HttpRequest request) const;

 private:
  struct Route {
    // The pattern's segments; a parameter's is its name after ":".
    std::vector<std::string> segments;
    std::vector<bool> is_param;
    std::map<std::string, std::pair<HttpHandler, BodyHandling>> methods;
  };

  std::vector<Route> routes_;
};

}  // namespace agent_runtime::http
