#pragma once

// The route table of an HTTP listener: handlers by exact path and method. A request goes to the
// handler registered for its method on exactly its path (the query is not part of the path; a
// trailing slash is). A path with no route is answered 404 and a path whose routes do not include
// the method 405 with the "Allow" field, both with an empty body; no handler runs for either.

#include <functional>
#include <map>
#include <string>

#include "agent_async/task.hpp"
#include "agent_runtime/http/http_exchange.hpp"

namespace agent_runtime::http {

// A route's handler. It runs on the connection's strand, one call per request, and may run
// concurrently with other calls of the same handler on other connections. What it captures lives
// as long as the table; a handler should hand the request to a named coroutine that takes its
// state by value rather than be a coroutine lambda with captures.
using HttpHandler = std::function<agent_async::Task<HttpResponse>(HttpRequest)>;

class HttpRoutes {
 public:
  // Routes `method` requests for exactly `path` to `handler`, replacing an earlier handler of the
  // same method and path. Returns the table, for chaining. Only while the table is being built.
  HttpRoutes& add(std::string method, std::string path, HttpHandler handler);

  // The answer to `request`: the handler's answer, or the empty 404 or 405 answer described
  // above (405 carries "Allow" with the path's methods in ascending order, joined by ", ").
  // Thread-safe once built; the table must outlive the returned task.
  [[nodiscard]] agent_async::Task<HttpResponse> dispatch(HttpRequest request) const;

 private:
  // Path, then method, to handler.
  std::map<std::string, std::map<std::string, HttpHandler>, std::less<>> routes_;
};

}  // namespace agent_runtime::http
