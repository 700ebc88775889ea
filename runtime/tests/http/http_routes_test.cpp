/*
 * Checks HttpRoutes. add registers a handler for a method and a path pattern and returns the
 * table, so calls chain. match picks a route, or a ready error response, for a method and a path.
 * dispatch runs the chosen handler or returns that response. Handlers here echo their name with
 * the request, so each case can tell which route answered. Fixed paths match exactly, with the
 * query left out; each parameter takes one decoded segment.
 */
#include "agent_runtime/http/http_routes.hpp"

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_task.hpp"

namespace agent_runtime::http {
namespace {

// A handler that answers 200 with its name and what it was given.
agent_async::Task<HttpResponse> echo_named(std::string name, HttpRequest request) {
  // The status is left at its default, which the cases expect to be 200.
  HttpResponse response;
  response.content_type = "text/plain";
  response.body = name + " " + request.method + " " + request.target + " " + request.body;
  co_return response;
}

HttpHandler named(std::string name) {
  // The name is captured by value, so the handler keeps its own copy after named returns.
  return [name = std::move(name)](HttpRequest request) { return echo_named(name, std::move(request)); };
}

TEST(HttpRoutesTest, SendsEachRequestToTheRouteOfItsExactPathAndMethod) {
  HttpRoutes routes;
  // Two routes share GET /metrics; the later one, "metrics", answers in the Routed case, so a
  // later add for the same method and path wins.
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
    // Headers expected on the response; only a 405 carries Allow.
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Paths match exactly, with no trailing slash, prefix or case folding, and an empty target finds
  // no route. A known path with a method that has no route gets 405, with Allow listing the path's
  // methods sorted and comma-separated. Methods are case-sensitive, so "get" is not GET.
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
    // The body "x" is echoed at the end of every 200 body.
    HttpRequest request{c.method, c.target, "x"};
    const auto response = test_support::run_task(routes.dispatch(std::move(request)));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->headers, c.headers);
    // Only handler responses set a content type; a 404 or a 405 has none.
    EXPECT_EQ(response->content_type, c.status == 200 ? "text/plain" : "");
  }
}

// Path parameters: one non-empty segment each, split before decoding; a fixed segment outranks a
// parameter where two patterns differ first; a malformed escape, or a value that is not UTF-8 or
// holds a NUL once decoded, is refused 400 without reaching a handler.
TEST(HttpRoutesTest, MatchesPathParametersWhereNoFixedPathDoes) {
  HttpRoutes routes;
  // The patterns overlap: /webhooks/_health also fits /webhooks/:name, and /a/fixed/fixed fits
  // both /a/ patterns.
  routes.add("GET", "/webhooks/_health", named("health"))
      .add("POST", "/webhooks/:tenant_id/:name", named("tenant"))
      .add("POST", "/webhooks/:name", named("name"))
      .add("POST", "/a/:x/fixed", named("param-then-fixed"))
      .add("POST", "/a/fixed/:y", named("fixed-then-param"));

  using Params = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string_view name;
    std::string method;
    std::string path;
    std::variant<std::pair<std::string, Params>, unsigned> expected;  // handler and parameters, or status
  };
  // Values are decoded after the path is split, so "%2F" stays inside one value as "/", while "+"
  // stays "+". In /a/fixed/fixed the two /a/ patterns first differ at the second segment, where
  // "fixed" outranks ":x", so y takes the third segment.
  const std::vector<Case> cases = {
      {"OneSegment", "POST", "/webhooks/orders", std::pair<std::string, Params>{"name", {{"name", "orders"}}}},
      {"TwoSegments", "POST", "/webhooks/acme/orders",
       std::pair<std::string, Params>{"tenant", {{"name", "orders"}, {"tenant_id", "acme"}}}},
      {"DecodedOnceSplit", "POST", "/webhooks/a%2Fb%20c/%C3%A9t%C3%A9",
       std::pair<std::string, Params>{"tenant", {{"name", "\xc3\xa9t\xc3\xa9"}, {"tenant_id", "a/b c"}}}},
      {"PlusIsNoBlankInAPath", "POST", "/webhooks/a+b", std::pair<std::string, Params>{"name", {{"name", "a+b"}}}},
      {"FixedOutranksAParameter", "GET", "/webhooks/_health", std::pair<std::string, Params>{"health", {}}},
      {"FixedPathOtherMethod", "POST", "/webhooks/_health", 405U},
      {"ParameterPathOtherMethod", "GET", "/webhooks/orders", 405U},
      {"FirstDifferenceDecides", "POST", "/a/fixed/fixed", std::pair<std::string, Params>{"fixed-then-param", {{"y", "fixed"}}}},
      {"EmptySegment", "POST", "/webhooks//orders", 404U},
      {"EmptyLastSegment", "POST", "/webhooks/", 404U},
      {"TooManySegments", "POST", "/webhooks/a/b/c", 404U},
      {"BadEscape", "POST", "/webhooks/a%zz", 400U},
      {"TruncatedEscape", "POST", "/webhooks/a%2", 400U},
      {"NotUtf8", "POST", "/webhooks/%ff", 400U},
      {"EscapedNul", "POST", "/webhooks/acme/a%00b", 400U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // match gives an HttpResponse for a refusal and a RouteMatch with the parameters for a hit.
    auto matched = routes.match(c.method, c.path);
    if (const auto* status = std::get_if<unsigned>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(matched));
      EXPECT_EQ(std::get<HttpResponse>(matched).status, *status);
      // Refusals carry an empty body.
      EXPECT_EQ(std::get<HttpResponse>(matched).body, "");
      continue;
    }
    const auto& [handler, params] = std::get<std::pair<std::string, Params>>(c.expected);
    ASSERT_TRUE(std::holds_alternative<RouteMatch>(matched));
    EXPECT_EQ(std::get<RouteMatch>(matched).params, params);
    HttpRequest request{c.method, c.path, "x"};
    // Dispatching the same path shows that the expected handler answers, not just that a route
    // matched.
    const auto response = test_support::run_task(routes.dispatch(std::move(request)));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, handler + " " + c.method + " " + c.path + " x");
  }
}

}  // namespace
}  // namespace agent_runtime::http
