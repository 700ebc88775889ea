#include "agent_providers/anthropic/anthropic_provider.hpp"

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

namespace agent_providers::anthropic {
namespace {

using agent_proto::CompletionResponse;
using agent_proto::FrameworkErrorCode;
using agent_proto::encoding::to_text;
using test_support::context_from;
using test_support::ModelServer;
using test_support::run_async;
using test_support::ScriptedAnswer;

constexpr std::string_view kHello = R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})";

boost::asio::awaitable<ProviderResult<CompletionResponse>> complete(const AnthropicProvider& provider,
                                                                    CompletionOptions options = {}) {
  auto answer = co_await provider.complete("claude-sonnet-4-20250514", context_from(kHello), std::move(options));
  co_return answer;
}

TEST(AnthropicProviderTest, SendsMessagesRequest) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::whole(
      200, "application/json",
      R"({"content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn","model":"claude-sonnet-4-20250514",)"
      R"("usage":{"input_tokens":10,"output_tokens":2}})"));
  const auto provider = AnthropicProvider("sk-ant-test").with_base_url(server.base_url());
  CompletionOptions options;
  options.thinking_enabled = true;
  auto answer = run_async(io, complete(provider, options));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().message;
  EXPECT_EQ(
      to_text(**answer),
      R"({"content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn","model":"claude-sonnet-4-20250514",)"
      R"("usage":{"tokens_in":10,"tokens_out":2,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/messages");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"x-api-key", "sk-ant-test"},
      {"anthropic-version", "2023-06-01"},
      {"content-type", "application/json"},
      {"Content-Length", std::to_string(request.body.size())}};
  EXPECT_EQ(request.headers, headers);
  // A whole completion never asks for thinking.
  EXPECT_EQ(request.body, R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
                          R"("model":"claude-sonnet-4-20250514"})");
}

TEST(AnthropicProviderTest, TrailingSlashGivesDoubleSlash) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::whole(200, "application/json", R"({"content":[]})"));
  const auto provider = AnthropicProvider("k").with_base_url(server.base_url() + "/");
  auto answer = run_async(io, complete(provider));
  ASSERT_TRUE(answer && answer->has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().target, "//v1/messages");
}

TEST(AnthropicProviderTest, DefaultMaxTokensSettingIsSent) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::whole(200, "application/json", R"({"content":[]})"));
  const auto provider = AnthropicProvider("k").with_base_url(server.base_url()).with_default_max_tokens(0);
  auto answer = run_async(io, complete(provider));
  ASSERT_TRUE(answer && answer->has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests().front().body.starts_with(R"({"max_tokens":1,)"));
}

TEST(AnthropicProviderTest, MapsFailures) {
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    FrameworkErrorCode code;
    std::string_view message;
    bool retryable;
  };
  ScriptedAnswer cut = ScriptedAnswer::whole(200, "application/json", R"({"content":)");
  cut.ending = ScriptedAnswer::Ending::close_early;
  const std::vector<Case> cases = {
      {"Unauthorized",
       ScriptedAnswer::whole(
           401, "application/json",
           R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       FrameworkErrorCode::ProviderAuthFailed, "Anthropic API error: invalid x-api-key", true},
      {"RateLimitedWithoutErrorObject", ScriptedAnswer::whole(429, "application/json", R"({"detail":"slow down"})"),
       FrameworkErrorCode::ProviderRateLimited, "Anthropic API error: Unknown error", true},
      {"RateLimitedWithNumericMessage", ScriptedAnswer::whole(429, "application/json", R"({"error":{"message":42}})"),
       FrameworkErrorCode::ProviderRateLimited, "Anthropic API error: Unknown error", true},
      {"Overloaded",
       ScriptedAnswer::whole(529, "application/json",
                             R"({"error":{"type":"overloaded_error","message":"Overloaded"}})"),
       FrameworkErrorCode::ProviderError, "Anthropic API error: Overloaded", true},
      {"BadRequest", ScriptedAnswer::whole(400, "application/json", R"({"error":{"message":"max_tokens: too big"}})"),
       FrameworkErrorCode::ProviderError, "Anthropic API error: max_tokens: too big", true},
      {"HtmlErrorPage", ScriptedAnswer::whole(502, "text/html", "<html>Bad Gateway</html>"),
       FrameworkErrorCode::ProviderError, "Failed to parse response: expected value at line 1 column 1", false},
      {"EmptyBody", ScriptedAnswer::whole(200, "application/json", ""), FrameworkErrorCode::ProviderError,
       "Failed to parse response: EOF while parsing a value at line 1 column 0", false},
      {"BrokenTransfer", cut, FrameworkErrorCode::ProviderError,
       "Failed to parse response: failed to read the response body: partial message", false},
      {"SuccessWithoutContent", ScriptedAnswer::whole(200, "application/json", R"({"id":"msg_1"})"),
       FrameworkErrorCode::ProviderError, "Missing 'content' in Anthropic response", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ModelServer server(io.get_executor());
    server.enqueue(c.answer);
    const auto provider = AnthropicProvider("sk-secret-key").with_base_url(server.base_url());
    auto answer = run_async(io, complete(provider));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    const auto& error = answer->error();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_FALSE(error.details.has_value());
    EXPECT_FALSE(error.partial_output.has_value());
  }
}

TEST(AnthropicProviderTest, TransportFailuresAreRetryable) {
  boost::asio::io_context io;
  const auto port = std::to_string(test_support::unused_loopback_port(io.get_executor()));
  struct Case {
    std::string_view name;
    std::string base_url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ConnectionRefused", "http://127.0.0.1:" + port,
       "HTTP request failed: failed to connect to 127.0.0.1:" + port + ": Connection refused"},
      {"AddressDoesNotParse", "not an address", "HTTP request failed: invalid URL 'not an address/v1/messages'"},
      {"KeyOverPlainHttpElsewhere", "http://api.example.com",
       "HTTP request failed: refusing to send credentials over plain http to 'api.example.com', which is not a "
       "loopback address; use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto provider = AnthropicProvider("sk-secret-key").with_base_url(c.base_url);
    auto answer = run_async(io, complete(provider));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().code, FrameworkErrorCode::ProviderError);
    EXPECT_EQ(answer->error().message, c.message);
    EXPECT_TRUE(answer->error().retryable);
    EXPECT_EQ(answer->error().message.find("sk-secret-key"), std::string::npos);
  }
}

TEST(AnthropicProviderTest, KeyThatIsNotAHeaderValueIsRefusedUnshown) {
  boost::asio::io_context io;
  const auto provider = AnthropicProvider("sk-ant\r\nX-Evil: 1").with_base_url("https://api.example.com");
  auto answer = run_async(io, complete(provider));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().message,
            "HTTP request failed: header 'x-api-key' has a value that is not a valid header value");
}

TEST(AnthropicProviderTest, SettingsAndIdentity) {
  const AnthropicProvider defaults("k");
  EXPECT_EQ(defaults.name(), "anthropic");
  EXPECT_EQ(defaults.base_url(), "https://api.anthropic.com");
  EXPECT_EQ(defaults.default_max_tokens(), 4096u);
  EXPECT_EQ(defaults.stream_channel_capacity(), 64u);
  EXPECT_EQ(defaults.default_thinking_budget_tokens(), 1024u);
  const std::vector<std::string> models = {"claude-opus-4-6", "claude-sonnet-4-6", "claude-haiku-4-5"};
  EXPECT_EQ(defaults.list_models(), models);

  const auto zeros = AnthropicProvider("k")
                         .with_default_max_tokens(0)
                         .with_stream_channel_capacity(0)
                         .with_default_thinking_budget_tokens(0)
                         .with_base_url("http://x/");
  EXPECT_EQ(zeros.default_max_tokens(), 1u);
  EXPECT_EQ(zeros.stream_channel_capacity(), 1u);
  EXPECT_EQ(zeros.default_thinking_budget_tokens(), 1u);
  EXPECT_EQ(zeros.base_url(), "http://x/");
  const auto set = AnthropicProvider("k")
                       .with_default_max_tokens(9)
                       .with_stream_channel_capacity(3)
                       .with_default_thinking_budget_tokens(2048);
  EXPECT_EQ(set.default_max_tokens(), 9u);
  EXPECT_EQ(set.stream_channel_capacity(), 3u);
  EXPECT_EQ(set.default_thinking_budget_tokens(), 2048u);

  struct Case {
    std::string_view model;
    bool supported;
  };
  const std::vector<Case> cases = {{"claude-sonnet-4-20250514", true},
                                   {"claude-", true},
                                   {"claude", false},
                                   {"Claude-opus", false},
                                   {"CLAUDE-x", false},
                                   {"", false},
                                   {"gpt-4o", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(defaults.supports_model(c.model), c.supported);
  }
}

}  // namespace
}  // namespace agent_providers::anthropic
