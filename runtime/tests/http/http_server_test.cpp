#include "agent_runtime/http/http_server.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_async/one_shot.hpp"
#include "support/run_task.hpp"
#include "support/http_client.hpp"

namespace agent_runtime::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::Client;

constexpr auto kWait = 20s;

// A handler that answers with the request's method, target and body.
agent_async::Task<HttpResponse> echo(HttpRequest request) {
  HttpResponse response;
  response.content_type = "text/plain";
  response.body = request.method + " " + request.target + " " + request.body;
  co_return response;
}

// A handler that tells the test it began, then waits until the test lets it finish.
struct HeldHandler {
  std::shared_ptr<std::promise<void>> began = std::make_shared<std::promise<void>>();
  std::shared_ptr<agent_async::OneShot<>> release = std::make_shared<agent_async::OneShot<>>();
};

agent_async::Task<HttpResponse> held(HeldHandler handler) {
  handler.began->set_value();
  const auto released = co_await handler.release->wait();
  static_cast<void>(released);
  HttpResponse response;
  response.body = "finished";
  co_return response;
}

// A server on a loopback port, served by an io_context on a thread of its own.
class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->request_stop();
    if (served_.valid()) served_.wait_for(kWait);
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Binds a server to 127.0.0.1:`port` and returns it or the bind error.
  std::expected<HttpServer, std::error_code> bind(std::uint16_t port = 0) {
    SocketAddress address;
    address.ip = "127.0.0.1";
    address.port = port;
    auto bound = test_support::spawn_future(io_, HttpServer::bind(address));
    EXPECT_EQ(bound.wait_for(kWait), std::future_status::ready);
    return bound.get();
  }

  // Binds and serves `routes`; the port it listens on.
  std::uint16_t start(HttpRoutes routes, HttpLimits limits = {}) {
    auto bound = bind();
    EXPECT_TRUE(bound.has_value());
    server_ = std::move(*bound);
    served_ = asio::co_spawn(io_, server_->serve(std::move(routes), limits), asio::use_future);
    return server_->local_address().port;
  }

  // Whether serving completes within the wait (and then with no error).
  bool stopped() {
    if (served_.wait_for(kWait) != std::future_status::ready) return false;
    return !served_.get();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::jthread thread_{[this] { io_.run(); }};
  std::optional<HttpServer> server_;
  std::future<std::error_code> served_;
};

// A route that reads its own body, at most 16 bytes, and answers what it got.
agent_async::Task<HttpResponse> upload(HttpRequest request) {
  auto body = co_await request.read_body(16);
  HttpResponse response;
  response.body = body ? "read " + *body : std::string(to_text(body.error()));
  co_return response;
}

// A route that never reads its body.
agent_async::Task<HttpResponse> ignore(HttpRequest /*request*/) {
  HttpResponse response;
  response.body = "ignored";
  co_return response;
}

// A route that answers its parameter, its header "X-A" and how many header fields it got.
agent_async::Task<HttpResponse> describe(HttpRequest request) {
  HttpResponse response;
  response.body = std::string(request.param("id").value_or("-")) + "|" +
                  std::string(request.header("x-a").value_or("-")) + "|" + std::to_string(request.headers.size());
  co_return response;
}

HttpRoutes handler_routes() {
  HttpRoutes routes;
  routes.add("POST", "/upload", upload, BodyHandling::by_handler)
      .add("POST", "/ignore", ignore, BodyHandling::by_handler)
      .add("GET", "/items/:id", describe);
  return routes;
}

HttpRoutes echo_routes() {
  HttpRoutes routes;
  routes.add("GET", "/echo", echo).add("POST", "/echo", echo);
  return routes;
}

TEST_F(HttpServerTest, ServesRequestsOneAfterAnotherOnAKeptConnection) {
  Client client(start(echo_routes()));
  client.send("GET /echo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto first = client.read_answer();
  EXPECT_TRUE(first.head.starts_with("HTTP/1.1 200 OK\r\n")) << first.head;
  EXPECT_NE(first.head.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(first.body, "GET /echo?a=1 ");

  // Two requests sent together are answered in order.
  client.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto second = client.read_answer();
  EXPECT_EQ(second.body, "POST /echo hello");
  const auto third = client.read_answer();
  EXPECT_TRUE(third.head.starts_with("HTTP/1.1 404 Not Found\r\n")) << third.head;
  EXPECT_EQ(third.body, "");

  client.send("DELETE /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto last = client.read_answer(true);
  EXPECT_TRUE(last.head.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << last.head;
  EXPECT_NE(last.head.find("Allow: GET, POST"), std::string::npos);
  EXPECT_TRUE(last.closed);
}

TEST_F(HttpServerTest, RefusesABadRequestAndClosesOnlyItsConnection) {
  HttpLimits limits;
  limits.body_limit = 16;
  limits.header_limit = 256;
  const std::uint16_t port = start(echo_routes(), limits);
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view status_line;
  };
  const std::vector<Case> cases = {
      {"AnnouncedBodyOverTheLimit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"ChunkedBodyOverTheLimit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'b') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"HeadOverTheLimit", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(300, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"NotHttp", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"BadContentLength", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A body whose length the head does not tell: not taken for an empty one.
      {"TransferCodingNotChunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"ChunkedNotLast", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.send(c.request);
    const auto answer = client.read_answer(true);
    EXPECT_TRUE(answer.head.starts_with(std::string(c.status_line) + "\r\n")) << answer.head;
    EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(answer.closed);

    // The server goes on serving.
    Client next(port);
    next.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(next.read_answer().body, "GET /echo ");
  }
  // A body at the limit is taken.
  Client client(port);
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'b'));
  EXPECT_EQ(client.read_answer().body, "POST /echo " + std::string(16, 'b'));
}

// What the parser keeps outside the head and the body (a chunk's header line, the trailer
// fields) is bounded as well: a client that sends an endless one is refused long before it has
// sent it all, instead of the server holding all it sent.
TEST_F(HttpServerTest, RefusesAnEndlessChunkLineOrTrailer) {
  HttpLimits limits;
  limits.body_limit = 16;
  limits.header_limit = 256;
  const std::uint16_t port = start(handler_routes(), limits);
  const std::string endless(std::size_t{32} << 20, 'e');
  struct Case {
    std::string_view name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"ChunkExtension", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x="},
      {"Trailer", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\nX-T: "},
      {"ChunkExtensionOfAnUnknownPath",
       "POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.send(c.head);
    EXPECT_THROW(client.send(endless), boost::system::system_error);

    Client next(port);
    next.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(next.read_answer().body, "read ok");
  }
}

TEST_F(HttpServerTest, ARequestThatStallsOnceBegunEndsItsConnection) {
  HttpLimits limits;
  limits.io_timeout = 50ms;
  const std::uint16_t port = start(echo_routes(), limits);
  Client stalled(port);
  stalled.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(stalled.at_end());
  // A stalled request does not hold up the stop either.
  Client again(port);
  again.send("GET /echo HTTP/1.1\r\n");
  server_->request_stop();
  EXPECT_TRUE(stopped());
  EXPECT_TRUE(again.at_end());
}

// A connection that sends nothing, before its first request or after an answer, is closed at the
// time limit: idle clients cannot hold the process's descriptors for good.
TEST_F(HttpServerTest, AConnectionLeftIdleIsClosedAtTheTimeLimit) {
  HttpLimits limits;
  limits.io_timeout = 50ms;
  const std::uint16_t port = start(echo_routes(), limits);
  Client never_sent(port);
  EXPECT_TRUE(never_sent.at_end());

  Client idle_after_request(port);
  idle_after_request.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle_after_request.read_answer().body, "GET /echo ");
  EXPECT_TRUE(idle_after_request.at_end());

  // The server goes on serving.
  Client next(port);
  next.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.read_answer().body, "GET /echo ");
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsWithoutWaitingForTheirClients) {
  const std::uint16_t port = start(echo_routes());
  Client idle_after_request(port);
  idle_after_request.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle_after_request.read_answer().body, "GET /echo ");
  Client never_sent(port);

  server_->request_stop();
  EXPECT_TRUE(stopped());
  EXPECT_TRUE(idle_after_request.at_end());
  EXPECT_TRUE(never_sent.at_end());
  // Nothing accepts any more.
  EXPECT_THROW(Client{port}, boost::system::system_error);
}

TEST_F(HttpServerTest, StopLetsARequestInProgressFinishAndThenCloses) {
  HeldHandler handler;
  HttpRoutes routes;
  routes.add("GET", "/slow", [handler](HttpRequest) { return held(handler); });
  Client client(start(std::move(routes)));
  client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(handler.began->get_future().wait_for(kWait), std::future_status::ready);

  server_->request_stop();
  EXPECT_EQ(served_.wait_for(0s), std::future_status::timeout);
  handler.release->fire();
  const auto answer = client.read_answer(true);
  EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 200 OK\r\n")) << answer.head;
  EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
  EXPECT_EQ(answer.body, "finished");
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(stopped());
}

TEST_F(HttpServerTest, AStopBeforeServingEndsServingAtOnce) {
  auto bound = bind();
  ASSERT_TRUE(bound.has_value());
  server_ = std::move(*bound);
  server_->request_stop();
  served_ = asio::co_spawn(io_, server_->serve(echo_routes()), asio::use_future);
  EXPECT_TRUE(stopped());
}

TEST_F(HttpServerTest, BindingATakenPortFails) {
  const std::uint16_t port = start(echo_routes());
  EXPECT_NE(port, 0);
  const auto second = bind(port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

TEST_F(HttpServerTest, HandlersSeeHeaderFieldsAndPathParameters) {
  Client client(start(handler_routes()));
  client.send("GET /items/a%2Fb HTTP/1.1\r\nHost: x\r\nX-A: first\r\nx-a: second\r\n\r\n");
  EXPECT_EQ(client.read_answer().body, "a/b|first|3");
  client.send("GET /items/%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto refused = client.read_answer();
  EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refused.head;
  // The connection goes on: the refused request had no body.
  client.send("GET /items/7 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_answer().body, "7|-|1");
}

// A route that reads its body does so under its own limit; a body it refuses or leaves unread is
// not read: the answer closes the connection, and the rest the client sends is drained.
TEST_F(HttpServerTest, ARouteReadsItsBodyUnderItsOwnLimit) {
  const std::uint16_t port = start(handler_routes());
  struct Case {
    std::string_view name;
    std::string request;
    std::string body;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"AtTheLimit", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'b'),
       "read " + std::string(16, 'b'), false},
      {"Empty", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "read ", false},
      {"AnnouncedOverTheLimit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
       "body longer than the limit", true},
      {"HugeAnnouncedNeverSent", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n",
       "body longer than the limit", true},
      {"ChunkedOverTheLimit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'b') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       "body longer than the limit", true},
      {"Unread", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "ignored", true},
      {"UnreadWithoutBody", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "ignored", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.send(c.request);
    const auto answer = client.read_answer(c.closed);
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 200 OK\r\n")) << answer.head;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.head.find("Connection: close") != std::string::npos, c.closed) << answer.head;
    EXPECT_EQ(answer.closed, c.closed);
  }
}

// "100 Continue" goes out when a route reads a body whose head asked for it, and only then.
TEST_F(HttpServerTest, ContinuesOnlyWhenTheRouteReadsTheBody) {
  const std::uint16_t port = start(handler_routes());
  Client reading(port);
  reading.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const auto go_on = reading.read_answer();
  EXPECT_TRUE(go_on.head.starts_with("HTTP/1.1 100 Continue")) << go_on.head;
  reading.send("data");
  EXPECT_EQ(reading.read_answer().body, "read data");

  Client ignored(port);
  ignored.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const auto answer = ignored.read_answer(true);
  EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 200 OK\r\n")) << answer.head;
  EXPECT_EQ(answer.body, "ignored");
  EXPECT_TRUE(answer.closed);

  Client too_large(port);
  too_large.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\nExpect: 100-continue\r\n\r\n");
  const auto refused = too_large.read_answer(true);
  EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 200 OK\r\n")) << refused.head;
  EXPECT_EQ(refused.body, "body longer than the limit");
}

// A client that stops sending in the middle of its body is cut at the time limit: its connection
// ends; the server goes on serving.
TEST_F(HttpServerTest, ABodyThatStallsIsCutAtTheTimeLimit) {
  HttpLimits limits;
  limits.io_timeout = 50ms;
  const std::uint16_t port = start(handler_routes(), limits);
  Client stalled(port);
  stalled.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(stalled.at_end());
  Client next(port);
  next.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(next.read_answer().body, "read ok");
}

}  // namespace
}  // namespace agent_runtime::http
