#include "agent_runtime/http/http_routes.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_task.hpp"

namespace agent_runtime::http {
namespace {

// A handler that answers 200 with its name and what it was given.
agent_async::Task<HttpResponse> echo_named(std::string name, HttpRequest request) {
  HttpResponse response;
  response.content_type = "text/plain";
  response.body = name + " " + request.method + " " + request.target + " " + request.body;
  co_return response;
}

HttpHandler named(std::string name) {
  return [name = std::move(name)](HttpRequest request) { return echo_named(name, std::move(request)); };
}

TEST(HttpRoutesTest, SendsEachRequestToTheRouteOfItsExactPathAndMethod) {
  HttpRoutes routes;
  routes.add("GET", "/metrics", named("first"))
      .add("GET", "/metrics", named("metrics"))
      .add("POST", "/metrics", named("post"))
      .add("DELETE", "/metrics", named("delete"))
      .add("GET", "/", named("root"));

  struct Case {
    std::string_view name;
    std::string method;
    std::string target;
    unsigned status;
    std::string_view body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"Routed", "GET", "/metrics", 200, "metrics GET /metrics x", {}},
      {"OtherMethod", "POST", "/metrics", 200, "post POST /metrics x", {}},
      {"QueryIsNotPartOfThePath", "GET", "/metrics?name=a", 200, "metrics GET /metrics?name=a x", {}},
      {"Root", "GET", "/", 200, "root GET / x", {}},
      {"TrailingSlash", "GET", "/metrics/", 404, "", {}},
      {"Prefix", "GET", "/metric", 404, "", {}},
      {"CaseOfThePath", "GET", "/Metrics", 404, "", {}},
      {"Empty", "GET", "", 404, "", {}},
      {"MethodNotRouted", "PUT", "/metrics", 405, "", {{"Allow", "DELETE, GET, POST"}}},
      {"MethodsAreCaseSensitive", "get", "/", 405, "", {{"Allow", "GET"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{c.method, c.target, "x"};
    const auto response = test_support::run_task(routes.dispatch(std::move(request)));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->headers, c.headers);
    EXPECT_EQ(response->content_type, c.status == 200 ? "text/plain" : "");
  }
}

}  // namespace
}  // namespace agent_runtime::http
