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

// The user-info password of the authority starting at `start` in `url` and ending at `end`,
// if it has a non-empty one.
void add_userinfo_password(std::string_view url, std::size_t start, std::size_t end, std::vector<Span>& spans) {
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return;
  }
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) {
    return;
  }
  spans.push_back(Span{start + colon + 1, at - colon - 1});
}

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

// The passwords of `url`, in the order they appear.
std::vector<Span> password_spans(std::string_view url) {
  std::vector<Span> spans;
  std::size_t end = url.find('#');
  if (end == std::string_view::npos) {
    end = url.size();
  }
  const std::size_t question = url.substr(0, end).find('?');
  const std::size_t path_end = question == std::string_view::npos ? end : question;
  if (const std::size_t slashes = url.substr(0, path_end).find("://"); slashes != std::string_view::npos) {
    const std::size_t authority_start = slashes + 3;
    std::size_t authority_end = url.substr(0, path_end).find('/', authority_start);
    if (authority_end == std::string_view::npos) {
      authority_end = path_end;
    }
    add_userinfo_password(url, authority_start, authority_end, spans);
  }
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
