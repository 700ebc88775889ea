#include "agent_providers/http/http_client.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_providers/http/client_context.hpp"
#include "support/model_server.hpp"
#include "support/run_async.hpp"
#include "support/test_certificate.hpp"

namespace agent_providers::http {
namespace {

using test_support::ModelServer;
using test_support::run_async;
using test_support::ScriptedAnswer;
using Outcome = std::expected<Response, HttpError>;

boost::asio::awaitable<Outcome> post(const HttpClient& client, Request request) {
  auto response = co_await client.post(std::move(request));
  co_return response;
}

Request request_to(std::string url, std::string body = "{}") {
  Request request;
  request.url = std::move(url);
  request.headers = {{"x-first", "1"}, {"X-Second", "two"}};
  request.body = std::move(body);
  return request;
}

TEST(HttpClientTest, PostsAndReadsWholeAnswer) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::whole(201, "application/json; charset=utf-8", R"({"ok":true})"));
  HttpClient client;
  auto outcome = run_async(io, post(client, request_to(server.base_url() + "/v1/x?q=1", R"({"a":1})")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << (*outcome).error().message;
  const Response& response = **outcome;
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
  ASSERT_TRUE(response.body.has_value());
  EXPECT_EQ(*response.body, R"({"ok":true})");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& recorded = server.requests().front();
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/v1/x?q=1");
  EXPECT_EQ(recorded.body, R"({"a":1})");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"x-first", "1"},
      {"X-Second", "two"},
      {"Content-Length", "7"}};
  EXPECT_EQ(recorded.headers, headers);
}

TEST(HttpClientTest, ReadsChunkedBody) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  ScriptedAnswer answer = ScriptedAnswer::events({"ab", "cd", std::string(40000, 'x')});
  answer.headers = {{"Content-Type", "application/json"}};
  server.enqueue(answer);
  HttpClient client;
  auto outcome = run_async(io, post(client, request_to(server.base_url())));
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_TRUE((*outcome)->body.has_value());
  EXPECT_EQ(*(*outcome)->body, "abcd" + std::string(40000, 'x'));
}

TEST(HttpClientTest, ReportsFailuresBeforeTheResponse) {
  boost::asio::io_context io;
  const auto port = test_support::unused_loopback_port(io.get_executor());
  struct Case {
    std::string_view name;
    std::string url;
    bool credentials;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ConnectionRefused", "http://127.0.0.1:" + std::to_string(port) + "/x", false,
       "failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
      {"UserInfoNotShown", "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x", false,
       "failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
      {"RefusedRequest", "http://h.example/x", true,
       "refusing to send credentials over plain http to 'h.example', which is not a loopback address; use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client;
    Request request = request_to(c.url);
    request.carries_credentials = c.credentials;
    auto outcome = run_async(io, post(client, std::move(request)));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().message, c.error);
  }
}

TEST(HttpClientTest, ReportsUnknownHost) {
  boost::asio::io_context io;
  HttpClient client;
  auto outcome = run_async(io, post(client, request_to("http://no-such-host.invalid/x")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  // The resolver's own reason follows; it depends on the machine's name service.
  EXPECT_TRUE(outcome->error().message.starts_with("failed to resolve host 'no-such-host.invalid': "))
      << outcome->error().message;
}

TEST(HttpClientTest, ReportsFailuresWhileReadingTheBody) {
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    ClientSettings settings;
    std::string error;
  };
  ClientSettings small_body;
  small_body.max_body_bytes = 10;
  ClientSettings short_idle;
  short_idle.idle_timeout = std::chrono::milliseconds(200);
  ScriptedAnswer early_close = ScriptedAnswer::whole(200, "application/json", "{\"a\":");
  early_close.ending = ScriptedAnswer::Ending::close_early;
  ScriptedAnswer chunked_close = ScriptedAnswer::events({"data: 1\n\n"}, ScriptedAnswer::Ending::close_early);
  ScriptedAnswer stalled = ScriptedAnswer::whole(200, "application/json", "{\"a\":");
  stalled.ending = ScriptedAnswer::Ending::hold_open;
  // Chunk lines and trailers that never end: what the client holds of them is bounded.
  ScriptedAnswer endless_chunk_line;
  endless_chunk_line.headers = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
  endless_chunk_line.framing = ScriptedAnswer::Framing::raw;
  endless_chunk_line.ending = ScriptedAnswer::Ending::close_early;
  endless_chunk_line.pieces = {"1;ext=" + std::string(std::size_t{2} << 20, 'x')};
  ScriptedAnswer endless_trailer = endless_chunk_line;
  endless_trailer.pieces = {"0\r\nX-Trailer: " + std::string(std::size_t{2} << 20, 'y')};
  const std::vector<Case> cases = {
      {"EndlessChunkLine", endless_chunk_line, ClientSettings{}, "failed to read the response body: buffer overflow"},
      {"EndlessTrailer", endless_trailer, ClientSettings{}, "failed to read the response body: buffer overflow"},
      {"BodyOverTheBound", ScriptedAnswer::whole(200, "text/plain", "01234567890"), small_body,
       "response body larger than 10 bytes"},
      {"BodyAtTheBound", ScriptedAnswer::whole(200, "text/plain", "0123456789"), small_body, ""},
      {"ConnectionClosedEarly", early_close, ClientSettings{}, "failed to read the response body: partial message"},
      {"ChunkedConnectionClosedEarly", chunked_close, ClientSettings{},
       "failed to read the response body: partial message"},
      {"StalledBody", stalled, short_idle, "timed out reading the response body after 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ModelServer server(io.get_executor());
    server.enqueue(c.answer);
    HttpClient client(c.settings);
    auto outcome = run_async(io, post(client, request_to(server.base_url())));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message;
    if (c.error.empty()) {
      EXPECT_TRUE((*outcome)->body.has_value());
    } else {
      ASSERT_FALSE((*outcome)->body.has_value());
      EXPECT_EQ((*outcome)->body.error().message, c.error);
    }
  }
}

// With a CPU pool, a body past the inline bound is put together there from the pieces the client
// reads, in their order, whether its length is given or it comes in chunks of uneven sizes; the
// bound on its size holds as it does without a pool.
TEST(HttpClientTest, PutsLargeBodiesTogetherOnTheCpuPool) {
  std::string text;
  for (std::size_t i = 0; text.size() < (std::size_t{3} << 20); ++i) text += std::to_string(i) + ",";
  ScriptedAnswer chunked;
  chunked.headers = {{"Content-Type", "application/json"}};
  chunked.framing = ScriptedAnswer::Framing::chunked;
  for (std::size_t at = 0; at < text.size(); at += 7919) chunked.pieces.push_back(text.substr(at, 7919));
  ClientSettings bounded;
  bounded.max_body_bytes = text.size() - 1;
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    ClientSettings settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ContentLength", ScriptedAnswer::whole(200, "application/json", text), ClientSettings{}, ""},
      {"Chunked", chunked, ClientSettings{}, ""},
      {"ContentLengthOverTheBound", ScriptedAnswer::whole(200, "application/json", text), bounded,
       "response body larger than " + std::to_string(text.size() - 1) + " bytes"},
      {"ChunkedOverTheBound", chunked, bounded,
       "response body larger than " + std::to_string(text.size() - 1) + " bytes"},
  };
  auto cpu = std::make_shared<agent_async::BlockingPool>(3);
  auto context = std::make_shared<const ClientContext>(nullptr, cpu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ModelServer server(io.get_executor());
    server.enqueue(c.answer);
    HttpClient client(c.settings, context);
    auto outcome = run_async(io, post(client, request_to(server.base_url())));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message;
    if (c.error.empty()) {
      ASSERT_TRUE((*outcome)->body.has_value()) << (*outcome)->body.error().message;
      EXPECT_TRUE(*(*outcome)->body == text);
    } else {
      ASSERT_FALSE((*outcome)->body.has_value());
      EXPECT_EQ((*outcome)->body.error().message, c.error);
    }
  }
}

TEST(HttpClientTest, TimesOutWaitingForTheResponse) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds idle_timeout;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"SetTimeout", std::chrono::milliseconds(150), "150 ms"},
      {"ZeroIsClampedToOneMillisecond", std::chrono::milliseconds(0), "1 ms"},
      {"NegativeIsClampedToOneMillisecond", std::chrono::milliseconds(-5), "1 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ModelServer server(io.get_executor());
    ScriptedAnswer silent;
    silent.ending = ScriptedAnswer::Ending::silent;
    server.enqueue(silent);
    ClientSettings settings;
    settings.idle_timeout = c.idle_timeout;
    HttpClient client(settings);
    auto outcome = run_async(io, post(client, request_to(server.base_url())));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().message,
              "timed out waiting for 127.0.0.1:" + std::to_string(server.port()) + " after " + std::string(c.shown));
    // The client closed the connection it gave up on.
    EXPECT_TRUE(test_support::run_until(io, [&] { return server.held_connections_closed() == 1; }));
  }
}

// TLS: the server's certificate must be trusted and name the host the client asked for.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  test_support::TestCertificate certificate_ = test_support::make_certificate("localhost");
  boost::asio::io_context io_;
  ModelServer server_{io_.get_executor(), test_support::server_context(certificate_)};
};

TEST_F(HttpClientTlsTest, TalksToTrustedServerByName) {
  test_support::TrustedCertificateScope trust(certificate_);
  server_.enqueue(ScriptedAnswer::whole(200, "application/json", "{}"));
  HttpClient client;
  auto outcome =
      run_async(io_, post(client, request_to("https://localhost:" + std::to_string(server_.port()) + "/v1")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().message;
  EXPECT_EQ((*outcome)->status, 200u);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests().front().header("Host"), "localhost:" + std::to_string(server_.port()));
}

TEST_F(HttpClientTlsTest, RefusesUntrustedCertificate) {
  HttpClient client;
  auto outcome =
      run_async(io_, post(client, request_to("https://localhost:" + std::to_string(server_.port()) + "/v1")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message, "TLS handshake with localhost failed: certificate verify failed (SSL routines)");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTlsTest, RefusesCertificateForAnotherHost) {
  test_support::TrustedCertificateScope trust(certificate_);
  HttpClient client;
  auto outcome = run_async(io_, post(client, request_to(server_.base_url() + "/v1")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message, "TLS handshake with 127.0.0.1 failed: certificate verify failed (SSL routines)");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace agent_providers::http
