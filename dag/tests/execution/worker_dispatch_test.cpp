/*
 * Exercises worker dispatch: first the pure next_backoff_delay helper, then whole runs driven by
 * test_support::run_workflow or run_direct_dispatch, whose scripted workers let each test count
 * worker calls, events, attempt counts and journal lines. A node's retry policy decides how many
 * calls happen. max_attempts caps them, and retry_on (when set) or the error's retryable flag
 * (when not) decides whether an error is retried. Timeouts and output-validation failures end
 * dispatch after one call. Direct dispatch retries the same way but hands back the output or the
 * last error directly.
 */
#include "agent_dag/execution/worker_dispatch.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_text.hpp"
#include "support/run_harness.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::DagStatus;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::graph_with;
using test_support::node;
using test_support::read_json;
using test_support::retryable_error;
using test_support::returns_json;
using test_support::RunSetup;
using test_support::WorkerStep;
using Lines = std::vector<std::string>;

// Builds a plain node with the given retry policy; the default backoff of 1 ms keeps the waits
// between attempts short, and the multiplier defaults to 2.0.
graph::DagNodeInfo retried(std::string name, std::uint32_t max_attempts, std::uint64_t backoff_ms = 1,
                           double multiplier = 2.0) {
  auto info = node(std::move(name));
  info.retry.max_attempts = max_attempts;
  info.retry.backoff_ms = backoff_ms;
  info.retry.backoff_multiplier = multiplier;
  return info;
}

WorkerStep error_step(FrameworkError error) { return WorkerStep{WorkerStep::Error{std::move(error)}}; }

TEST(WorkerDispatchTest, BackoffDelaysGrowByTheMultiplierTruncated) {
  struct Case {
    std::string_view name;
    std::uint64_t first;
    double multiplier;
    std::vector<std::uint64_t> delays;
  };
  const std::vector<Case> cases = {
      {"OneAndAHalf", 1000, 1.5, {1000, 1500, 2250, 3375, 5062, 7593}},
      {"Halving", 100, 0.5, {100, 50, 25, 12, 6}},
      {"Zero", 100, 0.0, {100, 0, 0}},
      {"Negative", 100, -2.0, {100, 0, 0}},
      {"NotANumber", 100, std::nan(""), {100, 0}},
      {"Saturating", std::numeric_limits<std::uint64_t>::max() / 2, 4.0,
       {std::numeric_limits<std::uint64_t>::max() / 2, std::numeric_limits<std::uint64_t>::max()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> got{c.first};
    while (got.size() < c.delays.size()) got.push_back(next_backoff_delay(got.back(), c.multiplier));
    EXPECT_EQ(got, c.delays);
  }
}

TEST(WorkerDispatchTest, OneOrZeroMaxAttemptsCallsTheWorkerOnce) {
  // A max_attempts of 0 behaves like 1: the failing worker is still called once and its attempt
  // count is 1, not 0.
  for (const std::uint32_t max_attempts : {0U, 1U}) {
    SCOPED_TRACE(max_attempts);
    RunSetup setup;
    setup.graph = graph_with({retried("a", max_attempts)}, {});
    setup.workers["a"] = test_support::fails(retryable_error("again"));
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.calls.size(), 1U);
    EXPECT_EQ(out.result->node_attempt_counts.at("a"), 1U);
    // Only failure recording's event: no retry event.
    EXPECT_EQ(out.events.size(), 4U);
  }
}

// Three attempts of an always-failing worker give one node_started event, one node_failed event
// per attempt, then dag_failed carrying the last error and empty partial_results.
TEST(WorkerDispatchTest, RetriesAWorkerErrorWithEventsAndCounts) {
  RunSetup setup;
  setup.graph = graph_with({retried("a", 3, 2, 2.0)}, {});
  setup.workers["a"] = test_support::fails(retryable_error("again"));
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  const std::string failed =
      R"({"error":{"code":"WORKER_EXECUTION_ERROR","message":"again","retryable":true},"node":"a","type":"node_failed"})";
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"a","type":"node_started"})", failed, failed, failed,
                   R"({"error":{"code":"WORKER_EXECUTION_ERROR","message":"again","retryable":true},)"
                   R"("partial_results":{},"type":"dag_failed"})"}));
  EXPECT_EQ(out.calls.size(), 3U);
  EXPECT_EQ(out.result->node_attempt_counts.at("a"), 3U);
  // The journal does not get a line per attempt: a single dispatched line and a single failed line
  // whose count is the final 3.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", "dispatched a 1 {}", "failed a 3 WORKER_EXECUTION_ERROR", "run dag_failed"}));
}

// A retry that later succeeds is an ordinary completion: a's count covers both attempts, b still
// runs and reads a's status as "completed", and the journal's completion line carries the count 2
// and the output 9.
TEST(WorkerDispatchTest, ASuccessAfterARetryCountsBothAttempts) {
  RunSetup setup;
  setup.graph = graph_with({retried("a", 5), node("b", {{"n", "on_complete(a).status"}})}, {{"a", "b"}});
  setup.workers["a"] = {error_step(retryable_error("again")), WorkerStep{WorkerStep::Output{Json(9)}}};
  setup.workers["b"] = test_support::echoes();
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  EXPECT_EQ(out.result->node_attempt_counts.at("a"), 2U);
  EXPECT_EQ(out.result->node_results.at("b"), read_json(R"({"n":"completed"})"));
  EXPECT_EQ(test_support::journal_texts(out.journal)[2], "completed a 2 9");
}

// When retry_on is set it alone decides: a retryable error whose code is missing is not retried, a
// listed code is retried up to max_attempts even with retryable false, and an empty list retries
// nothing.
TEST(WorkerDispatchTest, RetryOnDecidesWhatIsRetried) {
  struct Case {
    std::string_view name;
    std::vector<FrameworkErrorCode> retry_on;
    bool retryable;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"RetryableButNotListed", {FrameworkErrorCode::WorkerTimeout}, true, 1},
      {"ListedButNotRetryable", {FrameworkErrorCode::WorkerExecutionError}, false, 3},
      {"EmptyListRetriesNothing", {}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    auto a = retried("a", 3);
    a.retry.retry_on = c.retry_on;
    setup.graph = graph_with({a}, {});
    FrameworkError error(FrameworkErrorCode::WorkerExecutionError, "x");
    error.retryable = c.retryable;
    setup.workers["a"] = test_support::fails(error);
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.calls.size(), c.calls);
  }
}

// A worker that hangs past timeout_ms = 20 is aborted after one call and recorded as a
// non-retryable WorkerTimeout, whether retry_on is unset or lists WorkerTimeout, so five allowed
// attempts still give one call.
TEST(WorkerDispatchTest, APerNodeTimeoutEndsTheDispatchAtOnce) {
  struct Case {
    std::string_view name;
    std::optional<std::vector<FrameworkErrorCode>> retry_on;
  };
  const std::vector<Case> cases = {
      {"RetryableErrorsOnly", std::nullopt},
      {"EvenWhenRetryOnListsTheTimeout", std::vector<FrameworkErrorCode>{FrameworkErrorCode::WorkerTimeout}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    auto a = retried("a", 5);
    a.timeout_ms = 20;
    a.retry.retry_on = c.retry_on;
    setup.graph = graph_with({a}, {});
    setup.workers["a"] = {WorkerStep{WorkerStep::Hang{}}};
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.calls.size(), 1U);
    EXPECT_EQ(out.aborted_calls, 1U);
    const FrameworkError& error = out.result->node_errors.at("a");
    EXPECT_EQ(error.code, FrameworkErrorCode::WorkerTimeout);
    EXPECT_EQ(error.message, "Worker 'a' exceeded per-node timeout of 20ms");
    EXPECT_FALSE(error.retryable);
    EXPECT_EQ(out.result->node_attempt_counts.at("a"), 1U);
    // No retry event: only the node's start, its failure and the run's end follow the start.
    EXPECT_EQ(out.events.size(), 4U);
  }
}

// Direct dispatch keeps the same rule: the timed-out worker is not called again, and the timeout
// comes back as the error value.
TEST(WorkerDispatchTest, DirectDispatchDoesNotRetryATimeout) {
  auto a = retried("a", 3);
  a.timeout_ms = 20;
  a.retry.retry_on = std::vector<FrameworkErrorCode>{FrameworkErrorCode::WorkerTimeout};
  const auto out = test_support::run_direct_dispatch(a, {WorkerStep{WorkerStep::Hang{}}}, Json::object());
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().code, FrameworkErrorCode::WorkerTimeout);
  EXPECT_EQ(out.calls.size(), 1U);
}

// The fail policy on n turns the string "text" into WorkerOutputValidationFailed at the output
// point, and that error ends dispatch after one call despite three allowed attempts.
TEST(WorkerDispatchTest, AnOutputThatBreaksAPolicyIsNotRetried) {
  RunSetup setup;
  auto a = retried("a", 3);
  a.output_schema = read_json(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  a.validation_policies.emplace("n", agent_proto::ResolvedValidationPolicy{agent_proto::ValidationPolicy::fail, "worker:a"});
  setup.graph = graph_with({a}, {});
  setup.workers["a"] = returns_json(R"({"n":"text"})");
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.calls.size(), 1U);
  const FrameworkError& error = out.result->node_errors.at("a");
  EXPECT_EQ(error.code, FrameworkErrorCode::WorkerOutputValidationFailed);
  EXPECT_EQ(error.message, "Validation failed for worker 'a' at output");
  EXPECT_EQ((*error.details)["validation_point"], Json("output"));
}

// Policies reshape a valid output: coerce turns the string "12" into the integer 12, drop_field
// removes drop (its 5 breaks the string schema), and keep, which the schema does not mention,
// passes through.
TEST(WorkerDispatchTest, OutputPoliciesChangeTheOutput) {
  RunSetup setup;
  auto a = node("a");
  a.output_schema = read_json(R"({"type":"object","properties":{"n":{"type":"integer"},"drop":{"type":"string"}}})");
  a.validation_policies.emplace("n", agent_proto::ResolvedValidationPolicy{agent_proto::ValidationPolicy::coerce, "w"});
  a.validation_policies.emplace("drop",
                                agent_proto::ResolvedValidationPolicy{agent_proto::ValidationPolicy::drop_field, "w"});
  setup.graph = graph_with({a}, {});
  setup.workers["a"] = returns_json(R"({"n":"12","drop":5,"keep":true})");
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->node_results.at("a"), read_json(R"({"n":12,"keep":true})"));
}

// Two retryable failures then an echo: the third call returns its input, and all three calls
// received the same input.
TEST(WorkerDispatchTest, DirectDispatchRetriesWithoutEventsOrState) {
  auto a = retried("a", 3);
  const auto out = test_support::run_direct_dispatch(
      a, {error_step(retryable_error("one")), error_step(retryable_error("two")), WorkerStep{WorkerStep::Echo{}}},
      read_json(R"({"in":1})"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(*out.result, read_json(R"({"in":1})"));
  EXPECT_EQ(out.calls.size(), 3U);
  for (const auto& call : out.calls) EXPECT_EQ(call.input, read_json(R"({"in":1})"));
}

// With max_attempts 2 and a worker that always fails, the worker is called twice and the returned
// error is the last failure's.
TEST(WorkerDispatchTest, DirectDispatchEndsWithTheLastError) {
  auto a = retried("a", 2);
  const auto out = test_support::run_direct_dispatch(a, test_support::fails(retryable_error("again")), Json());
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().message, "again");
  EXPECT_EQ(out.calls.size(), 2U);
}

}  // namespace
}  // namespace agent_dag::execution
