#include "agent_runtime/http/http_routes.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::http {

namespace {

HttpResponse empty_answer(unsigned status) {
  HttpResponse response;
  response.status = status;
  return response;
}

}  // namespace

HttpRoutes& HttpRoutes::add(std::string method, std::string path, HttpHandler handler) {
  routes_[std::move(path)].insert_or_assign(std::move(method), std::move(handler));
  return *this;
}

agent_async::Task<HttpResponse> HttpRoutes::dispatch(HttpRequest request) const {
  const auto route = routes_.find(request.path());
  if (route == routes_.end()) co_return empty_answer(404);
  const auto handler = route->second.find(request.method);
  if (handler == route->second.end()) {
    HttpResponse refusal = empty_answer(405);
    std::string allow;
    for (const auto& [method, unused] : route->second) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    refusal.headers.emplace_back("Allow", std::move(allow));
    co_return refusal;
  }
  HttpResponse response = co_await handler->second(std::move(request));
  co_return response;
}

}  // namespace agent_runtime::http
