#pragma once

// One HTTP exchange as the runtime's route handlers see it: the request (method, target, body)
// and the answer (status, content type, extra header fields, body). The server reads and writes
// the wire form; handlers deal only in these plain values, so they are tested without sockets.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_runtime::http {

struct HttpRequest {
  // The method token as sent ("GET"); methods are case-sensitive.
  std::string method;
  // The request target as sent: the path and, after "?", the query.
  std::string target;
  std::string body;

  // The target up to its first "?" (the whole target when it has none). The view lives as long
  // as `target` is unchanged.
  [[nodiscard]] std::string_view path() const {
    const std::string_view whole(target);
    return whole.substr(0, whole.find('?'));
  }
};

struct HttpResponse {
  unsigned status = 200;
  // The Content-Type field; none is sent when empty.
  std::string content_type;
  // Further header fields, sent in this order. Content-Length and Connection are the server's.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace agent_runtime::http
