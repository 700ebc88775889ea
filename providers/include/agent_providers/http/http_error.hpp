#pragma once

// The failure of an HTTP exchange as the provider adapters see it: one printable description.
// Adapters put the description after their own prefix ("HTTP request failed: ", "SSE error: ",
// ...). A description never holds a header value (API keys travel in headers) and names a URL
// only without its user-info.

#include <string>

namespace agent_providers::http {

struct HttpError {
  std::string message;

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

}  // namespace agent_providers::http
