#include "agent_storage/url_redaction.hpp"

#include <cstddef>

namespace agent_storage {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The authority part with the user-info password hidden.
std::string redact_authority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(authority);
  }
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) {
    return std::string(authority);
  }
  return std::string(userinfo.substr(0, colon + 1)) + std::string(kRedactedPassword) +
         std::string(authority.substr(at));
}

// The query (without its "?") with every password parameter's value hidden.
std::string redact_query(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) {
      end = query.size();
    }
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && equals_ignoring_case(pair.substr(0, eq), "password")) {
      out += std::string(pair.substr(0, eq + 1)) + std::string(kRedactedPassword);
    } else {
      out += pair;
    }
    if (end == query.size()) {
      break;
    }
    out += '&';
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string redact_database_url(std::string_view url) {
  std::string_view rest = url;
  std::string fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  std::string query;
  bool has_query = false;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = redact_query(rest.substr(q + 1));
    has_query = true;
    rest = rest.substr(0, q);
  }
  std::string out;
  if (const std::size_t slashes = rest.find("://"); slashes != std::string_view::npos) {
    const std::size_t authority_start = slashes + 3;
    std::size_t authority_end = rest.find('/', authority_start);
    if (authority_end == std::string_view::npos) {
      authority_end = rest.size();
    }
    out = std::string(rest.substr(0, authority_start)) +
          redact_authority(rest.substr(authority_start, authority_end - authority_start)) +
          std::string(rest.substr(authority_end));
  } else {
    out = std::string(rest);
  }
  if (has_query) {
    out += '?';
    out += query;
  }
  return out + fragment;
}

}  // namespace agent_storage
