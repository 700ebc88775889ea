/*
 * Checks that the Google adapter refuses all work: it lists no models and supports no model, even
 * the empty name. It answers both a whole completion and a stream with a non-retryable provider
 * error.
 */
#include "agent_providers/google/google_provider.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "support/run_async.hpp"
#include "support/stream_consumer.hpp"

namespace agent_providers::google {
namespace {

using agent_proto::FrameworkErrorCode;
using test_support::run_async;

// The provider is taken by reference, so it must outlive the run; here it is a local of the test,
// which waits in run_async until the coroutine ends.
boost::asio::awaitable<ProviderResult<agent_proto::CompletionResponse>> complete(const GoogleProvider& provider) {
  auto answer = co_await provider.complete("gemini-1.5-pro", agent_proto::Context{}, CompletionOptions{});
  co_return answer;
}

TEST(GoogleProviderTest, RefusesEveryCall) {
  boost::asio::io_context io;
  const GoogleProvider provider("g-key");
  EXPECT_EQ(provider.name(), "google");
  EXPECT_TRUE(provider.list_models().empty());
  EXPECT_FALSE(provider.supports_model("gemini-1.5-pro"));
  EXPECT_FALSE(provider.supports_model(""));

  auto answer = run_async(io, complete(provider));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code, FrameworkErrorCode::ProviderError);
  EXPECT_EQ(answer->error().message, "Google provider not in scope, use Anthropic, OpenAI, or OpenRouter");
  EXPECT_FALSE(answer->error().retryable);
  EXPECT_FALSE(answer->error().details.has_value());

  // The streamed refusal carries a shorter message than the whole completion, so each path is
  // checked on its own.
  auto streamed = run_async(
      io, test_support::consume_stream(provider, "gemini-1.5-pro", agent_proto::Context{}, CompletionOptions{}));
  ASSERT_TRUE(streamed && streamed->error.has_value());
  EXPECT_EQ(streamed->error->code, FrameworkErrorCode::ProviderError);
  EXPECT_EQ(streamed->error->message, "Google provider not in scope");
  EXPECT_FALSE(streamed->error->retryable);
}

}  // namespace
}  // namespace agent_providers::google
