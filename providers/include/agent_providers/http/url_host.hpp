#pragma once

// The host that the HTTP client would connect to for a URL, read by the client's own URL reader:
// what a log line may show of a base URL that a caller gave (no user part, port, path or query).

#include <optional>
#include <string>
#include <string_view>

namespace agent_providers::http {

// The host of the absolute http or https URL `url` as written (a name or an address; an IPv6
// address without brackets), or none when the client would refuse the URL itself (not a URL,
// another scheme, no host, a port of 0). Pure.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

}  // namespace agent_providers::http
