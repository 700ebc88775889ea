// The "llm.complete" budget table: for each decision the metric, the event with its payload and
// the error with its text and details; reading the totals the texts quote; and reporting a row
// to the metrics and the telemetry bus.

#include "agent_runtime/budget/budget_outcome.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "budget/budget_forms.hpp"

namespace agent_runtime::budget {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::UsageStats;
using budget_store::BudgetScope;
using test_support::charge;
using test_support::run_task;
using test_support::usage_costing;

// The error half of an expected row.
struct ExpectedError {
  FrameworkErrorCode code;
  std::string message;
  std::string details;  // compact JSON text; empty for none
};

// Every case below is built from one shared call and differs only in decision and scope. Ok yields
// nothing. SoftLimit yields a metric and a "warning" event but no error, so the call goes ahead.
// ChargeFailed yields only an internal error, with no metric and no event.
TEST(BudgetOutcomeTest, GivesEachDecisionItsMetricEventAndError) {
  struct Case {
    BudgetDecision decision;
    BudgetScope scope;
    std::optional<std::string_view> metric_kind;
    std::optional<std::string> event_type;
    std::string payload;  // compact JSON text
    std::optional<ExpectedError> error;
  };
  const BudgetScope both{"run-7", "writer"};
  // The scope member as it appears inside each event payload for the `both` scope.
  const std::string both_json = R"("scope":{"dag_id":"run-7","worker_name":"writer"})";
  const std::vector<Case> cases = {
      {BudgetDecision::Ok, both, std::nullopt, std::nullopt, "", std::nullopt},
      {BudgetDecision::PerCallLimit, both, "per_call", "per_call",
       R"({"estimated_tokens":9000,"model":"claude-x",)" + both_json + "}",
       ExpectedError{FrameworkErrorCode::BudgetPerCallLimit, "Estimated tokens (9000) exceeds per-call limit",
                     R"({"estimated_tokens":9000,"model":"claude-x","per_call_max_tokens":8192})"}},
      {BudgetDecision::SoftLimit, BudgetScope{}, "soft", "warning",
       R"({"cumulative_cost_usd":21.5,"scope":{"dag_id":null,"worker_name":null},"soft_limit_usd":20.0})",
       std::nullopt},
      {BudgetDecision::HardLimit, both, "hard", "hard_limit",
       R"({"cumulative_cost_usd":21.5,"hard_limit_usd":120.0,)" + both_json + "}",
       ExpectedError{FrameworkErrorCode::BudgetHardLimit, "Cumulative cost crossed the hard budget limit; call rejected",
                     R"({"hard_limit_usd":120.0})"}},
      {BudgetDecision::WorkerLimit, both, "worker", "worker_limit",
       R"({)" + both_json + R"(,"worker":"writer","worker_cost_usd":3.25})",
       ExpectedError{FrameworkErrorCode::BudgetWorkerLimit, "Worker exceeded its per-worker budget",
                     R"({"worker":"writer","worker_cost_usd":3.25})"}},
      {BudgetDecision::DagLimit, both, "dag", "dag_limit", R"({"dag_id":"run-7",)" + both_json + "}",
       ExpectedError{FrameworkErrorCode::BudgetDagLimit, "DAG exceeded its per-DAG budget", R"({"dag_id":"run-7"})"}},
      {BudgetDecision::ChargeFailed, both, std::nullopt, std::nullopt, "",
       ExpectedError{FrameworkErrorCode::InternalError, "budget charge failed, rejecting call", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(decision_name(c.decision));
    ModelCallBudget call;
    call.decision = c.decision;
    call.scope = c.scope;
    // From the expected texts: a per-call limit of 8192 tokens, soft 20.0 and hard 120.0. With an
    // estimate of 9000 tokens, the per-call error quotes 9000 against 8192.
    call.limits = BudgetLimits{8192, 20.0, 120.0};
    call.model = "claude-x";
    call.estimated_tokens = 9000;
    // Cumulative cost 21.5 and worker cost 3.25. The soft and hard payloads quote 21.5 and the
    // worker payload quotes 3.25. Error details keep fewer fields than the event payloads; the
    // hard-limit details, for example, hold only the limit.
    call.totals = FreshTotals{21.5, 3.25};
    const BudgetOutcome outcome = model_call_outcome(call);
    EXPECT_EQ(outcome.metric_kind, c.metric_kind);
    ASSERT_EQ(outcome.event.has_value(), c.event_type.has_value());
    if (outcome.event) {
      EXPECT_EQ(outcome.event->event_type, *c.event_type);
      EXPECT_EQ(agent_proto::json::dump(outcome.event->payload), c.payload);
    }
    ASSERT_EQ(outcome.error.has_value(), c.error.has_value());
    if (outcome.error) {
      EXPECT_EQ(outcome.error->code, c.error->code);
      EXPECT_EQ(outcome.error->message, c.error->message);
      // No budget error is marked retryable.
      EXPECT_FALSE(outcome.error->retryable);
      // An error without details compares as empty text.
      EXPECT_EQ(outcome.error->details ? agent_proto::json::dump(*outcome.error->details) : "", c.error->details);
    }
  }
}

// After the two charges the cumulative cost is 0.75 + 0.5 = 1.25. Soft and hard decisions read
// only that total, giving {1.25, 0}. WorkerLimit reads only the scope's worker: 0.75 for writer
// and 0 for a name never charged. DagLimit and Ok read nothing and stay at zeros.
TEST(BudgetOutcomeTest, ReadsAfreshOnlyTheTotalsTheDecisionQuotes) {
  const BudgetTracker tracker = BudgetTracker::create(0, 100, 200);
  ASSERT_EQ(charge(tracker, test_support::worker_scope("writer"), usage_costing(0.75)), BudgetDecision::Ok);
  ASSERT_EQ(charge(tracker, test_support::worker_scope("reader"), usage_costing(0.5)), BudgetDecision::Ok);
  struct Case {
    BudgetDecision decision;
    BudgetScope scope;
    FreshTotals expected;
  };
  const std::vector<Case> cases = {
      {BudgetDecision::SoftLimit, BudgetScope{}, {1.25, 0.0}},
      {BudgetDecision::HardLimit, test_support::worker_scope("writer"), {1.25, 0.0}},
      {BudgetDecision::WorkerLimit, test_support::worker_scope("writer"), {0.0, 0.75}},
      {BudgetDecision::WorkerLimit, test_support::worker_scope("nobody"), {0.0, 0.0}},
      {BudgetDecision::DagLimit, BudgetScope{"run-1", "writer"}, {0.0, 0.0}},
      {BudgetDecision::Ok, test_support::worker_scope("writer"), {0.0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(decision_name(c.decision));
    EXPECT_EQ(run_task(read_fresh_totals(tracker, c.decision, c.scope)), c.expected);
  }
}

// A call made once the hard limit has been reached is refused by the check before the call with
// the same metric, event and error as a charge that meets the limit, and nothing is charged.
TEST(BudgetOutcomeTest, TheCheckBeforeACallReportsTheHardLimitRow) {
  auto bus = observability::TelemetryBus::new_with_capacities(8, 8);
  ASSERT_TRUE(bus.has_value());
  const auto metrics = observability::MetricsHandle::create();
  // The hard limit is 1.0, so a charge of 1.5 meets it at once and is still counted, as the last
  // assertion shows.
  const BudgetTracker tracker = BudgetTracker::create(0, 100, 1.0);
  ASSERT_EQ(charge(tracker, BudgetScope{}, usage_costing(1.5)), BudgetDecision::HardLimit);

  // The check carries no usage, yet it answers with the latched hard limit.
  const auto decision = run_task(tracker.check_before_call());
  ASSERT_EQ(decision, BudgetDecision::HardLimit);
  const BudgetScope scope = test_support::worker_scope("writer");
  // The totals are read afresh, giving a cumulative cost of 1.5 that the payload below quotes.
  const auto totals = run_task(read_fresh_totals(tracker, *decision, scope));
  ASSERT_TRUE(totals.has_value());
  // Limits are taken from the tracker, so the payload quotes its hard limit of 1.0; the 100 is the
  // estimate.
  ModelCallBudget call{*decision, scope, tracker.limits(), "claude-x", 100, *totals};
  const auto error = report_outcome(model_call_outcome(call), metrics, *bus);

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, FrameworkErrorCode::BudgetHardLimit);
  EXPECT_EQ(error->message, "Cumulative cost crossed the hard budget limit; call rejected");
  EXPECT_NE(metrics.render().find("quelmo_budget_trips_total{kind=\"hard\"} 1\n"), std::string::npos);
  const auto events = bus->recent();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event.category, agent_proto::EventCategory::budget);
  EXPECT_EQ(events[0].event.event_type, "hard_limit");
  EXPECT_EQ(agent_proto::json::dump(events[0].event.data),
            R"({"cumulative_cost_usd":1.5,"hard_limit_usd":1.0,"scope":{"dag_id":null,"worker_name":"writer"}})");
  // The cumulative cost is still the 1.5 of the earlier charge: the check charged nothing.
  EXPECT_EQ(test_support::cumulative(tracker), usage_costing(1.5));
}

// Each row is reported into its own fresh metrics and bus. The counters are read in the order dag,
// hard, per_call, soft, worker, so a soft limit reads "0 0 0 1 0". ChargeFailed bumps no counter
// and publishes no event, yet it still returns an error.
TEST(BudgetOutcomeTest, ReportsOnlyWhatTheRowHolds) {
  struct Case {
    BudgetDecision decision;
    std::string trips;  // the budget-trip counters after the report, in label order
    std::size_t events;
    std::optional<FrameworkErrorCode> error;
  };
  const std::vector<Case> cases = {
      {BudgetDecision::Ok, "0 0 0 0 0", 0, std::nullopt},
      {BudgetDecision::SoftLimit, "0 0 0 1 0", 1, std::nullopt},
      {BudgetDecision::PerCallLimit, "0 0 1 0 0", 1, FrameworkErrorCode::BudgetPerCallLimit},
      {BudgetDecision::DagLimit, "1 0 0 0 0", 1, FrameworkErrorCode::BudgetDagLimit},
      {BudgetDecision::WorkerLimit, "0 0 0 0 1", 1, FrameworkErrorCode::BudgetWorkerLimit},
      {BudgetDecision::ChargeFailed, "0 0 0 0 0", 0, FrameworkErrorCode::InternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(decision_name(c.decision));
    auto bus = observability::TelemetryBus::new_with_capacities(8, 8);
    ASSERT_TRUE(bus.has_value());
    const auto metrics = observability::MetricsHandle::create();
    ModelCallBudget call;
    call.decision = c.decision;
    call.scope = BudgetScope{"run-1", "writer"};
    // Only decision and scope are set; limits, totals and estimate keep their defaults, since only
    // the metric, event count and error code are checked here.
    const auto error = report_outcome(model_call_outcome(call), metrics, *bus);
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.error);
    EXPECT_EQ(bus->recent().size(), c.events);
    std::string trips;
    for (const char* kind : {"dag", "hard", "per_call", "soft", "worker"}) {
      const std::string series = std::string("quelmo_budget_trips_total{kind=\"") + kind + "\"} ";
      const std::string text = metrics.render();
      const auto at = text.find(series);
      // Every kind's series must be rendered, even at zero.
      ASSERT_NE(at, std::string::npos) << kind;
      // One character after the series name is enough, because each counter here is either 0 or 1.
      trips += (trips.empty() ? "" : " ") + text.substr(at + series.size(), 1);
    }
    EXPECT_EQ(trips, c.trips);
  }
}

// Anything but an object gives the empty scope. Members that are not strings, and unknown members,
// are ignored. An empty string is still kept as a worker name.
TEST(BudgetScopeTest, ReadsTheScopeParameterLeniently) {
  struct Case {
    std::string name;
    std::optional<Json> parameter;
    BudgetScope expected;
  };
  const std::vector<Case> cases = {
      {"Absent", std::nullopt, BudgetScope{}},
      {"NotAnObject", Json::array({"run-1", "writer"}), BudgetScope{}},
      {"Text", Json("run-1"), BudgetScope{}},
      {"Both", Json::object({{"dag_id", "run-1"}, {"worker_name", "writer"}}), BudgetScope{"run-1", "writer"}},
      {"NonStringMembers", Json::object({{"dag_id", 7}, {"worker_name", nullptr}}), BudgetScope{}},
      {"OnlyWorker", Json::object({{"worker_name", ""}, {"other", "x"}}), BudgetScope{std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent parameter is passed as a null pointer.
    EXPECT_EQ(budget_store::scope_from_json(c.parameter ? &*c.parameter : nullptr), c.expected);
  }
  // A missing member is written out as JSON null.
  EXPECT_EQ(agent_proto::json::dump(budget_store::scope_to_json(BudgetScope{std::nullopt, "w"})),
            R"({"dag_id":null,"worker_name":"w"})");
}

}  // namespace
}  // namespace agent_runtime::budget
