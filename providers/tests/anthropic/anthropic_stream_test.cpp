#include "anthropic/anthropic_stream.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"
#include "support/stream_consumer.hpp"

namespace agent_providers::anthropic {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::encoding::to_text;
using test_support::consume_stream;
using test_support::context_from;
using test_support::json_from;
using test_support::ModelServer;
using test_support::run_async;
using test_support::ScriptedAnswer;
using test_support::sse;

constexpr std::string_view kHelloContext = R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})";

// Texts of the stream events a list of service events asks for, with "|end" where one ends the stream.
std::vector<std::string> translate(const std::vector<std::string_view>& service_events) {
  AnthropicStreamState state;
  std::vector<std::string> out;
  for (auto text : service_events) {
    StreamStep step = state.handle(json_from(text));
    for (const auto& event : step.events) out.push_back(to_text(event));
    if (step.end) out.push_back("|end");
  }
  return out;
}

TEST(AnthropicStreamStateTest, TranslatesServiceEvents) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> service_events;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"PlainText",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":2,"cache_creation_input_tokens":3}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", R"({"type":"ping"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})",
        R"({"type":"message_stop"})"},
       {R"({"type":"text_delta","delta":"Hel"})", R"({"type":"text_delta","delta":"lo"})",
        R"({"type":"usage","tokens_in":10,"tokens_out":7,"cache_read_tokens":2,"cache_write_tokens":3,"cost_usd":0.0})",
        R"({"type":"done","stop_reason":"end_turn"})", "|end"}},
      {"InterleavedToolCalls",
       {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"f"}})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"g"}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"y\""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":":2}"}})",
        R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_stop","index":2})"},
       {R"({"type":"tool_call_start","id":"a","name":"f"})", R"({"type":"tool_call_start","id":"b","name":"g"})",
        R"({"type":"tool_call_delta","id":"b","delta":"{\"y\""})",
        R"({"type":"tool_call_delta","id":"a","delta":"{}"})", R"({"type":"tool_call_delta","id":"b","delta":":2}"})",
        R"({"type":"tool_call_end","id":"a"})", R"({"type":"tool_call_end","id":"b"})"}},
      {"FragmentWithoutToolStartAndStopOfTextBlockSendNothing",
       {R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})",
        R"({"type":"content_block_stop","index":0})", R"({"type":"content_block_stop","index":9})"},
       {}},
      {"ToolStartWithoutIdOrIndex",
       {R"({"type":"content_block_start","content_block":{"type":"tool_use"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"[1]"}})",
        R"({"type":"content_block_stop"})"},
       {R"({"type":"tool_call_start","id":"","name":""})", R"({"type":"tool_call_delta","id":"","delta":"[1]"})",
        R"({"type":"tool_call_end","id":""})"}},
      {"PayloadsThatAreNotStringsSendNothing",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"f"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"x"}})",
        R"({"type":"content_block_delta","index":0})"},
       {R"({"type":"tool_call_start","id":"a","name":"f"})"}},
      {"ThinkingDeltas",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"},
       {R"({"type":"thinking_delta","delta":"hm"})"}},
      {"NullStopReasonKeepsEarlierOne",
       {R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
        R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":-1}})",
        R"({"type":"message_stop"})"},
       {R"({"type":"usage","tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0})",
        R"({"type":"done","stop_reason":"tool_use"})", "|end"}},
      {"OtherStopReasonTextIsEndTurn",
       {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})", R"({"type":"message_stop"})"},
       {R"({"type":"usage","tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0})",
        R"({"type":"done","stop_reason":"end_turn"})", "|end"}},
      {"MessageStartWithoutUsageIgnored",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":4}}})",
        R"({"type":"message_start","message":{}})", R"({"type":"message_start"})", R"({"type":"message_stop"})"},
       {R"({"type":"usage","tokens_in":4,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0})",
        R"({"type":"done","stop_reason":"end_turn"})", "|end"}},
      {"ServiceError",
       {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       {R"({"type":"error","message":"Overloaded"})", "|end"}},
      {"ServiceErrorWithoutMessage",
       {R"({"type":"error","error":{}})"},
       {R"({"type":"error","message":"Unknown stream error"})", "|end"}},
      {"NoStringType", {R"({"type":1})", R"([])", R"({})"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translate(c.service_events), c.events);
  }
}

std::vector<std::string> text_answer_pieces() {
  return {
      sse(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":2,"cache_creation_input_tokens":3}}})",
          "message_start"),
      sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      ": keep-alive\n\n",
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
      "data: not json\n\n",
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
      sse(R"({"type":"content_block_stop","index":0})"),
      sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})"),
      sse(R"({"type":"message_stop"})"),
  };
}

class AnthropicStreamTest : public ::testing::Test {
 protected:
  test_support::StreamOutcome stream(const AnthropicProvider& provider, CompletionOptions options = {}) {
    auto outcome = run_async(io_, consume_stream(provider, "claude-x", context_from(kHelloContext), std::move(options)));
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : test_support::StreamOutcome{};
  }

  boost::asio::io_context io_;
  ModelServer server_{io_.get_executor()};
};

TEST_F(AnthropicStreamTest, StreamsTextThenUsageThenDone) {
  server_.enqueue(ScriptedAnswer::events(text_answer_pieces()));
  const auto provider = AnthropicProvider("sk-ant").with_base_url(server_.base_url());
  auto outcome = stream(provider);
  ASSERT_FALSE(outcome.error.has_value());
  const std::vector<std::string> events = {
      R"({"type":"text_delta","delta":"Hel"})", R"({"type":"text_delta","delta":"lo"})",
      R"({"type":"usage","tokens_in":10,"tokens_out":5,"cache_read_tokens":2,"cache_write_tokens":3,"cost_usd":0.0})",
      R"({"type":"done","stop_reason":"end_turn"})"};
  EXPECT_EQ(outcome.events, events);
  EXPECT_EQ(to_text(outcome.response),
            R"({"content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn","model":"claude-x",)"
            R"("usage":{"tokens_in":10,"tokens_out":5,"cache_read_tokens":2,"cache_write_tokens":3,"cost_usd":0.0}})");

  ASSERT_EQ(server_.requests().size(), 1u);
  const auto& request = server_.requests().front();
  EXPECT_EQ(request.target, "/v1/messages");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server_.port())},
      {"x-api-key", "sk-ant"},
      {"anthropic-version", "2023-06-01"},
      {"content-type", "application/json"},
      {"accept", "text/event-stream"},
      {"Content-Length", std::to_string(request.body.size())}};
  EXPECT_EQ(request.headers, headers);
  EXPECT_EQ(request.body, R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
                          R"("model":"claude-x","stream":true})");
}

TEST_F(AnthropicStreamTest, AsksForThinkingWithTheConfiguredBudget) {
  server_.enqueue(ScriptedAnswer::events(
      {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"let me see"}})"),
       sse(R"({"type":"message_stop"})")}));
  const auto provider =
      AnthropicProvider("k").with_base_url(server_.base_url()).with_default_thinking_budget_tokens(2048);
  CompletionOptions options;
  options.thinking_enabled = true;
  options.max_tokens = 4000;
  auto outcome = stream(provider, options);
  ASSERT_FALSE(outcome.events.empty());
  EXPECT_EQ(outcome.events.front(), R"({"type":"thinking_delta","delta":"let me see"})");
  // Thinking is forwarded, not kept in the answer.
  EXPECT_EQ(to_text(outcome.response.content), "[]");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests().front().body,
            R"({"max_tokens":4000,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
            R"("model":"claude-x","stream":true,"thinking":{"budget_tokens":2048,"type":"enabled"}})");
}

TEST_F(AnthropicStreamTest, AssemblesInterleavedToolCalls) {
  server_.enqueue(ScriptedAnswer::events({
      sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"f","input":{}}})"),
      sse(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"g","input":{}}})"),
      sse(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"y\":"}})"),
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\":1}"}})"),
      sse(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"2}"}})"),
      sse(R"({"type":"content_block_stop","index":2})"),
      sse(R"({"type":"content_block_stop","index":1})"),
      sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"),
      sse(R"({"type":"message_stop"})"),
  }));
  const auto provider = AnthropicProvider("k").with_base_url(server_.base_url());
  auto outcome = stream(provider);
  EXPECT_EQ(outcome.events.size(), 9u);
  EXPECT_EQ(to_text(outcome.response),
            R"({"content":[{"type":"tool_use","id":"a","name":"f","input":{"x":1}},)"
            R"({"type":"tool_use","id":"b","name":"g","input":{"y":2}}],"stop_reason":"tool_use","model":"claude-x",)"
            R"("usage":{"tokens_in":0,"tokens_out":9,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})");
}

TEST_F(AnthropicStreamTest, EndsWithOneErrorEvent) {
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    std::vector<std::string> events;
  };
  std::vector<std::string> partial = {
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})")};
  const std::vector<Case> cases = {
      {"Unauthorized",
       ScriptedAnswer::whole(401, "application/json", R"({"error":{"type":"authentication_error","message":"bad"}})"),
       {R"({"type":"error","message":"SSE error: unexpected HTTP status 401"})"}},
      {"RateLimited",
       ScriptedAnswer::whole(429, "application/json", R"({})"),
       {R"({"type":"error","message":"SSE error: unexpected HTTP status 429"})"}},
      {"NotAnEventStream",
       ScriptedAnswer::whole(200, "application/json", R"({"content":[]})"),
       {R"({"type":"error","message":"SSE error: unexpected content type 'application/json', expected text/event-stream"})"}},
      {"ServiceErrorEvent",
       ScriptedAnswer::events({partial[0],
                               sse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
                               sse(R"({"type":"message_stop"})")}),
       {R"({"type":"text_delta","delta":"par"})", R"({"type":"error","message":"Overloaded"})"}},
      {"ConnectionClosedEarly",
       ScriptedAnswer::events(partial, ScriptedAnswer::Ending::close_early),
       {R"({"type":"text_delta","delta":"par"})",
        R"({"type":"error","message":"SSE error: failed to read the response body: partial message"})"}},
      {"StreamEndedBeforeMessageStop",
       ScriptedAnswer::events(partial),
       {R"({"type":"text_delta","delta":"par"})",
        R"({"type":"error","message":"SSE error: the server ended the event stream"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(c.answer);
    const auto provider = AnthropicProvider("k").with_base_url(server_.base_url());
    auto outcome = stream(provider);
    ASSERT_FALSE(outcome.error.has_value());
    EXPECT_EQ(outcome.events, c.events);
    // No usage and no done arrived: the answer keeps what came, with end_turn and zero usage.
    EXPECT_EQ(outcome.response.stop_reason, agent_proto::StopReason::end_turn);
    EXPECT_EQ(outcome.response.usage, agent_proto::UsageStats{});
  }
}

TEST_F(AnthropicStreamTest, ConnectionFailureArrivesAsErrorEvent) {
  const auto port = std::to_string(test_support::unused_loopback_port(io_.get_executor()));
  const auto provider = AnthropicProvider("k").with_base_url("http://127.0.0.1:" + port);
  auto outcome = stream(provider);
  ASSERT_FALSE(outcome.error.has_value());
  const std::vector<std::string> events = {R"({"type":"error","message":"SSE error: failed to connect to 127.0.0.1:)" +
                                           port + R"(: Connection refused"})"};
  EXPECT_EQ(outcome.events, events);
}

TEST_F(AnthropicStreamTest, RefusedRequestFailsTheCall) {
  struct Case {
    std::string_view name;
    std::string key;
    std::string base_url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"AddressDoesNotParse", "k", "::nope", "Failed to open SSE connection: invalid URL '::nope/v1/messages'"},
      {"KeyNotAHeaderValue", "k\n", "https://api.example.com",
       "Failed to open SSE connection: header 'x-api-key' has a value that is not a valid header value"},
      {"KeyOverPlainHttpElsewhere", "k", "http://api.example.com",
       "Failed to open SSE connection: refusing to send credentials over plain http to 'api.example.com', which is "
       "not a loopback address; use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto provider = AnthropicProvider(c.key).with_base_url(c.base_url);
    auto outcome = stream(provider);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code, FrameworkErrorCode::ProviderError);
    EXPECT_EQ(outcome.error->message, c.message);
    EXPECT_FALSE(outcome.error->retryable);
    EXPECT_FALSE(outcome.error->details.has_value());
  }
}

boost::asio::awaitable<std::vector<std::string>> first_event_then_abort(const AnthropicProvider& provider,
                                                                        std::unique_ptr<StreamReceiver>& kept) {
  std::vector<std::string> seen;
  auto started = co_await provider.stream("claude-x", context_from(kHelloContext), CompletionOptions{});
  if (!started) co_return seen;
  kept = std::move(*started);
  auto first = co_await kept->next();
  if (first) seen.push_back(to_text(*first));
  kept->abort();
  auto after = co_await kept->next();
  seen.push_back(after ? "more" : "nothing");
  auto result = co_await kept->result();
  if (result) seen.push_back(to_text(result->stop_reason));
  co_return seen;
}

TEST_F(AnthropicStreamTest, AbortStopsTheReaderAndClosesTheConnection) {
  agent_proto::test_support::LogCapture capture;
  server_.enqueue(ScriptedAnswer::events(
      {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})")},
      ScriptedAnswer::Ending::hold_open));
  const auto provider = AnthropicProvider("k").with_base_url(server_.base_url());
  std::unique_ptr<StreamReceiver> receiver;
  auto seen = run_async(io_, first_event_then_abort(provider, receiver));
  ASSERT_TRUE(seen.has_value());
  const std::vector<std::string> expected = {R"({"type":"text_delta","delta":"a"})", "nothing", R"("aborted")"};
  EXPECT_EQ(*seen, expected);
  // The reader was waiting on the held connection; the abort closed it.
  EXPECT_TRUE(test_support::run_until(io_, [&] { return server_.held_connections_closed() == 1; }));
  // An abort is not a failure: nothing is logged as an error.
  for (const auto& line : capture.lines()) EXPECT_NE(line.level, agent_log::Level::error) << line.text;
}

boost::asio::awaitable<bool> start_and_drop(const AnthropicProvider& provider) {
  auto started = co_await provider.stream("claude-x", context_from(kHelloContext), CompletionOptions{});
  co_return started.has_value();
}

TEST_F(AnthropicStreamTest, DroppedReceiverEndsTheReaderAtItsNextSend) {
  server_.enqueue(ScriptedAnswer::events(
      {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})")},
      ScriptedAnswer::Ending::hold_open));
  const auto provider = AnthropicProvider("k").with_base_url(server_.base_url());
  auto started = run_async(io_, start_and_drop(provider));
  ASSERT_TRUE(started.has_value() && *started);
  EXPECT_TRUE(test_support::run_until(io_, [&] { return server_.held_connections_closed() == 1; }));
}

}  // namespace
}  // namespace agent_providers::anthropic
