#include "agent_providers/openai/openai_provider.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"

namespace agent_providers::openai {
namespace {

using agent_proto::CompletionResponse;
using agent_proto::FrameworkErrorCode;
using agent_proto::encoding::to_text;
using test_support::context_from;
using test_support::json_from;
using test_support::ModelServer;
using test_support::run_async;
using test_support::ScriptedAnswer;

constexpr std::string_view kHello = R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})";
constexpr std::string_view kAnswer =
    R"({"model":"gpt-4o-2024-08-06","choices":[{"message":{"content":"Hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":5,"completion_tokens":1}})";

boost::asio::awaitable<ProviderResult<CompletionResponse>> complete(const OpenAIProvider& provider,
                                                                    CompletionOptions options = {}) {
  auto answer = co_await provider.complete("gpt-4o", context_from(kHello), std::move(options));
  co_return answer;
}

TEST(OpenAIProviderTest, BuildsGoldenBodies) {
  CompletionOptions everything;
  everything.max_tokens = 256;
  everything.temperature = 0.0;
  everything.tools = {ToolSpec{"f", "does f", json_from(R"({"type":"object"})")}};
  everything.stop_sequences = {"never sent"};
  everything.thinking_enabled = true;
  everything.api_key = "inline";
  CompletionOptions not_finite;
  not_finite.temperature = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view name;
    CompletionOptions options;
    bool streamed;
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {"NothingSet", CompletionOptions{}, false, R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o"})"},
      {"Everything", everything, false,
       R"({"max_completion_tokens":256,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","temperature":0.0,)"
       R"("tools":[{"function":{"description":"does f","name":"f","parameters":{"type":"object"}},"type":"function"}]})"},
      {"TemperatureNotFinite", not_finite, false,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","temperature":null})"},
      {"StreamedNothingSet", CompletionOptions{}, true,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true}})"},
      {"StreamedEverything", everything, true,
       R"({"max_completion_tokens":256,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,)"
       R"("stream_options":{"include_usage":true},"temperature":0.0,)"
       R"("tools":[{"function":{"description":"does f","name":"f","parameters":{"type":"object"}},"type":"function"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = OpenAIProvider::build_body("gpt-4o", context_from(kHello), c.options, c.streamed);
    EXPECT_EQ(agent_proto::json::dump(body), c.body);
  }
}

TEST(OpenAIProviderTest, FormsRequestAddresses) {
  struct Case {
    std::string_view base;
    std::string_view url;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com", "https://api.openai.com/v1/chat/completions"},
      {"https://api.openai.com/", "https://api.openai.com/v1/chat/completions"},
      {"https://api.openai.com///", "https://api.openai.com/v1/chat/completions"},
      {"https://openrouter.ai/api", "https://openrouter.ai/api/v1/chat/completions"},
      {"", "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(OpenAIProvider::completions_url(c.base), c.url);
  }
}

TEST(OpenAIProviderTest, SendsCompletionRequest) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::whole(200, "application/json", std::string(kAnswer)));
  const auto provider = OpenAIProvider("sk-test").with_base_url(server.base_url() + "/prefix//");
  auto answer = run_async(io, complete(provider));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().message;
  EXPECT_EQ(to_text(**answer),
            R"({"content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn","model":"gpt-4o-2024-08-06",)"
            R"("usage":{"tokens_in":5,"tokens_out":1,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0}})");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto& request = server.requests().front();
  EXPECT_EQ(request.target, "/prefix/v1/chat/completions");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"Authorization", "Bearer sk-test"},
      {"content-type", "application/json"},
      {"Content-Length", std::to_string(request.body.size())}};
  EXPECT_EQ(request.headers, headers);
  EXPECT_EQ(request.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o"})");
}

TEST(OpenAIProviderTest, MapsFailures) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  const std::string url = server.base_url() + "/v1/chat/completions";
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    FrameworkErrorCode code;
    std::string message;
    std::string details;  // JSON text; empty: no details
    bool retryable;
  };
  ScriptedAnswer cut = ScriptedAnswer::whole(200, "application/json", R"({"choices":)");
  cut.ending = ScriptedAnswer::Ending::close_early;
  const std::vector<Case> cases = {
      {"Unauthorized",
       ScriptedAnswer::whole(401, "application/json",
                             R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})"),
       FrameworkErrorCode::ProviderAuthFailed, "OpenAI error: Incorrect API key",
       R"({"body":{"error":{"message":"Incorrect API key","type":"invalid_request_error"}},"http_status":401,"url":")" +
           url + "\"}",
       true},
      {"RateLimited", ScriptedAnswer::whole(429, "application/json", R"({"error":{"message":"Rate limit reached"}})"),
       FrameworkErrorCode::ProviderRateLimited, "OpenAI error: Rate limit reached",
       R"({"body":{"error":{"message":"Rate limit reached"}},"http_status":429,"url":")" + url + "\"}", true},
      {"ServerErrorEmptyBody", ScriptedAnswer::whole(500, "text/plain", ""), FrameworkErrorCode::ProviderError,
       "OpenAI error: HTTP 500 from " + url, R"({"body_text":"","http_status":500,"url":")" + url + "\"}", true},
      {"BadRequestPlainText", ScriptedAnswer::whole(400, "text/plain", "bad things"), FrameworkErrorCode::ProviderError,
       "OpenAI error: bad things", R"({"body_text":"bad things","http_status":400,"url":")" + url + "\"}", true},
      {"JsonWithoutErrorMessage", ScriptedAnswer::whole(503, "application/json", R"({"error":"down"})"),
       FrameworkErrorCode::ProviderError, R"(OpenAI error: {"error":"down"})",
       R"({"body":{"error":"down"},"http_status":503,"url":")" + url + "\"}", true},
      {"Latin1BodyText", ScriptedAnswer::whole(400, "text/plain; charset=ISO-8859-1", "caf\xE9"),
       FrameworkErrorCode::ProviderError, "OpenAI error: caf\xC3\xA9",
       "{\"body_text\":\"caf\xC3\xA9\",\"http_status\":400,\"url\":\"" + url + "\"}", true},
      {"SuccessWithEmptyBody", ScriptedAnswer::whole(200, "application/json", ""), FrameworkErrorCode::ProviderError,
       "No choices in response", "", false},
      {"SuccessWithHtml", ScriptedAnswer::whole(200, "text/html", "<html></html>"), FrameworkErrorCode::ProviderError,
       "No choices in response", "", false},
      {"BrokenTransfer", cut, FrameworkErrorCode::ProviderError,
       "OpenAI HTTP read error: failed to read the response body: partial message", R"({"http_status":200})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.answer);
    const auto provider = OpenAIProvider("sk-secret").with_base_url(server.base_url());
    auto answer = run_async(io, complete(provider));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    const auto& error = answer->error();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_EQ(error.details ? agent_proto::json::dump(*error.details) : std::string(), c.details);
  }
}

TEST(OpenAIProviderTest, TransportFailures) {
  boost::asio::io_context io;
  const auto port = std::to_string(test_support::unused_loopback_port(io.get_executor()));
  struct Case {
    std::string_view name;
    std::string base_url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ConnectionRefused", "http://127.0.0.1:" + port,
       "HTTP error: failed to connect to 127.0.0.1:" + port + ": Connection refused"},
      {"UserInfoNotShown", "http://me:pw@127.0.0.1:" + port,
       "HTTP error: failed to connect to 127.0.0.1:" + port + ": Connection refused"},
      {"KeyOverPlainHttpElsewhere", "http://10.0.0.8:11434",
       "HTTP error: refusing to send credentials over plain http to '10.0.0.8', which is not a loopback address; "
       "use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto provider = OpenAIProvider("sk-secret").with_base_url(c.base_url);
    auto answer = run_async(io, complete(provider));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().code, FrameworkErrorCode::ProviderError);
    EXPECT_EQ(answer->error().message, c.message);
    EXPECT_TRUE(answer->error().retryable);
    EXPECT_FALSE(answer->error().details.has_value());
  }
}

TEST(OpenAIProviderTest, StatusErrorDetailsHideUserInfo) {
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::whole(500, "text/plain", ""));
  const auto provider = OpenAIProvider("").with_base_url("http://me:pw@127.0.0.1:" + std::to_string(server.port()));
  auto answer = run_async(io, complete(provider));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  const std::string shown = server.base_url() + "/v1/chat/completions";
  EXPECT_EQ(answer->error().message, "OpenAI error: HTTP 500 from " + shown);
  EXPECT_EQ(agent_proto::json::dump(*answer->error().details),
            R"({"body_text":"","http_status":500,"url":")" + shown + "\"}");
}

TEST(OpenAIProviderTest, Identity) {
  const OpenAIProvider provider("k");
  EXPECT_EQ(provider.name(), "openai");
  EXPECT_EQ(provider.base_url(), "https://api.openai.com");
  const std::vector<std::string> models = {"gpt-4o", "gpt-4o-mini", "o1", "o3-mini"};
  EXPECT_EQ(provider.list_models(), models);
  EXPECT_EQ(OpenAIProvider("k").with_base_url("http://x//").base_url(), "http://x//");
  struct Case {
    std::string_view model;
    bool supported;
  };
  const std::vector<Case> cases = {{"gpt-4o", true},
                                   {"gpt-", true},
                                   {"o1", true},
                                   {"o1-preview", true},
                                   {"o3", true},
                                   {"o3-mini", true},
                                   {"chatgpt-4o-latest", true},
                                   {"", false},
                                   {"gpt", false},
                                   {"gpt4", false},
                                   {"o4-mini", false},
                                   {"GPT-4o", false},
                                   {"O1", false},
                                   {"chatgpt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(provider.supports_model(c.model), c.supported);
  }
}

}  // namespace
}  // namespace agent_providers::openai
