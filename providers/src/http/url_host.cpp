/*
 * Returns the host as parse_target reads it, or nothing whenever parse_target rejects the URL.
 */
#include "agent_providers/http/url_host.hpp"

#include <utility>

#include "target.hpp"

namespace agent_providers::http {

std::optional<std::string> url_host(std::string_view url) {
  auto target = parse_target(url);
  if (!target) return std::nullopt;
  return std::move(target->host);
}

}  // namespace agent_providers::http
