/*
 * Small helpers of the HTTP request type: header lookup with an ASCII case-insensitive name, the
 * query after the first '?', named route parameters, and body reading through an optional reader.
 */
#include "agent_runtime/http/http_exchange.hpp"

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Only A to Z are folded; every other byte, UTF-8 included, must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view to_text(BodyReadError error) noexcept {
  return error == BodyReadError::too_large ? "body longer than the limit" : "body could not be read";
}

std::optional<std::string_view> HttpRequest::query() const {
  const std::string_view whole(target);
  const std::size_t mark = whole.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return whole.substr(mark + 1);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  // Returns the first header with the name, so a repeated header yields only its first value.
  for (const auto& [field, value] : headers) {
    if (equal_ignoring_ascii_case(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> HttpRequest::param(std::string_view name) const {
  const auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  return std::string_view(found->second);
}

agent_async::Task<BodyResult> HttpRequest::read_body(std::size_t limit) const {
  // A streaming reader applies the limit itself. Otherwise the buffered body is checked, and a
  // body exactly limit bytes long is accepted.
  if (body_reader) co_return co_await body_reader(limit);
  if (body.size() > limit) co_return std::unexpected(BodyReadError::too_large);
  co_return body;
}

}  // namespace agent_runtime::http
