// Loop constructs, seen through whole runs: iterations until the condition holds, the three ends
// at the iteration limit, failures of head and tail, the loop bindings, retries inside an
// iteration, the wait for the tail's other inputs, fan-outs around a loop, and stopped runs.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"
#include "support/json_text.hpp"
#include "support/run_harness.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::DagStatus;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::LoopConfig;
using agent_proto::OnMaxIterations;
using test_support::graph_with;
using test_support::node;
using test_support::read_json;
using test_support::RunSetup;
using test_support::WorkerStep;
using Lines = std::vector<std::string>;

// The head h counts up from the tail's last n (0 at first); the tail t echoes what the head gave.
// `after` reads the tail.
RunSetup counting_loop(std::string condition, std::uint32_t max_iterations, OnMaxIterations on_max) {
  RunSetup setup;
  // The head binds n through loop("t.n", default=0), so the first iteration hands it 0 and it
  // returns 1, which the tail echoes; each later iteration feeds the tail's last n back, so the
  // head returns 2, then 3. The edges h→t and t→after make `after` wait for the loop's end.
  setup.graph = graph_with({node("h", {{"n", R"(loop("t.n", default=0))"}}), node("t", {{"n", "h.n"}}),
                            node("after", {{"v", "t.n"}})},
                           {{"h", "t"}, {"t", "after"}});
  LoopConfig loop;
  loop.between = {"h", "t"};
  loop.condition = std::move(condition);
  loop.max_iterations = max_iterations;
  loop.on_max = on_max;
  // set_loops installs this one loop over the h→t pair; both members must already be nodes of the
  // graph.
  setup.graph.set_loops({loop});
  // The script has a single Compute step, yet the tests below expect the head to be called once
  // per iteration, so this one step answers each of those calls.
  setup.workers["h"] = {WorkerStep{WorkerStep::Compute{[](const Json& input) -> WorkerResult {
    Json output = Json::object();
    // input.at("n") throws if the binding produced no n; the default of 0 keeps the first call
    // from hitting that.
    output["n"] = input.at("n").get<std::int64_t>() + 1;
    return output;
  }}}};
  setup.workers["t"] = test_support::echoes();
  setup.workers["after"] = test_support::echoes();
  // The journal is recorded so the tests can show which rows a loop writes and which it leaves
  // out.
  setup.journal = true;
  return setup;
}

TEST(LoopRunnerTest, RunsHeadThenTailUntilTheConditionHolds) {
  // The condition is checked after each tail: t.n goes 1, 2, 3, so the loop stops in its third
  // iteration. That is below the limit of 5, so on_max=fail never comes into play.
  const auto out = test_support::run_workflow(counting_loop("t.n >= 3", 5, OnMaxIterations::fail));
  ASSERT_TRUE(out.result.has_value());
  // Three head/tail pairs, then `after` once, reading the last tail's n.
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"h", "t", "h", "t", "h", "t", "after"}));
  // Loop members get no node_started event and only one node_completed each, carrying the last
  // iteration's output; `after` gets the usual started/completed pair.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"h","result":{"n":3},"type":"node_completed"})",
                   R"({"node":"t","result":{"n":3},"type":"node_completed"})",
                   R"({"node":"after","type":"node_started"})",
                   R"({"node":"after","result":{"v":3},"type":"node_completed"})",
                   R"({"results":{"after":{"v":3},"h":{"n":3},"t":{"n":3}},"type":"dag_completed"})"}));
  // The attempt counts for h and t stay at 1 even though each ran three times: iterations are not
  // counted as attempts.
  EXPECT_EQ(test_support::result_text(*out.result),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"after":1,"h":1,"t":1},"node_errors":{},)"
            R"("node_results":{"after":{"v":3},"h":{"n":3},"t":{"n":3}},"skipped_nodes":[],)"
            R"("status":"completed","total_cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,)"
            R"("tokens_in":0,"tokens_out":0},"was_resumed":false})");
  // Iterations write no journal rows.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", R"(dispatched after 1 {"v":3})", R"(completed after 1 {"v":3})",
                   "run dag_completed"}));
}

// Each case uses the condition "t.n > 100", which never holds, so every case ends at the limit.
// With a limit of 3 there are 6 member calls, plus 1 for `after` unless it is skipped. A limit of
// 0 still runs one iteration, giving 2 + 1 = 3 calls.
TEST(LoopRunnerTest, TheIterationLimitEndsTheLoopAsOnMaxSays) {
  struct Case {
    std::string_view name;
    std::uint32_t max_iterations;
    OnMaxIterations on_max;
    std::size_t calls;
    std::string_view result;
  };
  // Under return_all, t's result becomes the list of iteration records, each holding head, tail
  // and the iteration index. `after` then binds t.n against that list, gets no v, and echoes {}.
  // Under fail, h and t keep their last outputs, t carries a DAG_TIMEOUT error, and `after` is
  // skipped.
  const std::vector<Case> cases = {
      {"AcceptLast", 3, OnMaxIterations::accept_last, 7,
       R"({"cancelled_nodes":[],"node_attempt_counts":{"after":1,"h":1,"t":1},"node_errors":{},)"
       R"("node_results":{"after":{"v":3},"h":{"n":3},"t":{"n":3}},"skipped_nodes":[],"status":"completed",)"},
      {"ZeroRunsOnce", 0, OnMaxIterations::accept_last, 3,
       R"({"cancelled_nodes":[],"node_attempt_counts":{"after":1,"h":1,"t":1},"node_errors":{},)"
       R"("node_results":{"after":{"v":1},"h":{"n":1},"t":{"n":1}},"skipped_nodes":[],"status":"completed",)"},
      {"ReturnAll", 3, OnMaxIterations::return_all, 7,
       R"({"cancelled_nodes":[],"node_attempt_counts":{"after":1,"h":1,"t":1},"node_errors":{},)"
       R"("node_results":{"after":{},"h":{"n":3},)"
       R"("t":[{"head":{"n":1},"iteration":0,"tail":{"n":1}},{"head":{"n":2},"iteration":1,"tail":{"n":2}},)"
       R"({"head":{"n":3},"iteration":2,"tail":{"n":3}}]},"skipped_nodes":[],"status":"completed",)"},
      {"Fail", 3, OnMaxIterations::fail, 6,
       R"({"cancelled_nodes":[],"node_attempt_counts":{"h":1,"t":1},"node_errors":{"t":{"code":"DAG_TIMEOUT",)"
       R"("message":"Loop (h → t) exhausted 3 iterations without meeting condition","retryable":false}},)"
       R"("node_results":{"h":{"n":3},"t":{"n":3}},"skipped_nodes":["after"],"status":"failed",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares the never-true condition; the cases differ only in the limit and the
    // on_max rule.
    const auto out = test_support::run_workflow(counting_loop("t.n > 100", c.max_iterations, c.on_max));
    ASSERT_TRUE(out.result.has_value());
    // out.calls counts every worker call, so each iteration adds two.
    EXPECT_EQ(out.calls.size(), c.calls);
    // All results end with the same zero total_cost and was_resumed suffix, which is appended here
    // to each case's prefix.
    EXPECT_EQ(test_support::result_text(*out.result),
              std::string(c.result)
                  + R"("total_cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,)"
                    R"("tokens_out":0},"was_resumed":false})");
  }
}

TEST(LoopRunnerTest, ExhaustionUnderFailCompletesTheHeadAndFailsTheTail) {
  // A limit of 2 under fail: h keeps n=2 and completes, while t's own second call succeeded (its
  // partial result shows n=2) and is still recorded as failed with the exhaustion error.
  const auto out = test_support::run_workflow(counting_loop("t.n > 100", 2, OnMaxIterations::fail));
  ASSERT_TRUE(out.result.has_value());
  const std::string error =
      R"({"code":"DAG_TIMEOUT","message":"Loop (h → t) exhausted 2 iterations without meeting condition",)"
      R"("retryable":false})";
  // t gets node_failed instead of node_completed. `after` is skipped because of t's failure, and
  // dag_failed carries the same error as t.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"h","result":{"n":2},"type":"node_completed"})",
                   R"({"error":)" + error + R"(,"node":"t","type":"node_failed"})",
                   R"({"node":"after","reason":"upstream node 't' failed","type":"node_skipped"})",
                   R"({"error":)" + error + R"(,"partial_results":{"h":{"n":2},"t":{"n":2}},"type":"dag_failed"})"}));
  // Iterations write no dispatch or completion rows, so the journal holds only t's failure at
  // attempt 1 between the run rows.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", "failed t 1 DAG_TIMEOUT", "run dag_failed"}));
}

TEST(LoopRunnerTest, AFailureInsideAnIterationEndsTheLoop) {
  // WorkerExecutionError built here comes out as "retryable":false, as boom_json shows, so no
  // retry hides the failure.
  const FrameworkError boom(FrameworkErrorCode::WorkerExecutionError, "boom");
  const std::string boom_json = R"({"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false})";
  struct Case {
    std::string_view name;
    std::string failing;
    Lines events;
    Lines journal;
  };
  // A head failing in iteration two skips t with a loop-specific reason, and partial results keep
  // iteration one's outputs, both n=1. A tail failing in iteration two leaves h completed with
  // n=2, while t's partial result stays at iteration one's n=1. Only the head case journals t's
  // skip; neither case journals `after`'s skip.
  const std::vector<Case> cases = {
      {"HeadInTheSecondIteration",
       "h",
       {R"({"error":)" + boom_json + R"(,"node":"h","type":"node_failed"})",
        R"({"node":"t","reason":"loop head 'h' failed","type":"node_skipped"})",
        R"({"node":"after","reason":"upstream node 't' was skipped","type":"node_skipped"})",
        R"({"error":)" + boom_json + R"(,"partial_results":{"h":{"n":1},"t":{"n":1}},"type":"dag_failed"})"},
       {"run dag_started", "failed h 1 WORKER_EXECUTION_ERROR", "skipped t loop head 'h' failed", "run dag_failed"}},
      {"TailInTheSecondIteration",
       "t",
       {R"({"node":"h","result":{"n":2},"type":"node_completed"})",
        R"({"error":)" + boom_json + R"(,"node":"t","type":"node_failed"})",
        R"({"node":"after","reason":"upstream node 't' failed","type":"node_skipped"})",
        R"({"error":)" + boom_json + R"(,"partial_results":{"h":{"n":2},"t":{"n":1}},"type":"dag_failed"})"},
       {"run dag_started", "failed t 1 WORKER_EXECUTION_ERROR", "run dag_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 5 with accept_last and a never-true condition means only the injected error can
    // end the loop early.
    RunSetup setup = counting_loop("t.n > 100", 5, OnMaxIterations::accept_last);
    // The first call of the failing member succeeds, the second fails.
    auto& script = setup.workers[c.failing];
    // The error is appended after counting_loop's single Compute step, so that step serves call 1
    // and the error answers call 2.
    script.push_back(WorkerStep{WorkerStep::Error{boom}});
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    // Every expected event list starts with the run's own dag_started text, which depends on the
    // run and is therefore built from `out`.
    Lines expected{test_support::started_text(out)};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(test_support::event_texts(out.events), expected);
    EXPECT_EQ(test_support::journal_texts(out.journal), c.journal);
    EXPECT_EQ(out.result->status, DagStatus::failed);
    // Ending the loop by failure cancels no node.
    EXPECT_TRUE(out.result->cancelled_nodes.empty());
  }
}

// Replacing the member's whole script with one abnormal step makes its first call end abnormally.
// Inside a loop, an invoker that throws is reported with the same "Worker task panicked" message
// as a task that throws.
TEST(LoopRunnerTest, AnAbnormalEndOfAMemberCallFailsThatMember) {
  struct Case {
    std::string_view name;
    std::string failing;
    WorkerStep step;
    std::string_view message;
    Lines journal;
  };
  const std::vector<Case> cases = {
      {"TheHeadsInvokerThrows", "h", WorkerStep{WorkerStep::InvokerThrows{"bang"}}, "Worker task panicked: bang",
       {"run dag_started", "failed h 1 WORKER_EXECUTION_ERROR", "skipped t loop head 'h' failed", "run dag_failed"}},
      {"TheTailsInvokerThrows", "t", WorkerStep{WorkerStep::InvokerThrows{"bang"}}, "Worker task panicked: bang",
       {"run dag_started", "failed t 1 WORKER_EXECUTION_ERROR", "run dag_failed"}},
      {"TheTailsTaskThrows", "t", WorkerStep{WorkerStep::Throw{"boom"}}, "Worker task panicked: boom",
       {"run dag_started", "failed t 1 WORKER_EXECUTION_ERROR", "run dag_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup = counting_loop("t.n > 100", 5, OnMaxIterations::accept_last);
    // Assigning the script, rather than appending to it, discards the Compute step, so the failure
    // comes in the first iteration.
    setup.workers[c.failing] = {c.step};
    const auto out = test_support::run_workflow(std::move(setup));
    // finished is checked first so that a hung run fails here instead of at the result checks.
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->status, DagStatus::failed);
    ASSERT_EQ(out.result->node_errors.count(c.failing), 1U);
    const FrameworkError& error = out.result->node_errors.at(c.failing);
    EXPECT_EQ(error.code, FrameworkErrorCode::WorkerExecutionError);
    EXPECT_EQ(error.message, c.message);
    // An abnormal end is never retryable, unlike the retryable_error used in the retry test.
    EXPECT_FALSE(error.retryable);
    EXPECT_EQ(test_support::journal_texts(out.journal), c.journal);
    ASSERT_FALSE(out.events.empty());
    // Whichever member failed, the last event is dag_failed.
    EXPECT_EQ(out.events.back().type(), "dag_failed");
  }
}

// Both members echo their input, so each output is exactly what its bindings produced. With the
// condition "false" and a limit of 2, four calls follow: h, t, h, t.
TEST(LoopRunnerTest, LoopBindingsSeeTheIterationAndThePreviousOutputs) {
  RunSetup setup;
  // `last` reads the tail's k from the previous iteration, falling back to "none" before the tail
  // has run.
  setup.graph = graph_with({node("h", {{"k", "loop_index()"}, {"prev", "loop_previous()"}, {"last", R"(loop("t.k", default="none"))"}}),
                            node("t", {{"k", "loop_index()"}, {"prev", "loop_previous()"}})},
                           {{"h", "t"}});
  LoopConfig loop;
  loop.between = {"h", "t"};
  loop.condition = "false";
  loop.max_iterations = 2;
  setup.graph.set_loops({loop});
  setup.workers["h"] = test_support::echoes();
  setup.workers["t"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  ASSERT_EQ(out.calls.size(), 4U);
  // loop_previous() in the head: its own output of the iteration before, none at first; in the
  // tail: the head's output of the same iteration.
  EXPECT_EQ(out.calls[0].input, read_json(R"({"k":0,"last":"none"})"));
  EXPECT_EQ(out.calls[1].input, read_json(R"({"k":0,"prev":{"k":0,"last":"none"}})"));
  // In iteration 1, `last` is the tail's k from iteration 0 (0), and `prev` is the head's own
  // iteration-0 output.
  EXPECT_EQ(out.calls[2].input, read_json(R"({"k":1,"last":0,"prev":{"k":0,"last":"none"}})"));
  // The tail's prev is the head's iteration-1 output, which itself nests the head's iteration-0
  // output.
  EXPECT_EQ(out.calls[3].input, read_json(R"({"k":1,"prev":{"k":1,"last":0,"prev":{"k":0,"last":"none"}}})"));
}

TEST(LoopRunnerTest, AMemberRetriesInsideItsIterationWithoutEvents) {
  // counting_loop is used only for its workers; the graph is rebuilt below without `after`, so
  // that h can carry a retry policy.
  RunSetup setup = counting_loop("t.n >= 1", 3, OnMaxIterations::fail);
  graph::DagNodeInfo h = node("h", {{"n", R"(loop("t.n", default=0))"}});
  h.retry.max_attempts = 2;
  h.retry.backoff_ms = 1;
  // graph_with builds a fresh graph without loops, so the loop is set again below.
  setup.graph = graph_with({h, node("t", {{"n", "h.n"}})}, {{"h", "t"}});
  LoopConfig loop;
  loop.between = {"h", "t"};
  loop.condition = "t.n >= 1";
  loop.max_iterations = 3;
  setup.graph.set_loops({loop});
  // The head's Compute step is copied out before the script is replaced, so it can become the
  // second step.
  auto compute = setup.workers["h"].front();
  // The first head call returns a retryable error; the retry then runs the Compute step, which
  // returns n=1 and ends the loop through t.n >= 1.
  setup.workers["h"] = {WorkerStep{WorkerStep::Error{test_support::retryable_error("flaky")}}, compute};
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  // Two head calls for one iteration: the retry repeats the head inside its iteration without
  // running the tail in between.
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"h", "h", "t"}));
  // The failed attempt leaves no event; the events look as if the head had succeeded at once.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"h","result":{"n":1},"type":"node_completed"})",
                   R"({"node":"t","result":{"n":1},"type":"node_completed"})",
                   R"({"results":{"h":{"n":1},"t":{"n":1}},"type":"dag_completed"})"}));
}

// The counting loop, ending after one iteration, whose tail also reads the node x.
RunSetup loop_also_reading_x(test_support::WorkerScript x) {
  // The condition "true" ends the loop after its first iteration. The loops are copied before the
  // graph is replaced, because graph_with gives a graph without them.
  RunSetup setup = counting_loop("true", 3, OnMaxIterations::fail);
  const std::vector<LoopConfig> loops = setup.graph.loops();
  // x feeds only the tail, through the x.v binding and the edge x→t; the head does not depend on
  // x.
  setup.graph = graph_with({node("h", {{"n", R"(loop("t.n", default=0))"}}), node("t", {{"n", "h.n"}, {"x", "x.v"}}),
                            node("x")},
                           {{"h", "t"}, {"x", "t"}});
  setup.graph.set_loops(loops);
  setup.workers["x"] = std::move(x);
  return setup;
}

TEST(LoopRunnerTest, TheLoopStartsOnceTheTailsOtherInputsHaveSettled) {
  // x answers after a 10 ms delay, so the head would visibly run first if the loop did not wait
  // for it.
  RunSetup setup = loop_also_reading_x(
      {WorkerStep{WorkerStep::Output{read_json(R"({"v":"x-out"})")}, std::chrono::milliseconds(10)}});
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  // x runs before h: the whole loop waits until every input of its tail has settled, not just the
  // head's.
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"x", "h", "t"}));
  // The tail's input joins h's n with x's v.
  EXPECT_EQ(out.calls[2].input, read_json(R"({"n":1,"x":"x-out"})"));
  EXPECT_EQ(out.result->status, DagStatus::completed);
}

TEST(LoopRunnerTest, AHeadWhoseTailWasSkippedRunsAsAnOrdinaryNode) {
  RunSetup setup =
      loop_also_reading_x(test_support::fails(FrameworkError(FrameworkErrorCode::WorkerExecutionError, "boom")));
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  // After t is skipped, h gets node_started and node_completed like any plain node, whereas loop
  // members get no started event. dag_failed carries x's error, and the partial results hold only
  // h.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"x","type":"node_started"})",
                   R"({"error":{"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false},"node":"x",)"
                   R"("type":"node_failed"})",
                   R"({"node":"t","reason":"upstream node 'x' failed","type":"node_skipped"})",
                   R"({"node":"h","type":"node_started"})", R"({"node":"h","result":{"n":1},"type":"node_completed"})",
                   R"({"error":{"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false},)"
                   R"("partial_results":{"h":{"n":1}},"type":"dag_failed"})"}));
}

TEST(LoopRunnerTest, AMissingTailLeavesTheHeadUnscheduled) {
  RunSetup setup;
  // The loop names a tail, "ghost", that is not in the graph.
  setup.graph = graph_with({node("h")}, {});
  LoopConfig loop;
  loop.between = {"h", "ghost"};
  loop.condition = "true";
  loop.max_iterations = 1;
  setup.graph.set_loops({loop});
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  // h is never dispatched, and it is the run that fails, through an error recorded for h.
  EXPECT_TRUE(out.calls.empty());
  EXPECT_EQ(out.result->status, DagStatus::failed);
  // at() throws if h has no recorded error, so this line also checks that h failed.
  EXPECT_EQ(out.result->node_errors.at("h").message, "Node 'h' could not be scheduled (predecessors never settled)");
}

// src gives items [1,2], so fo runs two instances and the head collects their x values into `all`.
// Under return_all, t's result is two iteration records, and `each` fans out over them, returning
// each record's iteration. The result is [0,1].
TEST(LoopRunnerTest, FanOutsFeedAndFollowALoop) {
  RunSetup setup;
  // src -> fo (fan-out) -> h <-> t -> each (fan-out over the iteration records of t). The head's
  // own each() binding yields nothing: a loop member is no fan-out.
  auto each_record = node("each");
  // The binding is built from raw JSON; its empty field_path makes `each` iterate over t's whole
  // result.
  each_record.bindings.emplace("r", test_support::binding_of(R"({"type":"each","agent":"t","field_path":[]})"));
  setup.graph = graph_with({node("src"), node("fo", {{"x", R"(each("src.items"))"}}),
                            node("h", {{"all", "collect(fo.x)"}, {"e", R"(each("src.items"))"}, {"k", "loop_index()"}}),
                            node("t", {{"k", "h.k"}}), each_record},
                           {{"src", "fo"}, {"fo", "h"}, {"src", "h"}, {"h", "t"}, {"t", "each"}});
  LoopConfig loop;
  loop.between = {"h", "t"};
  // With the condition "false", both iterations run. return_all then turns t's result into the
  // record list that `each` needs.
  loop.condition = "false";
  loop.max_iterations = 2;
  loop.on_max = OnMaxIterations::return_all;
  setup.graph.set_loops({loop});
  setup.workers["src"] = test_support::returns_json(R"({"items":[1,2]})");
  for (const char* name : {"fo", "h", "t"}) setup.workers[name] = test_support::echoes();
  setup.workers["each"] = {WorkerStep{WorkerStep::Compute{[](const Json& input) -> WorkerResult {
    return input.at("r").at("iteration");
  }}}};
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  // h's result is its last iteration's output: k=1, and no "e" key, because its each() binding
  // yielded nothing.
  EXPECT_EQ(out.result->node_results.at("h"), read_json(R"({"all":[1,2],"k":1})"));
  EXPECT_EQ(out.result->node_results.at("each"), read_json("[0,1]"));
  // Each fan-out instance is a separate call: two of fo and two of `each`, around two loop
  // iterations.
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"src", "fo", "fo", "h", "t", "h", "t", "each", "each"}));
}

TEST(LoopRunnerTest, AStoppedRunEndsTheLoopWithoutRecordingIt) {
  RunSetup setup = counting_loop("false", 3, OnMaxIterations::fail);
  // The tail hangs in the first iteration, so only the 20 ms run limit can end the run.
  setup.workers["t"] = {WorkerStep{WorkerStep::Hang{}}};
  setup.dag_timeout_ms = 20;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  // The run limit cancels the run instead of failing it, and the loop's on_max rule never applies.
  EXPECT_EQ(out.result->status, DagStatus::cancelled);
  // The hanging tail call is the one call that was aborted.
  EXPECT_EQ(out.aborted_calls, 1U);
  // No node event appears even for the head, which finished its call; dag_cancelled keeps its
  // output among the partial results.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out),
                   R"({"partial_results":{"h":{"n":1}},"reason":"timeout","type":"dag_cancelled"})"}));
  // Neither member is recorded as failed when the run is stopped mid-iteration.
  EXPECT_TRUE(out.result->node_errors.empty());
}

}  // namespace
}  // namespace agent_dag::execution
