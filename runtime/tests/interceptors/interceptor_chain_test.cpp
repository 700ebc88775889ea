/*
 * Tests InterceptorChain over a ChainWorld. Fake extensions declare interceptors for a hook with a
 * priority, a mode and an optional filter, and the chain calls each matching one through the
 * router with interceptor.invoke. invoke_hook passes a payload through them in priority order, and
 * modify-mode answers may replace it. walk_hook does the same but stops at the first answer a
 * given test accepts. matching lists the raw declarations for a hook.
 */
#include "agent_runtime/interceptors/interceptor_chain.hpp"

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
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::InterceptorDeclaration;
using agent_proto::InterceptorHook;
using agent_proto::InterceptorMode;
using agent_proto::Json;
using test_chain::answer_with;
using test_chain::Call;
using test_chain::ChainWorld;
using test_chain::Reply;

// The hook every helper defaults to; declarations for any other hook must be ignored by the chain.
constexpr InterceptorHook kHook = InterceptorHook::before_tool_execution;

// Defaults to an observe interceptor with no filter on kHook, so each test names only what it
// varies.
InterceptorDeclaration interceptor(std::int32_t priority, InterceptorMode mode = InterceptorMode::observe,
                                   std::optional<Json> filter = std::nullopt, InterceptorHook hook = kHook) {
  // Fields are given in the order hook, priority, mode, filter.
  return InterceptorDeclaration{hook, priority, mode, std::move(filter)};
}

// Only interceptors is set; every other capability list keeps its default.
Capabilities declaring_interceptors(std::vector<InterceptorDeclaration> interceptors) {
  Capabilities capabilities;
  capabilities.interceptors = std::move(interceptors);
  return capabilities;
}

// An answer that replaces the payload with `payload`.
Json modified(Json payload) { return Json{{"modified", true}, {"payload", std::move(payload)}}; }

// A fresh chain is built over the world on each run, so it sees every extension registered before
// the call.
std::optional<std::expected<Json, FrameworkError>> run_hook(ChainWorld& world, Json payload,
                                                           InterceptorHook hook = kHook) {
  const InterceptorChain chain(world.registry(), world.router());
  return test_support::run_until_done(world.io(), chain.invoke_hook(hook, std::move(payload)));
}

// Both levels must hold before the payload is compared. An ASSERT failure here returns only from
// this helper, not from the calling test.
void expect_payload(const std::optional<std::expected<Json, FrameworkError>>& got, const Json& expected) {
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().text();
  EXPECT_TRUE(agent_proto::json::exact_equal(**got, expected)) << got->value().dump();
}

// Who was called, in order, with which priority and mode.
std::vector<std::string> call_order(const std::vector<Call>& calls) {
  // Formats each call as extension:mode:priority, for example a:observe:-5, taken from the params
  // the chain sent.
  std::vector<std::string> order;
  for (const Call& call : calls) {
    order.push_back(call.extension + ":" + call.params.at("mode").get<std::string>() + ":" +
                    std::to_string(call.params.at("priority").get<std::int64_t>()));
  }
  return order;
}

TEST(InterceptorChainTest, NoInterceptorForTheHookLeavesThePayloadAndSendsNothing) {
  ChainWorld world;
  // The only interceptor is declared for after_tool_execution, so the before hook passes the
  // payload through untouched and sends no request.
  world.add_extension("other-hook",
                      declaring_interceptors({interceptor(1, InterceptorMode::modify, std::nullopt, InterceptorHook::after_tool_execution)}),
                      answer_with(modified(Json("changed"))));
  expect_payload(run_hook(world, Json{{"tool_name", "search"}}), Json{{"tool_name", "search"}});
  EXPECT_TRUE(world.calls().empty());
}

// Lowest priority first; equal priorities keep their declaration order (the two 10s of one
// extension, told apart by their modes). Each request carries the hook, mode, priority and the
// current payload.
TEST(InterceptorChainTest, CallsInPriorityOrder) {
  ChainWorld world;
  // Priorities are -5 (a), 0 (b), 10 (a, modify) and 10 (a, observe). The two 10s keep their
  // declaration order, modify first, so the calls interleave the two extensions.
  world.add_extension("a",
                      declaring_interceptors({interceptor(10, InterceptorMode::modify), interceptor(-5),
                                 interceptor(10, InterceptorMode::observe)}),
                      answer_with(Json::object()));
  world.add_extension("b", declaring_interceptors({interceptor(0)}), answer_with(Json::object()));
  const Json payload{{"tool_name", "search"}, {"arguments", {{"q", "x"}}}};
  // Empty-object answers do not modify, so the payload comes back as sent.
  expect_payload(run_hook(world, payload), payload);
  const std::vector<Call> calls = world.calls();
  EXPECT_EQ(call_order(calls), (std::vector<std::string>{"a:observe:-5", "b:observe:0", "a:modify:10", "a:observe:10"}));
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[2].method, "interceptor.invoke");
  // The third call is the modify interceptor at priority 10, and it still sees the unchanged
  // payload.
  EXPECT_TRUE(agent_proto::json::exact_equal(
      calls[2].params,
      Json{{"hook", "before_tool_execution"}, {"mode", "modify"}, {"payload", payload}, {"priority", 10}}));
}

// Only a "modify" interceptor whose answer has "modified" the boolean true and a "payload"
// replaces the payload.
TEST(InterceptorChainTest, OnlyAModifyingAnswerReplacesThePayload) {
  struct Case {
    std::string_view name;
    InterceptorMode mode;
    Json answer;
    Json expected;
  };
  const Json original{{"tool_name", "search"}};
  // Only the first two cases replace the payload, because modified is the boolean true, a payload
  // member is present and the mode is modify. A null payload still counts as a replacement. In
  // invoke_hook, a suspend-shaped answer is just another answer that does not modify.
  const std::vector<Case> cases = {
      {"ReplacedByNull", InterceptorMode::modify, modified(nullptr), Json(nullptr)},
      {"ReplacedByAnObject", InterceptorMode::modify, modified(Json{{"tool_name", "fetch"}}), Json{{"tool_name", "fetch"}}},
      {"ModifiedAsText", InterceptorMode::modify, Json{{"modified", "true"}, {"payload", 1}}, original},
      {"ModifiedAsNumber", InterceptorMode::modify, Json{{"modified", 1}, {"payload", 1}}, original},
      {"ModifiedFalse", InterceptorMode::modify, Json{{"modified", false}, {"payload", 1}}, original},
      {"NoPayloadMember", InterceptorMode::modify, Json{{"modified", true}}, original},
      {"AnswerNotAnObject", InterceptorMode::modify, Json("replacement"), original},
      {"ObservingInterceptor", InterceptorMode::observe, modified(Json(1)), original},
      {"SuspendAnswerDoesNotSuspend", InterceptorMode::modify,
       Json{{"outcome", "suspend_for_approval"}, {"approval_id", "a"}, {"target_kind", "tool"},
            {"target_name", "search"}, {"args_hash", "h"}},
       original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainWorld world;
    // Each world has one interceptor at priority 1, so the case's answer alone decides the result.
    world.add_extension("a", declaring_interceptors({interceptor(1, c.mode)}), answer_with(c.answer));
    expect_payload(run_hook(world, original), c.expected);
  }
}

// Each filter is tested against the payload as the interceptors before it left it.
TEST(InterceptorChainTest, FiltersSeeTheChangedPayload) {
  ChainWorld world;
  // renamer (1) turns search into fetch. wants-fetch (2) then passes its filter and is called.
  // wants-search (3) fails its filter against the changed payload and is skipped.
  world.add_extension("renamer", declaring_interceptors({interceptor(1, InterceptorMode::modify)}),
                      answer_with(modified(Json{{"tool_name", "fetch"}})));
  world.add_extension("wants-fetch", declaring_interceptors({interceptor(2, InterceptorMode::observe, Json{{"tool_name", "fetch"}})}),
                      answer_with(Json::object()));
  world.add_extension("wants-search",
                      declaring_interceptors({interceptor(3, InterceptorMode::observe, Json{{"tool_name", "search"}})}),
                      answer_with(Json::object()));
  expect_payload(run_hook(world, Json{{"tool_name", "search"}}), Json{{"tool_name", "fetch"}});
  const std::vector<Call> calls = world.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].extension, "renamer");
  EXPECT_EQ(calls[1].extension, "wants-fetch");
  // wants-fetch receives the renamed payload, not the original.
  EXPECT_TRUE(agent_proto::json::exact_equal(calls[1].params.at("payload"), Json{{"tool_name", "fetch"}}));
}

// A failing interceptor ends the hook call with its error, unchanged; the ones after it are
// never called, and the change made before it is lost.
TEST(InterceptorChainTest, AFailureEndsTheChain) {
  // Details and retryable are set so the whole-error comparison below expects them to come back
  // too.
  FrameworkError refused(FrameworkErrorCode::PolicyViolation, "payload refused");
  refused.details = Json{{"rule", "no-search"}};
  refused.retryable = true;
  struct Case {
    std::string_view name;
    bool connected;
    FrameworkError expected;
  };
  // When the extension is not connected, the router's error is returned directly, with no
  // provider-style prefix.
  const std::vector<Case> cases = {
      {"ExtensionAnswersWithAnError", true, refused},
      {"ExtensionNotConnected", false,
       FrameworkError(FrameworkErrorCode::InternalError, "Extension 'h-second' is not connected")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainWorld world;
    // "first" modifies the payload to 2, but the later failure returns only the error, so that
    // change is lost.
    world.add_extension("first", declaring_interceptors({interceptor(1, InterceptorMode::modify)}), answer_with(modified(Json(2))));
    world.add_extension(
        "second", declaring_interceptors({interceptor(2)}),
        [refused](const Json&) -> std::expected<Json, FrameworkError> { return std::unexpected(refused); },
        c.connected);
    world.add_extension("third", declaring_interceptors({interceptor(3)}), answer_with(Json::object()));
    const auto got = run_hook(world, Json(1));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), c.expected) << got->error().text();
    std::vector<std::string> called;
    for (const Call& call : world.calls()) called.push_back(call.extension);
    // "second" is recorded only when connected; "third" is never called.
    const std::vector<std::string> expected_calls =
        c.connected ? std::vector<std::string>{"first", "second"} : std::vector<std::string>{"first"};
    EXPECT_EQ(called, expected_calls);
  }
}

// A walk with a stop test ends at the first answer the test stops at, with the payload as the
// interceptors before it left it: the stopping answer's own replacement is not applied, whatever
// the interceptor's mode, and the later interceptors are not asked. Without a stop test the same
// answers only modify.
TEST(InterceptorChainTest, AWalkEndsAtTheFirstAnswerItsTestStops) {
  ChainWorld world;
  // The suspending answer also carries modified true and a payload. This shows that a stop ignores
  // the stopping answer's replacement.
  const Json suspending{{"outcome", "suspend_for_approval"}, {"approval_id", "ap-1"}, {"target_kind", "tool"},
                        {"target_name", "search"}, {"args_hash", "h"}, {"modified", true},
                        {"payload", "from-suspender"}};
  world.add_extension("renamer", declaring_interceptors({interceptor(1, InterceptorMode::modify)}),
                      answer_with(modified(Json{{"tool_name", "fetch"}})));
  world.add_extension("suspender", declaring_interceptors({interceptor(2, InterceptorMode::modify)}),
                      answer_with(suspending));
  world.add_extension("later", declaring_interceptors({interceptor(3)}), answer_with(Json::object()));
  // walk_hook uses parse_suspend_outcome as its stop test. The suspender's answer parses as a
  // suspend, so the walk stops there with renamer's change kept.
  const InterceptorChain chain(world.registry(), world.router());
  const auto walked = test_support::run_until_done(
      world.io(), chain.walk_hook(kHook, Json{{"tool_name", "search"}}, &parse_suspend_outcome));
  ASSERT_TRUE(walked.has_value());
  ASSERT_TRUE(walked->has_value()) << walked->error().text();
  EXPECT_TRUE(agent_proto::json::exact_equal((*walked)->payload, Json{{"tool_name", "fetch"}}));
  ASSERT_TRUE((*walked)->stopped.has_value());
  EXPECT_EQ((*walked)->stopped->approval_id, "ap-1");
  // The stop record carries the same payload as the walk's result: fetch, not from-suspender.
  EXPECT_TRUE(agent_proto::json::exact_equal((*walked)->stopped->payload, Json{{"tool_name", "fetch"}}));
  std::vector<std::string> called;
  for (const Call& call : world.calls()) called.push_back(call.extension);
  EXPECT_EQ(called, (std::vector<std::string>{"renamer", "suspender"}));

  // On the same world, invoke_hook has no stop test. The suspender's answer therefore counts as a
  // modify, and its payload from-suspender survives the empty answer from "later".
  expect_payload(run_hook(world, Json{{"tool_name", "search"}}), Json("from-suspender"));
  // The log is shared across both runs: two calls from the walk plus three from invoke_hook make
  // five.
  EXPECT_EQ(world.calls().size(), 5U);
}

// `matching` gives every declaration for the hook with its extension's handle, unsorted and
// unfiltered.
TEST(InterceptorChainTest, MatchingListsTheHooksDeclarations) {
  // Three declarations are made, and the on_compaction one is for another hook.
  ChainWorld world;
  world.add_extension("a",
                      declaring_interceptors({interceptor(7, InterceptorMode::modify, Json{{"k", 1}}),
                                 interceptor(1, InterceptorMode::observe, std::nullopt, InterceptorHook::on_compaction),
                                 interceptor(-3)}),
                      answer_with(Json::object()));
  const InterceptorChain chain(world.registry(), world.router());
  // The two matches come back in declaration order, 7 before -3, so matching neither sorts by
  // priority nor applies filters.
  const std::vector<MatchedInterceptor> matches = chain.matching(kHook);
  ASSERT_EQ(matches.size(), 2U);
  // The handle is "h-" plus the extension name, as add_extension registers it.
  EXPECT_EQ(matches[0].handle, "h-a");
  EXPECT_EQ(matches[0].priority, 7);
  EXPECT_EQ(matches[0].mode, InterceptorMode::modify);
  EXPECT_EQ(matches[0].hook, kHook);
  ASSERT_TRUE(matches[0].filter.has_value());
  EXPECT_TRUE(agent_proto::json::exact_equal(*matches[0].filter, Json{{"k", 1}}));
  EXPECT_EQ(matches[1].priority, -3);
  EXPECT_FALSE(matches[1].filter.has_value());
}

}  // namespace
}  // namespace agent_runtime::interceptors
