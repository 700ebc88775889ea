/*
 * Checks the EventSource that HttpClient opens for a streamed POST. The request is validated when
 * the source opens, and nothing is sent until the source is first polled. Polling then yields an
 * opened marker, the parsed events and an error before it yields nothing. drain flattens a
 * source's items to strings so each case compares one list, while a scripted ModelServer answers
 * and records the request.
 */
#include "agent_providers/http/event_source.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_providers/http/http_client.hpp"
#include "support/model_server.hpp"
#include "support/run_async.hpp"

namespace agent_providers::http {
namespace {

using test_support::ModelServer;
using test_support::run_async;
using test_support::ScriptedAnswer;

// Every item of the source until it yields nothing, as text: "opened", "message:{type}:{data}",
// "error:{message}"; then "end".
boost::asio::awaitable<std::vector<std::string>> drain(EventSource source) {
  std::vector<std::string> items;
  // Only an empty result stops the loop; an error item does not, so any items after an error would
  // also show in the list.
  while (true) {
    auto item = co_await source.next();
    if (!item) break;
    if (std::holds_alternative<sse_item::Opened>(*item)) items.push_back("opened");
    if (auto* event = std::get_if<SseEvent>(&*item)) items.push_back("message:" + event->type + ":" + event->data);
    if (auto* error = std::get_if<sse_item::Error>(&*item)) items.push_back("error:" + error->message);
  }
  // A closed source stays closed.
  auto again = co_await source.next();
  // One more poll after the end records "more" if a closed source ever yields again.
  items.push_back(again ? "more" : "end");
  co_return items;
}

Request stream_request(std::string url) {
  Request request;
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = R"({"stream":true})";
  return request;
}

TEST(EventSourceTest, YieldsItemsInOrder) {
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    std::vector<std::string> items;
  };
  ScriptedAnswer json_answer = ScriptedAnswer::whole(200, "application/json", "{}");
  ScriptedAnswer charset = ScriptedAnswer::events({"data: a\n\n"});
  charset.headers = {{"Content-Type", "Text/Event-Stream; charset=utf-8"}};
  ScriptedAnswer not_found = ScriptedAnswer::events({"data: a\n\n"});
  not_found.status = 404;
  // The "event:" field sets the type, which is otherwise "message", and data lines join with a
  // newline. A comment-only block yields nothing. CRLF endings and events split across reads still
  // parse. A stream that ends, cleanly or not, yields an error. A non-2xx status or another
  // content type yields only an error with no opened marker; the content type matches whatever its
  // case and parameters.
  const std::vector<Case> cases = {
      {"MessagesThenEndOfStream",
       ScriptedAnswer::events({"event: ping\ndata: {}\n\n", "data: one\n", "data: two\n\n", ": comment\n\n"}),
       {"opened", "message:ping:{}", "message:message:one\ntwo", "error:the server ended the event stream", "end"}},
      {"EventSplitAcrossChunks",
       ScriptedAnswer::events({"da", "ta: x\r", "\n\r", "\n"}),
       {"opened", "message:message:x", "error:the server ended the event stream", "end"}},
      {"ConnectionClosedEarly",
       ScriptedAnswer::events({"data: a\n\n", "data: b"}, ScriptedAnswer::Ending::close_early),
       {"opened", "message:message:a", "error:failed to read the response body: partial message", "end"}},
      {"UnauthorizedStatus",
       ScriptedAnswer::whole(401, "application/json", R"({"error":{"message":"bad key"}})"),
       {"error:unexpected HTTP status 401", "end"}},
      {"NotFoundStatusEvenWithEventStream", not_found, {"error:unexpected HTTP status 404", "end"}},
      {"WrongContentType",
       json_answer,
       {"error:unexpected content type 'application/json', expected text/event-stream", "end"}},
      {"ContentTypeWithParameters",
       charset,
       {"opened", "message:message:a", "error:the server ended the event stream", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ModelServer server(io.get_executor());
    server.enqueue(c.answer);
    HttpClient client;
    // open_event_source only checks and stores the request; the source is then moved into drain,
    // which owns it for the whole run.
    auto source = client.open_event_source(stream_request(server.base_url() + "/v1/stream"));
    ASSERT_TRUE(source.has_value());
    // Nothing is sent before the source is polled.
    EXPECT_EQ(server.connections(), 0);
    auto items = run_async(io, drain(std::move(*source)));
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(*items, c.items);
    ASSERT_EQ(server.requests().size(), 1u);
    // The source adds the Accept header itself and sends the body unchanged.
    EXPECT_EQ(server.requests().front().header("accept"), "text/event-stream");
    EXPECT_EQ(server.requests().front().body, R"({"stream":true})");
  }
}

// A header value holding a line break is refused by open_event_source itself, so this case needs
// no io_context or server.
TEST(EventSourceTest, RefusesRequestWhenOpened) {
  HttpClient client;
  Request request = stream_request("http://h.example/v1");
  request.headers.push_back({"Authorization", "Bearer key\n"});
  auto source = client.open_event_source(std::move(request));
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().message, "header 'Authorization' has a value that is not a valid header value");
}

TEST(EventSourceTest, RefusesOversizedEvent) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::events({"data: " + std::string(100, 'x') + "\n\n"}));
  ClientSettings settings;
  // With a 64-byte limit, the 100-byte data line is refused after the opened marker, and that
  // error ends the source.
  settings.max_event_bytes = 64;
  HttpClient client(settings);
  auto source = client.open_event_source(stream_request(server.base_url()));
  ASSERT_TRUE(source.has_value());
  auto items = run_async(io, drain(std::move(*source)));
  ASSERT_TRUE(items.has_value());
  const std::vector<std::string> expected = {"opened", "error:malformed event stream: event larger than 64 bytes",
                                             "end"};
  EXPECT_EQ(*items, expected);
}

}  // namespace
}  // namespace agent_providers::http
