/*
 * Checks that build_provider maps each accepted kind string to its adapter and refuses any other
 * kind with a non-retryable provider error. A built adapter keeps a given base address or fills in
 * a default. base_of reads back which adapter and address a provider holds by trying downcasts, so
 * each case compares as one string. The last test runs a built local-server adapter through one
 * completion against a scripted server on its default port.
 */
#include "agent_providers/build_provider.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "agent_providers/google/google_provider.hpp"
#include "agent_providers/openai/openai_provider.hpp"
#include "agent_providers/openai_compat/openai_compat_provider.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"

namespace agent_providers {
namespace {

using agent_proto::FrameworkErrorCode;

// The base address an adapter holds, or "-" for the Google stub.
std::string base_of(const Provider& provider) {
  // Casts are tried in turn and the first match decides the label; a provider of none of these
  // types reads as "?", which matches no expected row.
  if (auto* p = dynamic_cast<const openai::OpenAIProvider*>(&provider)) return "openai " + p->base_url();
  if (auto* p = dynamic_cast<const anthropic::AnthropicProvider*>(&provider)) return "anthropic " + p->base_url();
  if (auto* p = dynamic_cast<const openai_compat::OpenAICompatProvider*>(&provider)) return "compat " + p->base_url();
  if (dynamic_cast<const google::GoogleProvider*>(&provider) != nullptr) return "google -";
  return "?";
}

TEST(BuildProviderTest, BuildsEachKind) {
  struct Case {
    std::string_view kind;
    std::optional<std::string> base_url;
    std::string_view name;
    std::string_view adapter;
  };
  // Fixed-vendor kinds report their kind as the name, while openrouter and both spellings of
  // openai compat report the name passed in. A given address is kept as written for openai and
  // anthropic, loses trailing slashes for openrouter ("v2//" becomes "v2"), and is ignored by
  // google.
  const std::vector<Case> cases = {
      {"openai", std::nullopt, "openai", "openai https://api.openai.com"},
      {"openai", "http://127.0.0.1:9/", "openai", "openai http://127.0.0.1:9/"},
      {"anthropic", std::nullopt, "anthropic", "anthropic https://api.anthropic.com"},
      {"anthropic", "https://proxy.example/anthropic", "anthropic", "anthropic https://proxy.example/anthropic"},
      {"google", "https://ignored.example", "google", "google -"},
      {"openrouter", std::nullopt, "configured", "compat https://openrouter.ai/api"},
      {"openrouter", "https://my-router.example/v2//", "configured", "compat https://my-router.example/v2"},
      {"openai_compat", std::nullopt, "configured", "compat http://127.0.0.1:11434"},
      {"openai-compat", std::nullopt, "configured", "compat http://127.0.0.1:11434"},
      {"openai-compat", "http://10.0.0.2:8000", "configured", "compat http://10.0.0.2:8000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.base_url.value_or("(none)"));
    auto provider = build_provider(c.kind, "configured", "key", c.base_url);
    ASSERT_TRUE(provider.has_value()) << provider.error().message;
    EXPECT_EQ((*provider)->name(), c.name);
    EXPECT_EQ(base_of(**provider), c.adapter);
  }
}

TEST(BuildProviderTest, RefusesUnknownKinds) {
  // Kinds match exactly, so a change of case, a moved hyphen, a trailing space and the empty
  // string all count as unknown.
  for (std::string_view kind : {"OpenAI", "Anthropic", "open-ai", "openai ", "gemini", "openai.compat", ""}) {
    SCOPED_TRACE(kind);
    auto provider = build_provider(kind, "n", "k", std::nullopt);
    ASSERT_FALSE(provider.has_value());
    EXPECT_EQ(provider.error().code, FrameworkErrorCode::ProviderError);
    EXPECT_EQ(provider.error().message, "Unknown provider kind '" + std::string(kind) + "'");
    EXPECT_FALSE(provider.error().retryable);
    EXPECT_FALSE(provider.error().details.has_value());
  }
}

// Taking the shared_ptr by value copies it into the coroutine frame, so the provider stays alive
// until the completion finishes.
boost::asio::awaitable<ProviderResult<agent_proto::CompletionResponse>> complete(std::shared_ptr<Provider> provider) {
  auto answer = co_await provider->complete("llama3", agent_proto::Context{}, CompletionOptions{});
  co_return answer;
}

TEST(BuildProviderTest, LocalModelServerKindSendsToPort11434) {
  boost::asio::io_context io;
  std::unique_ptr<test_support::ModelServer> server;
  try {
    // The test server must bind the local-server default port itself; if the bind throws, the test
    // is skipped rather than failed.
    server = std::make_unique<test_support::ModelServer>(io.get_executor(), nullptr, 11434);
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "port 11434 of the loopback address is in use";
  }
  server->enqueue(
      test_support::ScriptedAnswer::whole(200, "application/json", R"({"choices":[{"message":{"content":"ok"}}]})"));
  // No base address and an empty key: the build still succeeds, and the default address must reach
  // the loopback port above.
  auto provider = build_provider("openai-compat", "local", "", std::nullopt);
  ASSERT_TRUE(provider.has_value());
  auto answer = test_support::run_async(io, complete(*provider));
  ASSERT_TRUE(answer && answer->has_value());
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests().front().target, "/v1/chat/completions");
  EXPECT_EQ(server->requests().front().header("Host"), "127.0.0.1:11434");
}

}  // namespace
}  // namespace agent_providers
