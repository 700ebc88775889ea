/*
 * Tests ContextProviderChain::gather over a ChainWorld. Fake extensions declare context providers
 * with a priority and an optional request filter. The chain asks each provider that passes its
 * filter through the router with context_provider.invoke, and folds the answers into a
 * GatheredContext. The helpers build declarations, a reply that echoes a provider's name, a runner
 * that drives the io_context until the gather finishes, and a projection of the recorded calls to
 * provider names.
 */
#include "agent_runtime/interceptors/context_provider_chain.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "interceptors/chain_fixture.hpp"

namespace agent_runtime::interceptors {
namespace {

using agent_proto::Capabilities;
using agent_proto::ContextProviderDeclaration;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_chain::answer_with;
using test_chain::Call;
using test_chain::ChainWorld;

// Builds a declaration with no filter by default; the tests show such a provider is asked for any
// request.
ContextProviderDeclaration provider(std::string name, std::int32_t priority,
                                    std::optional<Json> filter = std::nullopt) {
  return ContextProviderDeclaration{std::move(name), priority, std::move(filter)};
}

// Only context_providers is set; every other capability list keeps its default.
Capabilities declaring(std::vector<ContextProviderDeclaration> providers) {
  Capabilities capabilities;
  capabilities.context_providers = std::move(providers);
  return capabilities;
}

// An extension whose providers answer by name: {"system": the name in capitals}.
test_chain::Reply system_by_name() {
  return [](const Json& params) -> std::expected<Json, FrameworkError> {
    std::string name = params.at("name").get<std::string>();
    // Each byte is shifted from lowercase to capitals by arithmetic, which holds only for the
    // letters a to z. The provider names here use just those, so "c" answers {"system": "C"}.
    for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
    return Json{{"system", name}};
  };
}

// Every test checks the outer optional before it reads the inner expected, which holds the
// gather's result or its error.
std::optional<std::expected<GatheredContext, FrameworkError>> run_gather(ChainWorld& world, Json request) {
  // The chain is built per run from the world's registry and router, after all extensions have
  // been added.
  const ContextProviderChain chain(world.registry(), world.router());
  return test_support::run_until_done(world.io(), chain.gather(std::move(request)));
}

// Reads params.name of each recorded call, which is the provider that was asked, in call order.
std::vector<std::string> called(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (const Call& call : calls) names.push_back(call.params.at("name").get<std::string>());
  return names;
}

TEST(ContextProviderChainTest, NoProviderGathersNothing) {
  ChainWorld world;
  // With no providers registered, the gather still succeeds, giving empty messages, empty skills
  // and an empty system text.
  const auto got = run_gather(world, Json{{"model", "m"}});
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(agent_proto::json::exact_equal((*got)->to_json(),
                                             Json{{"messages", Json::array()}, {"skills", Json::array()}, {"system", ""}}));
  EXPECT_TRUE(world.calls().empty());
}

// Providers are asked lowest priority first (equal ones in declaration order), skipped when
// their filter does not pass the request, and their answers folded in that order.
TEST(ContextProviderChainTest, GathersInPriorityOrderThroughTheFilters) {
  ChainWorld world;
  // Priorities trace as follows: a(-1), then b(0), whose model=small filter passes. x(1) has a
  // model=big filter and is skipped. Then c(5) and d(5) in declaration order, so the calls run a,
  // b, c, d across both extensions.
  world.add_extension("a", declaring({provider("c", 5), provider("a", -1), provider("d", 5)}), system_by_name());
  world.add_extension("b",
                      declaring({provider("b", 0, Json{{"model", "small"}}), provider("x", 1, Json{{"model", "big"}})}),
                      system_by_name());
  const Json request{{"model", "small"}, {"context", {{"messages", Json::array()}}}};
  const auto got = run_gather(world, request);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().text();
  // Each answer is the capitalized provider name, so system_parts follows the call order.
  EXPECT_EQ((*got)->system_parts, (std::vector<std::string>{"A", "B", "C", "D"}));
  const std::vector<Call> calls = world.calls();
  EXPECT_EQ(called(calls), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "context_provider.invoke");
  // The params carry the provider's name and the whole request as it was given.
  EXPECT_TRUE(agent_proto::json::exact_equal(calls[0].params, Json{{"name", "a"}, {"request", request}}));
}

// The second of three providers fails: the gather fails naming it, with the failure's message
// only; the third is never asked.
TEST(ContextProviderChainTest, AFailingProviderFailsTheGather) {
  // Details and retryable are set so the test shows that the gather's error drops them. The
  // expected error is a fresh InternalError carrying only a code and a message.
  FrameworkError down(FrameworkErrorCode::ProviderError, "index unavailable");
  down.details = Json{{"index", "docs"}};
  down.retryable = true;
  struct Case {
    std::string_view name;
    bool connected;
    std::string message;
  };
  // When extension b is not connected, the router's own not-connected error is what gets wrapped
  // into the message.
  const std::vector<Case> cases = {
      {"ProviderAnswersWithAnError", true, "Context provider 'second' failed: index unavailable"},
      {"ProviderNotConnected", false, "Context provider 'second' failed: Extension 'h-b' is not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainWorld world;
    // The answer from "first" is discarded once "second" fails, since the gather returns only the
    // error.
    world.add_extension("a", declaring({provider("first", 1), provider("third", 3)}),
                        answer_with(Json{{"system", "kept?"}}));
    world.add_extension(
        "b", declaring({provider("second", 2)}),
        [down](const Json&) -> std::expected<Json, FrameworkError> { return std::unexpected(down); }, c.connected);
    const auto got = run_gather(world, Json::object());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), FrameworkError(FrameworkErrorCode::InternalError, c.message)) << got->error().text();
    // When connected, "second" is recorded before it fails. When not connected, the router refuses
    // before the fake sees the request, so only "first" is recorded. "third" appears in neither
    // case.
    const std::vector<std::string> expected_calls =
        c.connected ? std::vector<std::string>{"first", "second"} : std::vector<std::string>{"first"};
    EXPECT_EQ(called(world.calls()), expected_calls);
  }
}

}  // namespace
}  // namespace agent_runtime::interceptors
