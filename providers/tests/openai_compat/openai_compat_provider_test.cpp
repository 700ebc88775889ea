/*
 * Tests OpenAICompatProvider, which reuses the OpenAI exchange under a caller-chosen name and base
 * URL. Identity checks construction alone: trailing slashes are trimmed from the base URL, every
 * model id is accepted and none are listed. The other tests run a scripted ModelServer on a local
 * io_context and show the request target, headers and body for a completion and a stream, and that
 * an auth failure reads as an OpenAI error.
 */
#include "agent_providers/openai_compat/openai_compat_provider.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"
#include "support/stream_consumer.hpp"

namespace agent_providers::openai_compat {
namespace {

using agent_proto::CompletionResponse;
using agent_proto::FrameworkErrorCode;
using agent_proto::encoding::to_text;
using test_support::context_from;
using test_support::ModelServer;
using test_support::run_async;
using test_support::ScriptedAnswer;
using test_support::sse;

constexpr std::string_view kHello = R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})";

// Wraps complete() in a coroutine so run_async can drive it on the test's io_context.
boost::asio::awaitable<ProviderResult<CompletionResponse>> complete(const Provider& provider, std::string model) {
  auto answer = co_await provider.complete(std::move(model), context_from(kHello), CompletionOptions{});
  co_return answer;
}

TEST(OpenAICompatProviderTest, Identity) {
  const OpenAICompatProvider provider("my-router", "k", "https://openrouter.ai/api//");
  EXPECT_EQ(provider.name(), "my-router");
  EXPECT_EQ(provider.base_url(), "https://openrouter.ai/api");
  EXPECT_TRUE(provider.list_models().empty());
  for (std::string_view model : {"", "anything/at-all", "gpt-4o", "claude-x"})
    EXPECT_TRUE(provider.supports_model(model));
  struct Case {
    std::string_view given;
    std::string_view stored;
  };
  // Only trailing slashes are removed: a doubled slash inside the path stays, and "///" trims down
  // to "".
  const std::vector<Case> cases = {
      {"http://h/a/b/", "http://h/a/b"}, {"http://h//a", "http://h//a"}, {"///", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(OpenAICompatProvider("n", "k", std::string(c.given)).base_url(), c.stored);
  }
}

TEST(OpenAICompatProviderTest, CompletesThroughTheOpenAIExchange) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::whole(
      200, "application/json",
      R"({"model":"meta/llama","choices":[{"message":{"content":"Yo"},"finish_reason":"stop"}]})"));
  // The base gets "/api//", and the request target below becomes "/api/v1/chat/completions". The
  // trimmed base path is kept and the endpoint path is appended after it.
  const OpenAICompatProvider provider("openrouter", "or-key", server.base_url() + "/api//");
  auto answer = run_async(io, complete(provider, "meta/llama"));
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(to_text((*answer)->content), R"([{"type":"text","text":"Yo"}])");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto& request = server.requests().front();
  EXPECT_EQ(request.target, "/api/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer or-key");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // A plain completion body carries only messages and model, with none of the stream fields seen
  // in the streaming test.
  EXPECT_EQ(request.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"meta/llama"})");
}

TEST(OpenAICompatProviderTest, UnauthorizedIsOpenAIError) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  // The server's error message is wrapped with the "OpenAI error: " prefix, and a 401 maps to
  // ProviderAuthFailed marked retryable.
  server.enqueue(
      ScriptedAnswer::whole(401, "application/json", R"({"error":{"message":"No auth credentials found"}})"));
  const OpenAICompatProvider provider("openrouter", "or-key", server.base_url());
  auto answer = run_async(io, complete(provider, "x"));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code, FrameworkErrorCode::ProviderAuthFailed);
  EXPECT_EQ(answer->error().message, "OpenAI error: No auth credentials found");
  EXPECT_TRUE(answer->error().retryable);
}

TEST(OpenAICompatProviderTest, StreamsThroughTheOpenAIExchange) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::events({sse(R"({"choices":[{"delta":{"content":"A"}}]})"), "data: [DONE]\n\n"}));
  // An empty API key, and a base URL with one trailing slash that is trimmed before the endpoint
  // path is added.
  const OpenAICompatProvider provider("local", "", server.base_url() + "/");
  auto outcome =
      run_async(io, test_support::consume_stream(provider, "qwen", context_from(kHello), CompletionOptions{}));
  ASSERT_TRUE(outcome.has_value());
  const std::vector<std::string> events = {R"({"type":"text_delta","delta":"A"})",
                                           R"({"type":"done","stop_reason":"end_turn"})"};
  EXPECT_EQ(outcome->events, events);
  // The response's model is the requested "qwen", since the chunk names none.
  EXPECT_EQ(outcome->response.model, "qwen");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().target, "/v1/chat/completions");
  // An empty key still sends the header; the server's reader drops the trailing space.
  EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer");
}

}  // namespace
}  // namespace agent_providers::openai_compat
