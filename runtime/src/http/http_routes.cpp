/*
 * Keeps a table of routes by path pattern, each with handlers per method, and sends a request to
 * the route that fits. A pattern is split on '/', and a segment starting with ':' is a named
 * parameter that matches any non-empty segment. match picks the most specific matching route. It
 * answers 404 when no route fits, 405 with an Allow header when the route lacks the method, and
 * 400 when a parameter does not decode. dispatch then hands the request, with its decoded
 * parameters, to the handler.
 */
#include "agent_runtime/http/http_routes.hpp"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "agent_proto/text/utf8.hpp"

namespace agent_runtime::http {

namespace {

HttpResponse empty_answer(unsigned status) {
  HttpResponse response;
  response.status = status;
  return response;
}

// Empty segments are kept: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "", so a trailing
// slash makes a different path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The segment percent-decoded, or none when an escape is malformed or the result is not UTF-8
// or holds a NUL (no name or id has one, and a database text column refuses it).
std::optional<std::string> decode_segment(std::string_view segment) {
  auto escaped = boost::urls::make_pct_string_view(segment);
  if (!escaped) return std::nullopt;
  std::string decoded;
  decoded.reserve(escaped->decoded_size());
  // Iterating the dereferenced view decodes escapes; '+' stays '+' here, unlike in form decoding.
  for (const char c : **escaped) decoded.push_back(c);
  if (!agent_proto::text::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace

HttpRoutes& HttpRoutes::add(std::string method, std::string pattern, HttpHandler handler, BodyHandling body) {
  Route route;
  for (const std::string_view segment : split_path(pattern)) {
    const bool param = segment.starts_with(':');
    route.is_param.push_back(param);
    route.segments.emplace_back(param ? segment.substr(1) : segment);
  }
  for (Route& existing : routes_) {
    // Only an identical pattern, parameter names included, merges into an existing route, so
    // "/a/:id" and "/a/:name" stay two routes. A repeated method replaces its earlier handler.
    if (existing.segments == route.segments && existing.is_param == route.is_param) {
      existing.methods.insert_or_assign(std::move(method), std::make_pair(std::move(handler), body));
      return *this;
    }
  }
  route.methods.emplace(std::move(method), std::make_pair(std::move(handler), body));
  routes_.push_back(std::move(route));
  return *this;
}

std::variant<RouteMatch, HttpResponse> HttpRoutes::match(std::string_view method, std::string_view path) const {
  const std::vector<std::string_view> segments = split_path(path);
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      // A parameter needs a non-empty segment, so "/users/" does not fit "/users/:id".
      matches = route.is_param[i] ? !segments[i].empty() : route.segments[i] == segments[i];
    }
    if (!matches) continue;
    // A fixed segment outranks a parameter at the first place where the two differ.
    if (best == nullptr || best->is_param > route.is_param) best = &route;
  }
  if (best == nullptr) return empty_answer(404);
  // The method is compared exactly, so case matters.
  const auto handler = best->methods.find(std::string(method));
  if (handler == best->methods.end()) {
    HttpResponse refusal = empty_answer(405);
    std::string allow;
    // Allow lists the route's methods in the map's order, separated by ", ".
    for (const auto& [name, unused] : best->methods) {
      if (!allow.empty()) allow += ", ";
      allow += name;
    }
    refusal.headers.emplace_back("Allow", std::move(allow));
    return refusal;
  }
  RouteMatch found;
  found.handler = &handler->second.first;
  found.body = handler->second.second;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!best->is_param[i]) continue;
    auto decoded = decode_segment(segments[i]);
    // Parameters are decoded only once the method is found, so a bad escape on a route without
    // that method still answers 405.
    if (!decoded) return empty_answer(400);
    found.params.emplace(best->segments[i], std::move(*decoded));
  }
  return found;
}

agent_async::Task<HttpResponse> HttpRoutes::dispatch(HttpRequest request) const {
  auto matched = match(request.method, request.path());
  if (auto* answer = std::get_if<HttpResponse>(&matched)) co_return std::move(*answer);
  auto& route = std::get<RouteMatch>(matched);
  // The parameters replace whatever the request held, since they come from the path alone.
  request.params = std::move(route.params);
  HttpResponse response = co_await (*route.handler)(std::move(request));
  co_return response;
}

}  // namespace agent_runtime::http
