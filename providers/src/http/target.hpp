#pragma once

// Where a request goes and whether it may go there: the URL read into scheme, host, port and
// request target; the checks made before anything is sent (URL, header names and values, the
// plain-HTTP credential rule); and the URL as it may be shown (without user-info). Pure
// functions; no network access.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent_providers/http/http_error.hpp"
#include "agent_providers/http/request.hpp"

namespace agent_providers::http {

struct Target {
  bool tls = false;
  // A host name or an address; an IPv6 address without brackets.
  std::string host;
  bool is_address = false;
  std::uint16_t port = 0;
  // The value of the "Host" header: host and port as written in the URL.
  std::string host_header;
  // Path and query, "/" when the URL has no path.
  std::string path;
  // "localhost", an address in 127.0.0.0/8, ::1 or ::ffff:127.x.y.z.
  bool loopback = false;
  // The URL without user-info, for messages.
  std::string display;
};

struct PreparedRequest {
  Target target;
  Request request;
};

// `url` without its user-info ("user:pass@"), for messages. Works on any text: when it does not
// look like a URL with an authority it is returned unchanged.
std::string redact_url(std::string_view url);

// Reads an absolute http or https URL. Errors: "invalid URL '{url}'", "unsupported
// URL scheme '{scheme}' in '{url}'", "URL '{url}' has no host", "invalid port in URL '{url}'"
// (the URL always redacted). A fragment is dropped; user-info is ignored.
[[nodiscard]] std::expected<Target, HttpError> parse_target(std::string_view url);

// Checks a request before it is sent: its URL, every header name (a token) and value (no
// control character but tab; the value is never shown: "header '{name}' has a value that is not
// a valid header value"), and refuses "refusing to send credentials over plain http to '{host}',
// which is not a loopback address; use https" when it carries credentials.
[[nodiscard]] std::expected<PreparedRequest, HttpError> prepare(Request request);

}  // namespace agent_providers::http
