#include "agent_storage/url_redaction.hpp"

#include <cstddef>
#include <vector>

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

// Where a password sits in a URL: an offset into it and a length (zero for an empty
// query-parameter value, which is still hidden).
struct Span {
  std::size_t offset;
  std::size_t length;
};

// The value of every "password" parameter of the query from `start` (after its "?") to `end`.
void add_query_passwords(std::string_view url, std::size_t start, std::size_t end, std::vector<Span>& spans) {
  std::size_t pair_start = start;
  while (pair_start <= end) {
    std::size_t pair_end = url.find('&', pair_start);
    if (pair_end == std::string_view::npos || pair_end > end) {
      pair_end = end;
    }
    const std::string_view pair = url.substr(pair_start, pair_end - pair_start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && equals_ignoring_case(pair.substr(0, eq), "password")) {
      spans.push_back(Span{pair_start + eq + 1, pair.size() - eq - 1});
    }
    pair_start = pair_end + 1;
  }
}

// Whether `text` can be the scheme of a URL: letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// The passwords of `url`, in the order they appear. The user-info is read as the PostgreSQL
// client library reads it: everything between "://" and the last "@" before the next "/", so a
// "?" or "#" inside a password starts neither the query nor the fragment. The query and the
// fragment are looked for after the user-info.
std::vector<Span> password_spans(std::string_view url) {
  std::vector<Span> spans;
  std::size_t rest = 0;
  if (const std::size_t slashes = url.find("://");
      slashes != std::string_view::npos && is_scheme(url.substr(0, slashes))) {
    const std::size_t authority_start = slashes + 3;
    const std::size_t slash = url.find('/', authority_start);
    const std::string_view authority =
        url.substr(authority_start, (slash == std::string_view::npos ? url.size() : slash) - authority_start);
    rest = authority_start;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos && colon + 1 != at) {
        spans.push_back(Span{authority_start + colon + 1, at - colon - 1});
      }
      rest = authority_start + at + 1;
    }
  }
  std::size_t end = url.find('#', rest);
  if (end == std::string_view::npos) {
    end = url.size();
  }
  const std::size_t question = url.substr(0, end).find('?', rest);
  if (question != std::string_view::npos) {
    add_query_passwords(url, question + 1, end, spans);
  }
  return spans;
}

}  // namespace

std::string redact_database_url(std::string_view url) {
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : password_spans(url)) {
    out += url.substr(copied, span.offset - copied);
    out += kRedactedPassword;
    copied = span.offset + span.length;
  }
  out += url.substr(copied);
  return out;
}

std::string redact_database_url_secrets(std::string_view text, std::string_view url) {
  std::string out(text);
  for (const Span& span : password_spans(url)) {
    const std::string_view secret = url.substr(span.offset, span.length);
    if (secret.empty()) {
      continue;
    }
    for (std::size_t found = out.find(secret); found != std::string::npos;
         found = out.find(secret, found + kRedactedPassword.size())) {
      out.replace(found, secret.size(), kRedactedPassword);
    }
  }
  return out;
}

}  // namespace agent_storage
