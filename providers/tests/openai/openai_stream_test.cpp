/*
 * Tests the streaming half of the OpenAI provider at two levels. OpenAIStreamState is fed parsed
 * chunks directly, to show which stream events each chunk produces and which appear only from
 * finish() at the end marker. The OpenAIStreamTest fixture then runs the whole provider against a
 * scripted local ModelServer on one io_context. It checks the events, the assembled response, the
 * request sent, error endings, the refusal of plain-http credentials and abort behaviour. The
 * small helpers build the expected event text, so every expectation is a list of encoded events.
 */
#include "openai/openai_stream.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_providers/openai/openai_provider.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"
#include "support/stream_consumer.hpp"

namespace agent_providers::openai {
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

// The start, end, done, text and usage helpers splice raw strings into JSON. They are only called
// with arguments that need no escaping.
std::string start(std::string_view id, std::string_view name) {
  return R"({"type":"tool_call_start","id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"("})";
}
// Goes through the codec instead of splicing, because argument deltas such as {"x" contain quotes
// that must be escaped the same way the stream's own events are.
std::string fragment(std::string_view id, std::string_view delta) {
  return to_text(
      agent_proto::StreamEvent(agent_proto::StreamEvent::ToolCallDelta{std::string(id), std::string(delta)}));
}
std::string end(std::string_view id) { return R"({"type":"tool_call_end","id":")" + std::string(id) + R"("})"; }
std::string done(std::string_view reason) {
  return R"({"type":"done","stop_reason":")" + std::string(reason) + R"("})";
}
std::string text(std::string_view delta) { return R"({"type":"text_delta","delta":")" + std::string(delta) + R"("})"; }
std::string usage(int in, int out) {
  return R"({"type":"usage","tokens_in":)" + std::to_string(in) + R"(,"tokens_out":)" + std::to_string(out) +
         R"(,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0})";
}

// The stream events a list of chunks asks for, then those of the end marker after "|done".
std::vector<std::string> translate(const std::vector<std::string_view>& chunks) {
  // One state object lives across all chunks, because tool-call slots and the last finish reason
  // carry from chunk to chunk.
  OpenAIStreamState state;
  std::vector<std::string> out;
  for (auto chunk : chunks) {
    for (const auto& outgoing : state.handle(json_from(chunk))) out.push_back(to_text(outgoing.event));
  }
  // The "|done" separator splits the output: anything after it came from finish(), which is where
  // tool_call_end and done events are produced.
  out.push_back("|done");
  for (const auto& outgoing : state.finish()) out.push_back(to_text(outgoing.event));
  return out;
}

// Wraps tool_calls elements in choice 0's delta, so a case lists only the per-call fragments.
std::string tool_chunk(std::string_view element) {
  return R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + std::string(element) + R"(]}}]})";
}

// Cases with their reasons: arguments that arrive before both id and name are held and sent after
// the start event. The first non-empty id and name stick, and an empty id counts as unset until
// filled. A call that never gets an id produces no event at all. A missing or negative index maps
// to slot 0. A null finish_reason leaves the last one in place, while "stop" resets it to
// end_turn. Usage is reported before text from the same chunk, even when null. Negative or
// non-integer counts, 2.0 included, read as 0, and only the first choice is read.
TEST(OpenAIStreamStateTest, TranslatesChunks) {
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"TwoTexts",
       {R"({"choices":[{"delta":{"role":"assistant","content":"A"}}]})", R"({"choices":[{"delta":{"content":"B"}}]})"},
       {text("A"), text("B"), "|done", done("end_turn")}},
      {"EmptyContentSendsNothing",
       {R"({"choices":[{"delta":{"content":""}}]})", R"({"choices":[{"delta":{"content":null}}]})"},
       {"|done", done("end_turn")}},
      {"OneToolCall",
       {tool_chunk(R"({"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}})"),
        tool_chunk(R"({"index":0,"function":{"arguments":"{\"x\""}})"),
        tool_chunk(R"({"index":0,"function":{"arguments":":1}"}})"),
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"},
       {start("call_1", "f"), fragment("call_1", "{\"x\""), fragment("call_1", ":1}"), "|done", end("call_1"),
        done("tool_use")}},
      {"InterleavedToolCalls",
       {tool_chunk(R"({"index":0,"id":"a","function":{"name":"f"}},{"index":1,"id":"b","function":{"name":"g"}})"),
        tool_chunk(R"({"index":1,"function":{"arguments":"[2]"}})"),
        tool_chunk(R"({"index":0,"function":{"arguments":"[1]"}})")},
       {start("a", "f"), start("b", "g"), fragment("b", "[2]"), fragment("a", "[1]"), "|done", end("a"), end("b"),
        done("end_turn")}},
      {"FragmentsBeforeIdAndNameAreHeld",
       {tool_chunk(R"({"index":0,"function":{"arguments":"{\"a\""}})"), tool_chunk(R"({"index":0,"id":"c"})"),
        tool_chunk(R"({"index":0,"function":{"name":"f","arguments":":1"}})"),
        tool_chunk(R"({"index":0,"function":{"arguments":"}"}})")},
       {start("c", "f"), fragment("c", "{\"a\""), fragment("c", ":1"), fragment("c", "}"), "|done", end("c"),
        done("end_turn")}},
      {"LaterDifferentIdChangesNothing",
       {tool_chunk(R"({"index":0,"id":"a","function":{"name":"f"}})"),
        tool_chunk(R"({"index":0,"id":"z","function":{"name":"g","arguments":"1"}})")},
       {start("a", "f"), fragment("a", "1"), "|done", end("a"), done("end_turn")}},
      {"EmptyIdFilledLater",
       {tool_chunk(R"({"index":0,"id":"","function":{"name":"f"}})"), tool_chunk(R"({"index":0,"id":"late"})")},
       {start("late", "f"), "|done", end("late"), done("end_turn")}},
      {"NeverAnnouncedGetsNoEnd",
       {tool_chunk(R"({"index":3,"function":{"name":"f","arguments":"{}"}})")},
       {"|done", done("end_turn")}},
      {"MissingIndexMeansZero",
       {tool_chunk(R"({"id":"a","function":{"name":"f"}})"),
        tool_chunk(R"({"index":-1,"function":{"arguments":"x"}})")},
       {start("a", "f"), fragment("a", "x"), "|done", end("a"), done("end_turn")}},
      {"LengthThenNullFinishReasons",
       {R"({"choices":[{"delta":{},"finish_reason":"length"}]})", R"({"choices":[{"delta":{},"finish_reason":null}]})",
        R"({"choices":[{"delta":{}}]})"},
       {"|done", done("max_tokens")}},
      {"LaterStopResetsToEndTurn",
       {R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
       {"|done", done("end_turn")}},
      {"UsageChunkWithoutChoices",
       {R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7}})"},
       {usage(12, 7), "|done", done("end_turn")}},
      {"NullUsageStillReported",
       {R"({"choices":[{"delta":{"content":"x"}}],"usage":null})"},
       {usage(0, 0), text("x"), "|done", done("end_turn")}},
      {"UsageBadCountsReadZero",
       {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.0}})"},
       {usage(0, 0), "|done", done("end_turn")}},
      {"OnlyFirstChoice",
       {R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})"},
       {text("one"), "|done", done("end_turn")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // translate takes string_views. They point into c.chunks, which outlives the call.
    std::vector<std::string_view> chunks(c.chunks.begin(), c.chunks.end());
    EXPECT_EQ(translate(chunks), c.events);
  }
}

// Whitespace around the marker, CR, LF and tab included, is ignored. The match is otherwise exact
// and case-sensitive, and a quoted JSON string does not count.
TEST(OpenAIStreamStateTest, RecognisesTheEndMarker) {
  struct Case {
    std::string_view data;
    bool marker;
  };
  const std::vector<Case> cases = {{"[DONE]", true},   {"  [DONE]\n", true}, {"\r\n[DONE] \t", true}, {"[done]", false},
                                   {"[DONE]x", false}, {"", false},          {"\"[DONE]\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(is_done_marker(c.data), c.marker);
  }
}

// io_ is declared before server_ because server_'s initializer takes io_'s executor, and members
// are built in declaration order. The one context runs both the scripted server and the provider's
// coroutines.
class OpenAIStreamTest : public ::testing::Test {
 protected:
  // If run_async gives back no outcome, the EXPECT records a failure and a default StreamOutcome
  // is returned, so the caller's comparisons still run instead of dereferencing an empty result.
  test_support::StreamOutcome stream(const OpenAIProvider& provider, CompletionOptions options = {}) {
    auto outcome = run_async(io_, consume_stream(provider, "gpt-4o", context_from(kHelloContext), std::move(options)));
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : test_support::StreamOutcome{};
  }

  boost::asio::io_context io_;
  ModelServer server_{io_.get_executor()};
};

TEST_F(OpenAIStreamTest, StreamsTextToolCallsUsageAndDone) {
  // The script mixes in a data line that is not JSON, which is skipped without ending the stream,
  // and a chunk after [DONE], which must never show up. The usage chunk follows the finish reason,
  // but its event still precedes end and done, since those come only from the marker.
  server_.enqueue(ScriptedAnswer::events({
      sse(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Checking"}}]})"),
      sse(tool_chunk(R"({"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":""}})")),
      sse(tool_chunk(R"({"index":0,"function":{"arguments":"{\"w\":"}})")),
      "data: {not json}\n\n",
      sse(tool_chunk(R"({"index":0,"function":{"arguments":"\"x\"}"}})")),
      sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
      sse(R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":8}})"),
      "data: [DONE]\n\n",
      sse(R"({"choices":[{"delta":{"content":"after the end"}}]})"),
  }));
  const auto provider = OpenAIProvider("sk-test").with_base_url(server_.base_url());
  CompletionOptions options;
  options.max_tokens = 50;
  auto outcome = stream(provider, options);
  ASSERT_FALSE(outcome.error.has_value());
  // Events appear in arrival order, with the tool-call end and done events last, as produced at
  // the marker.
  const std::vector<std::string> events = {text("Checking"),
                                           start("call_1", "lookup"),
                                           fragment("call_1", "{\"w\":"),
                                           fragment("call_1", "\"x\"}"),
                                           usage(20, 8),
                                           end("call_1"),
                                           done("tool_use")};
  EXPECT_EQ(outcome.events, events);
  // The response gathers the text and the concatenated argument fragments, parsed into an object.
  // Its model is the requested "gpt-4o", because no chunk names one.
  EXPECT_EQ(
      to_text(outcome.response),
      R"({"content":[{"type":"text","text":"Checking"},{"type":"tool_use","id":"call_1","name":"lookup","input":{"w":"x"}}],)"
      R"("stop_reason":"tool_use","model":"gpt-4o",)"
      R"("usage":{"tokens_in":20,"tokens_out":8,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})");
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto& request = server_.requests().front();
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  // max_tokens is sent as max_completion_tokens, and streaming asks for usage through
  // stream_options. The body's keys come out in alphabetical order.
  EXPECT_EQ(request.body, R"({"max_completion_tokens":50,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o",)"
                          R"("stream":true,"stream_options":{"include_usage":true}})");
}

// A tool call whose arguments stay empty gets input {}. The marker line has extra spaces after
// "data:" and is still recognised.
TEST_F(OpenAIStreamTest, ToolCallWithoutArgumentsGivesEmptyObject) {
  server_.enqueue(ScriptedAnswer::events({
      sse(tool_chunk(R"({"index":0,"id":"c","function":{"name":"now","arguments":""}})")),
      "data:  [DONE] \n\n",
  }));
  const auto provider = OpenAIProvider("k").with_base_url(server_.base_url());
  auto outcome = stream(provider);
  const std::vector<std::string> events = {start("c", "now"), end("c"), done("end_turn")};
  EXPECT_EQ(outcome.events, events);
  EXPECT_EQ(to_text(outcome.response.content), R"([{"type":"tool_use","id":"c","name":"now","input":{}}])");
}

// Each case must leave the stream call itself successful: the failure arrives as exactly one error
// event after whatever events were already sent, and stop_reason stays end_turn. A 401 also ends
// up as an event here, not as a call failure.
TEST_F(OpenAIStreamTest, EndsWithOneErrorEvent) {
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"Unauthorized",
       ScriptedAnswer::whole(401, "application/json", R"({"error":{"message":"bad key"}})"),
       {R"({"type":"error","message":"SSE error: unexpected HTTP status 401"})"}},
      {"ClosedBeforeDone",
       ScriptedAnswer::events({sse(R"({"choices":[{"delta":{"content":"A"}}]})"),
                               sse(tool_chunk(R"({"index":0,"id":"c","function":{"name":"f"}})"))},
                              ScriptedAnswer::Ending::close_early),
       {text("A"), start("c", "f"),
        R"({"type":"error","message":"SSE error: failed to read the response body: partial message"})"}},
      {"StreamEndedWithoutDone",
       ScriptedAnswer::events({sse(R"({"choices":[{"delta":{"content":"A"}}]})")}),
       {text("A"), R"({"type":"error","message":"SSE error: the server ended the event stream"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(c.answer);
    const auto provider = OpenAIProvider("k").with_base_url(server_.base_url());
    auto outcome = stream(provider);
    ASSERT_FALSE(outcome.error.has_value());
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(outcome.response.stop_reason, agent_proto::StopReason::end_turn);
  }
}

// The base URL is plain http to a host that is not loopback, so opening the stream fails before
// any event. Unlike the cases above, the error is returned from the call itself.
TEST_F(OpenAIStreamTest, RefusedRequestFailsTheCall) {
  const auto provider = OpenAIProvider("k").with_base_url("http://models.example.net");
  auto outcome = stream(provider);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->code, FrameworkErrorCode::ProviderError);
  EXPECT_EQ(outcome.error->message,
            "Failed to open SSE connection: refusing to send credentials over plain http to 'models.example.net', "
            "which is not a loopback address; use https");
  EXPECT_FALSE(outcome.error->retryable);
}

// Each stage pushes into seen, so a step that did not happen shows up as a shorter vector. After
// abort(), next() must yield nothing, and result() must still return the content read so far with
// stop reason "aborted".
boost::asio::awaitable<std::vector<std::string>> first_event_then_abort(const OpenAIProvider& provider) {
  std::vector<std::string> seen;
  auto started = co_await provider.stream("gpt-4o", context_from(kHelloContext), CompletionOptions{});
  if (!started) co_return seen;
  std::unique_ptr<StreamReceiver> receiver = std::move(*started);
  auto first = co_await receiver->next();
  if (first) seen.push_back(to_text(*first));
  receiver->abort();
  auto after = co_await receiver->next();
  seen.push_back(after ? "more" : "nothing");
  auto result = co_await receiver->result();
  if (result) seen.push_back(to_text(result->content) + " " + to_text(result->stop_reason));
  co_return seen;
}

// hold_open keeps the server's side of the connection open, so only the abort can close it.
// run_until then waits for the server to see that close.
TEST_F(OpenAIStreamTest, AbortStopsTheReaderAndClosesTheConnection) {
  agent_proto::test_support::LogCapture capture;
  server_.enqueue(
      ScriptedAnswer::events({sse(R"({"choices":[{"delta":{"content":"A"}}]})")}, ScriptedAnswer::Ending::hold_open));
  const auto provider = OpenAIProvider("k").with_base_url(server_.base_url());
  auto seen = run_async(io_, first_event_then_abort(provider));
  ASSERT_TRUE(seen.has_value());
  const std::vector<std::string> expected = {text("A"), "nothing", R"([{"type":"text","text":"A"}] "aborted")"};
  EXPECT_EQ(*seen, expected);
  EXPECT_TRUE(test_support::run_until(io_, [&] { return server_.held_connections_closed() == 1; }));
  // An abort is not a failure: nothing is logged as an error.
  for (const auto& line : capture.lines()) EXPECT_NE(line.level, agent_log::Level::error) << line.text;
}

}  // namespace
}  // namespace agent_providers::openai
