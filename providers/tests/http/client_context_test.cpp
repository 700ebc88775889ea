// The context that HTTP clients share: one trust store for every client made over it, loaded
// on its blocking pool; and the CPU pool on which the adapters parse large answers, whole or
// streamed, while the thread that awaits them goes on.

#include "agent_providers/http/client_context.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "agent_providers/build_provider.hpp"
#include "agent_providers/http/http_client.hpp"
#include "agent_providers/openai/openai_provider.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"
#include "support/stream_consumer.hpp"
#include "support/test_certificate.hpp"

namespace agent_providers::http {
namespace {

using agent_proto::CompletionResponse;
using agent_proto::Json;
using test_support::ModelServer;
using test_support::run_async;
using test_support::run_until;
using test_support::ScriptedAnswer;

constexpr std::string_view kContextHello = R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})";

// A pool of one thread that the test holds busy until `release`, so that work handed to it
// waits in its queue meanwhile.
class HeldPool {
 public:
  HeldPool() {
    pool_->post([opened = opened_] { opened.wait(); });
  }
  ~HeldPool() { release(); }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  void release() {
    if (!released_) {
      released_ = true;
      gate_.set_value();
    }
  }
  const std::shared_ptr<agent_async::BlockingPool>& pool() const { return pool_; }

 private:
  std::shared_ptr<agent_async::BlockingPool> pool_ = std::make_shared<agent_async::BlockingPool>(1);
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  bool released_ = false;
};

Request shared_request_to(std::string url) {
  Request request;
  request.url = std::move(url);
  request.headers.push_back(Header{"content-type", "application/json"});
  request.body = "{}";
  return request;
}

boost::asio::awaitable<std::expected<Response, HttpError>> shared_post(const HttpClient& client, Request request) {
  auto response = co_await client.post(std::move(request));
  co_return response;
}

boost::asio::awaitable<bool> computed(const ClientContext& context, std::size_t bytes, std::thread::id& ran_on) {
  std::function<void()> work = [&ran_on] { ran_on = std::this_thread::get_id(); };
  co_await context.compute(bytes, std::move(work));
  co_return true;
}

// Work up to the inline bound runs on the awaiting thread; longer work on the CPU pool, when
// there is one.
TEST(ClientContextTest, ComputesLongWorkOnTheCpuPoolOnly) {
  auto cpu = std::make_shared<agent_async::BlockingPool>(1);
  const ClientContext pooled(nullptr, cpu);
  const ClientContext bare;
  struct Case {
    std::string_view name;
    const ClientContext& context;
    std::size_t bytes;
    bool on_pool;
  };
  const std::vector<Case> cases = {{"ShortWithAPool", pooled, kInlineAnswerBytes, false},
                                   {"LongWithAPool", pooled, kInlineAnswerBytes + 1, true},
                                   {"LongWithoutAPool", bare, kInlineAnswerBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    std::thread::id ran_on;
    ASSERT_TRUE(run_async(io, computed(c.context, c.bytes, ran_on)).has_value());
    EXPECT_EQ(ran_on != std::this_thread::get_id(), c.on_pool);
  }
}

// Every client made over one context uses the trust store the first https exchange loaded, so a
// change of the system's trust settings afterwards reaches only clients over another context;
// with a blocking pool the store is loaded there.
TEST(ClientContextTest, ClientsOverOneContextShareOneTrustStore) {
  for (const bool with_pool : {false, true}) {
    SCOPED_TRACE(with_pool ? "LoadedOnTheBlockingPool" : "LoadedInPlace");
    const auto certificate = test_support::make_certificate("localhost");
    boost::asio::io_context io;
    ModelServer server(io.get_executor(), test_support::server_context(certificate));
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/v1";
    auto blocking = with_pool ? std::make_shared<agent_async::BlockingPool>(1) : nullptr;
    auto shared = std::make_shared<const ClientContext>(blocking, nullptr);
    {
      test_support::TrustedCertificateScope trust(certificate);
      server.enqueue(ScriptedAnswer::whole(200, "application/json", "{}"));
      const HttpClient first(ClientSettings{}, shared);
      auto answer = run_async(io, shared_post(first, shared_request_to(url)));
      ASSERT_TRUE(answer.has_value());
      ASSERT_TRUE(answer->has_value()) << answer->error().message;
    }
    server.enqueue(ScriptedAnswer::whole(200, "application/json", "{}"));
    const HttpClient second(ClientSettings{}, shared);
    auto again = run_async(io, shared_post(second, shared_request_to(url)));
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->has_value()) << again->error().message;
    EXPECT_EQ((*again)->status, 200u);

    const HttpClient elsewhere(ClientSettings{}, std::make_shared<const ClientContext>(blocking, nullptr));
    auto refused = run_async(io, shared_post(elsewhere, shared_request_to(url)));
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().message,
              "TLS handshake with localhost failed: certificate verify failed (SSL routines)");
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A text of `bytes` characters that JSON writes as it stands.
std::string long_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = 0; text.size() < bytes; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

// A whole JSON answer with `body` after which the server keeps the connection open until the
// client closes it, which the client does once it has read the body.
ScriptedAnswer whole_and_held(std::string body) {
  ScriptedAnswer answer;
  answer.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
  answer.pieces = {std::move(body)};
  answer.framing = ScriptedAnswer::Framing::raw;
  answer.ending = ScriptedAnswer::Ending::hold_open;
  return answer;
}

// A whole answer of each adapter kind, carrying a text of several MiB, is parsed on the CPU pool:
// the client has read it and closed its connection while the pool is held, and the completion
// waits for the pool; once the pool is free it is the answer the adapter reads in place.
TEST(ClientContextTest, AdaptersParseLargeAnswersOnTheCpuPool) {
  const std::string text = long_text(std::size_t{3} << 20);
  Json anthropic_body = Json::object();
  anthropic_body["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
  anthropic_body["model"] = "claude-sonnet-4-6";
  anthropic_body["stop_reason"] = "end_turn";
  anthropic_body["usage"] = Json{{"input_tokens", 3}, {"output_tokens", 4}};
  Json openai_body = Json::object();
  openai_body["model"] = "gpt-4o";
  openai_body["choices"] = Json::array({Json{{"message", Json{{"content", text}}}, {"finish_reason", "stop"}}});
  openai_body["usage"] = Json{{"prompt_tokens", 3}, {"completion_tokens", 4}};
  struct Case {
    std::string_view kind;
    std::string model;
    Json body;
    ProviderResult<CompletionResponse> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"anthropic", "claude-sonnet-4-6", anthropic_body,
                   anthropic::AnthropicProvider::parse_response(anthropic_body)});
  cases.push_back({"openai", "gpt-4o", openai_body, openai::OpenAIProvider::parse_response(openai_body)});
  cases.push_back({"openai_compat", "local-model", openai_body, openai::OpenAIProvider::parse_response(openai_body)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(c.expected.has_value());
    boost::asio::io_context io;
    ModelServer server(io.get_executor());
    server.enqueue(whole_and_held(agent_proto::json::dump(c.body)));
    HeldPool cpu;
    auto context = std::make_shared<const ClientContext>(nullptr, cpu.pool());
    auto provider = build_provider(c.kind, std::string(c.kind), "key", server.base_url(), context);
    ASSERT_TRUE(provider.has_value());

    std::optional<ProviderResult<CompletionResponse>> result;
    boost::asio::co_spawn(io, (*provider)->complete(c.model, test_support::context_from(kContextHello), {}),
                          [&result](std::exception_ptr, ProviderResult<CompletionResponse> value) {
                            result.emplace(std::move(value));
                          });
    ASSERT_TRUE(run_until(io, [&] { return server.held_connections_closed() == 1; }));
    EXPECT_FALSE(result.has_value());
    cpu.release();
    ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value()) << result->error().message;
    EXPECT_EQ(**result, *c.expected);
  }
}

// A streamed event whose data is longer than the inline bound is parsed on the CPU pool and
// arrives as the adapter reads it in place; the short events around it are read in place.
TEST(ClientContextTest, AdaptersParseLargeStreamedEventsOnTheCpuPool) {
  const std::string text = long_text(kInlineAnswerBytes * 4);
  Json delta = Json::object();
  delta["choices"] = Json::array({Json{{"delta", Json{{"content", text}}}}});
  Json finish = Json::object();
  finish["choices"] = Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}});
  boost::asio::io_context io;
  ModelServer server(io.get_executor());
  server.enqueue(ScriptedAnswer::events({test_support::sse(agent_proto::json::dump(delta)),
                                         test_support::sse(agent_proto::json::dump(finish)),
                                         test_support::sse("[DONE]")}));
  auto cpu = std::make_shared<agent_async::BlockingPool>(1);
  auto context = std::make_shared<const ClientContext>(nullptr, cpu);
  auto provider = build_provider("openai", "openai", "key", server.base_url(), context);
  ASSERT_TRUE(provider.has_value());
  auto outcome =
      run_async(io, test_support::consume_stream(**provider, "gpt-4o", test_support::context_from(kContextHello), {}));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->error.has_value()) << outcome->error->message;
  ASSERT_EQ(outcome->events.size(), 2u);
  EXPECT_EQ(outcome->events[0], agent_proto::encoding::to_text(agent_proto::StreamEvent(agent_proto::StreamEvent::TextDelta{text})));
  EXPECT_EQ(outcome->events[1], agent_proto::encoding::to_text(agent_proto::StreamEvent(agent_proto::StreamEvent::Done{agent_proto::StopReason::end_turn})));
}

}  // namespace
}  // namespace agent_providers::http
