#pragma once

// One HTTP exchange as the runtime's route handlers see it: the request (method, target, header
// fields, path parameters, body) and the answer (status, content type, extra header fields,
// body). The server reads and writes the wire form; handlers deal only in these plain values, so
// they are tested without sockets.
//
// A route takes its body one of two ways (http_routes.hpp): read by the server before the handler
// runs, into `body`; or left unread for the handler, which reads it with `read_body` under a limit
// of its own, or answers without reading it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_async/task.hpp"

namespace agent_runtime::http {

// Why a body could not be read.
enum class BodyReadError : std::uint8_t {
  too_large,  // it is longer than the limit (announced, or found while reading)
  failed,     // the peer stalled past the time limit, left, or sent a malformed body; or it was
              // asked for twice, or after the answer
};

// Whether `a` and `b` are the same text but for the case of ASCII letters, as header field names
// and authentication schemes are compared. Pure.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// "body longer than the limit" or "body could not be read".
[[nodiscard]] std::string_view to_text(BodyReadError error) noexcept;

using BodyResult = std::expected<std::string, BodyReadError>;

// Reads the whole unread body, at most `limit` bytes; once per request.
using BodyReader = std::function<agent_async::Task<BodyResult>(std::size_t limit)>;

struct HttpRequest {
  // The method token as sent ("GET"); methods are case-sensitive.
  std::string method;
  // The request target as sent: the path and, after "?", the query.
  std::string target;
  // The body, when the server read it before the handler; empty otherwise.
  std::string body;
  // The header fields in the order received, names and values as sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The path parameters of the matched route, by name, percent-decoded (valid UTF-8).
  std::map<std::string, std::string, std::less<>> params{};
  // The server's reader of a body left to the handler; unset when there is none to read (the
  // server read it, or a test built the request), `read_body` then answering from `body`.
  BodyReader body_reader{};

  // The target up to its first "?" (the whole target when it has none). The view lives as long
  // as `target` is unchanged.
  [[nodiscard]] std::string_view path() const {
    const std::string_view whole(target);
    return whole.substr(0, whole.find('?'));
  }

  // The text after the first "?" of the target; none when there is no "?".
  [[nodiscard]] std::optional<std::string_view> query() const;

  // The value of the first header field named `name` (compared without regard to ASCII case), or
  // none.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  // The value of the path parameter `name`, or none.
  [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;

  // The body, read through `body_reader` when it is set (within the server's time limit; a head
  // that asked for "100-continue" is answered so first); otherwise `body`. `too_large` when it is
  // longer than `limit` bytes. Call it once, from the handler, before the handler answers.
  [[nodiscard]] agent_async::Task<BodyResult> read_body(std::size_t limit) const;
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
