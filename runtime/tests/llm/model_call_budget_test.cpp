// The measuring and paying steps of a model call on a real server and tracker: the checks before
// the provider call, the scope in errors and events, the usage recording, and every outcome of
// the charge over each form of the budget store.

#include "agent_runtime/llm/model_call_budget.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/llm/context_tokens.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "budget/budget_forms.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"

namespace agent_runtime::llm {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::UsageStats;
using budget_store::BudgetScope;
using server::RuntimeServer;
using test_support::run_task;

// The largest count, used as a max_tokens whose sum must saturate and as a token count the budget
// store cannot hold.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// What a step left behind: its error, the budget trips counted and the events emitted.
struct Observed {
  // Left empty when the step answered success.
  std::optional<FrameworkError> error;
  std::vector<std::string> trips;   // "kind=count" for every kind counted at least once
  std::vector<std::string> events;  // "category event_type payload"
};

// Scans the rendered metrics text for each trips-counter line. The value starts three characters
// past the closing quote of the kind, skipping the quote, brace and space, so the line
// kind="hard"} 1 yields "hard=1". Kinds at zero are skipped, so a step that trips nothing gives an
// empty list whichever kinds the exporter prints. The search resumes one past each match, so every
// line is read once.
std::vector<std::string> trips_of(const observability::MetricsHandle& metrics) {
  std::vector<std::string> trips;
  const std::string rendered = metrics.render();
  const std::string prefix = "quelmo_budget_trips_total{kind=\"";
  for (std::size_t at = rendered.find(prefix); at != std::string::npos; at = rendered.find(prefix, at + 1)) {
    const std::size_t kind_end = rendered.find('"', at + prefix.size());
    const std::size_t line_end = rendered.find('\n', kind_end);
    const std::string count = rendered.substr(kind_end + 3, line_end - kind_end - 3);
    if (count != "0") trips.push_back(rendered.substr(at + prefix.size(), kind_end - at - prefix.size()) + "=" + count);
  }
  return trips;
}

// Only the two categories these tests expect get names; any other prints "other", which no
// expected row contains, so a stray category fails the comparison.
std::string_view category_name(agent_proto::EventCategory category) {
  switch (category) {
    case agent_proto::EventCategory::agent:
      return "agent";
    case agent_proto::EventCategory::budget:
      return "budget";
    default:
      return "other";
  }
}

// Renders each recent event as category, type and compact JSON data, the exact form of every
// expected events row, in the order recent() returns them.
std::vector<std::string> events_of(const observability::TelemetryBus& bus) {
  std::vector<std::string> events;
  for (const auto& stamped : bus.recent()) {
    events.push_back(std::string(category_name(stamped.event.category)) + " " + stamped.event.event_type + " " +
                     agent_proto::json::dump(stamped.event.data));
  }
  return events;
}

// Gathers the error, trips and events after one step; the error is moved out of the outcome, which
// is taken by value.
Observed observe(const RuntimeServer& server, std::expected<void, FrameworkError> outcome) {
  Observed observed;
  if (!outcome) observed.error = std::move(outcome).error();
  observed.trips = trips_of(server.metrics());
  observed.events = events_of(server.telemetry());
  return observed;
}

// An error without details renders as the empty string, which rows without details expect.
std::string details_of(const FrameworkError& error) {
  return error.details ? agent_proto::json::dump(*error.details) : "";
}

class ModelCallBudgetTest : public ::testing::Test {
 protected:
  // Each call builds a new server from the base config with only the budget section replaced, so
  // trips, events and charges never carry over between rows.
  std::shared_ptr<const RuntimeServer> server_with(config::BudgetConfig budget) {
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.budget = std::move(budget);
    return std::make_shared<const RuntimeServer>(builder_.build(std::move(config)));
  }

  test_support::ServerBuilder builder_;
};

// The per-call limit before the call: 0 never refuses; otherwise the requested tokens (estimate
// plus `max_tokens`, or 4096) may reach the limit but not pass it. A refusal counts one trip,
// emits one event with the call's scope and answers the error, whose details quote the limit.
TEST_F(ModelCallBudgetTest, PerCallLimitBeforeTheCall) {
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    std::string context_text;  // one user text block, none when empty
    std::optional<std::uint64_t> max_tokens;
    // The raw scope value for scope_from_json; nullopt stands for no parameter at all.
    std::optional<Json> scope_parameter;
    std::vector<std::string> trips;
    std::vector<std::string> events;
    std::optional<std::string> message;
    std::string details;
  };
  // How a scope with neither run id nor worker name appears in event data: both members present as
  // null.
  const std::string absent_scope = R"("scope":{"dag_id":null,"worker_name":null})";
  // Tracing "OneTokenOver": "abcd" is 4 bytes, 4 / 4 = 1 estimated token, plus max_tokens 5000
  // gives 5001, one past the 5000 limit. "LargestAllowanceSaturates": 1 plus kMax stays at kMax
  // instead of wrapping to 0, so it is refused. "NumberScopeNamesNothing": an empty context gives
  // 0 plus the default 4096, past a limit of 10.
  const std::vector<Case> cases = {
      {"NoLimitNeverRefuses", 0, std::string(4000, 'x'), kMax, std::nullopt, {}, {}, std::nullopt, ""},
      {"DefaultAllowanceFitsExactly", 5000, "", std::nullopt, std::nullopt, {}, {}, std::nullopt, ""},
      {"OneTokenOver", 5000, "abcd", 5000, Json{{"dag_id", "run-7"}, {"worker_name", "writer"}}, {"per_call=1"},
       {R"(budget per_call {"estimated_tokens":5001,"model":"the-model","scope":{"dag_id":"run-7","worker_name":"writer"}})"},
       "Estimated tokens (5001) exceeds per-call limit",
       R"({"estimated_tokens":5001,"model":"the-model","per_call_max_tokens":5000})"},
      {"LargestAllowanceSaturates", 5000, "abcd", kMax, std::nullopt, {"per_call=1"},
       {R"(budget per_call {"estimated_tokens":18446744073709551615,"model":"the-model",)" + absent_scope + "}"},
       "Estimated tokens (18446744073709551615) exceeds per-call limit",
       R"({"estimated_tokens":18446744073709551615,"model":"the-model","per_call_max_tokens":5000})"},
      // A scope parameter that is not an object names nothing.
      {"NumberScopeNamesNothing", 10, "", std::nullopt, Json(7), {"per_call=1"},
       {R"(budget per_call {"estimated_tokens":4096,"model":"the-model",)" + absent_scope + "}"},
       "Estimated tokens (4096) exceeds per-call limit",
       R"({"estimated_tokens":4096,"model":"the-model","per_call_max_tokens":10})"},
      // An empty text is a given name.
      {"EmptyRunIdIsKept", 10, "", std::nullopt, Json{{"dag_id", ""}}, {"per_call=1"},
       {R"(budget per_call {"estimated_tokens":4096,"model":"the-model","scope":{"dag_id":"","worker_name":null}})"},
       "Estimated tokens (4096) exceeds per-call limit",
       R"({"estimated_tokens":4096,"model":"the-model","per_call_max_tokens":10})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::BudgetConfig budget;
    budget.per_call_max_tokens = c.limit;
    const auto server = server_with(budget);
    agent_proto::Context context;
    if (!c.context_text.empty()) {
      context.messages.push_back({agent_proto::Role::user, {agent_proto::ContentBlock::Text{c.context_text}}});
    }
    // The requested count comes from the same helpers the runtime uses, so each row states only
    // its context and max_tokens and the expected numbers follow from them.
    const std::uint64_t requested = requested_tokens(estimate_context_tokens(context), c.max_tokens);
    // A null pointer stands for an absent scope parameter.
    const BudgetScope scope = budget_store::scope_from_json(c.scope_parameter ? &*c.scope_parameter : nullptr);
    // The task's result must be present before its inner outcome, success or error, is observed.
    auto checked = run_task(check_call_budget(server, "the-model", requested, scope));
    ASSERT_TRUE(checked.has_value());
    const Observed observed = observe(*server, std::move(*checked));
    EXPECT_EQ(observed.trips, c.trips);
    EXPECT_EQ(observed.events, c.events);
    // Error presence must match the row before its fields are read, so a row expecting success
    // never reads an absent error.
    ASSERT_EQ(observed.error.has_value(), c.message.has_value());
    if (observed.error) {
      EXPECT_EQ(observed.error->code, FrameworkErrorCode::BudgetPerCallLimit);
      EXPECT_EQ(observed.error->message, *c.message);
      EXPECT_EQ(details_of(*observed.error), c.details);
      EXPECT_FALSE(observed.error->retryable);
    }
    // The check charges nothing.
    EXPECT_EQ(test_support::cumulative(server->budget()), UsageStats{});
  }
}

// Once the cumulative cost has reached the hard limit, the check before a call refuses it with
// the hard-limit row, charging nothing; below the limit it passes.
TEST_F(ModelCallBudgetTest, HardLimitAlreadyReachedRefusesBeforeTheCall) {
  // The soft limit is set above the hard one, so the charge of exactly 1.0 below meets the hard
  // limit first; its HardLimit decision shows that reaching the limit counts as crossing it.
  config::BudgetConfig budget;
  budget.soft_limit_usd = 5.0;
  budget.hard_limit_usd = 1.0;
  const auto server = server_with(budget);
  const BudgetScope scope{std::nullopt, "writer"};
  // With nothing charged yet the same check passes, and the single event observed later shows this
  // passing check emitted none.
  const auto below = run_task(check_call_budget(server, "m", 10, scope));
  ASSERT_TRUE(below && below->has_value());
  // The charge goes straight to the tracker with an empty scope; the event observed afterwards
  // carries the check's scope with worker "writer", so it comes from the refused check, not from
  // this charge.
  ASSERT_EQ(test_support::charge(server->budget(), BudgetScope{}, test_support::usage_costing(1.0)),
            budget::BudgetDecision::HardLimit);

  auto checked = run_task(check_call_budget(server, "m", 10, scope));
  ASSERT_TRUE(checked.has_value());
  const Observed observed = observe(*server, std::move(*checked));
  ASSERT_TRUE(observed.error.has_value());
  EXPECT_EQ(observed.error->code, FrameworkErrorCode::BudgetHardLimit);
  EXPECT_EQ(observed.error->message, "Cumulative cost crossed the hard budget limit; call rejected");
  EXPECT_EQ(details_of(*observed.error), R"({"hard_limit_usd":1.0})");
  EXPECT_EQ(observed.trips, std::vector<std::string>{"hard=1"});
  EXPECT_EQ(observed.events,
            std::vector<std::string>{
                R"(budget hard_limit {"cumulative_cost_usd":1.0,"hard_limit_usd":1.0,"scope":{"dag_id":null,"worker_name":"writer"}})"});
  // The refusal adds no cost: the total stays at the 1.0 charged directly.
  EXPECT_EQ(test_support::cumulative(server->budget()).cost_usd, 1.0);
}

// An error gains the call's scope in its details, whatever details it had; nothing else of it
// changes.
TEST(AnnotateScopeTest, DetailsCarryTheScope) {
  struct Case {
    std::string_view name;
    std::optional<Json> details;
    std::string expected;
  };
  // Object details keep their members and gain the scope; text or null details are replaced by an
  // object holding only the scope; a scope member already present is overwritten.
  const std::vector<Case> cases = {
      {"NoDetails", std::nullopt, R"({"scope":{"dag_id":"run-1","worker_name":null}})"},
      {"ObjectKept", Json{{"model", "m"}, {"status", 429}},
       R"({"model":"m","scope":{"dag_id":"run-1","worker_name":null},"status":429})"},
      {"TextDropped", Json("upstream said no"), R"({"scope":{"dag_id":"run-1","worker_name":null}})"},
      {"NullDropped", Json(nullptr), R"({"scope":{"dag_id":"run-1","worker_name":null}})"},
      {"ScopeReplaced", Json{{"scope", "theirs"}}, R"({"scope":{"dag_id":"run-1","worker_name":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every other field is set to a value apart from its default, so the checks below show
    // annotate_scope carries each one over unchanged.
    FrameworkError error(FrameworkErrorCode::ProviderRateLimited, "slow down");
    error.details = c.details;
    error.retryable = true;
    error.partial_output = Json("half");
    // The absent worker name prints as null inside the scope object.
    const FrameworkError annotated = annotate_scope(error, BudgetScope{"run-1", std::nullopt});
    EXPECT_EQ(details_of(annotated), c.expected);
    EXPECT_EQ(annotated.code, FrameworkErrorCode::ProviderRateLimited);
    EXPECT_EQ(annotated.message, "slow down");
    EXPECT_TRUE(annotated.retryable);
    EXPECT_EQ(annotated.partial_output, Json("half"));
  }
}

// A completed call counts one completion for its provider label and emits "llm_call" with the
// priced usage and the model's prices; a model without prices says so.
TEST_F(ModelCallBudgetTest, UsageRecordingForPricedAndUnpricedModels) {
  struct Case {
    std::string_view name;
    std::string model;
    std::string provider;
    UsageStats usage;
    std::string event;
  };
  // The cost is taken from the usage as given, not computed here. A priced model reports its
  // per-million prices with "pricing":"static"; an unknown model reports zero prices and
  // "unknown". Only the first two counts of UsageStats appear in the event, as tokens_in and
  // tokens_out. In "CostNotFinite" an infinite cost is written as null.
  const std::vector<Case> cases = {
      {"Priced", "claude-sonnet-4-20250514", "anthropic", UsageStats{1000, 50, 200, 300, 0.00525},
       R"(agent llm_call {"cost_per_1m_input":3.0,"cost_per_1m_output":15.0,"cost_usd":0.00525,)"
       R"("model":"claude-sonnet-4-20250514","pricing":"static","provider":"anthropic",)"
       R"("scope":{"dag_id":"run-2","worker_name":"w"},"tokens_in":1000,"tokens_out":50})"},
      {"Unpriced", "local/llama", "openai_compat", UsageStats{7, 3, 0, 0, 0.0},
       R"(agent llm_call {"cost_per_1m_input":0.0,"cost_per_1m_output":0.0,"cost_usd":0.0,)"
       R"("model":"local/llama","pricing":"unknown","provider":"openai_compat",)"
       R"("scope":{"dag_id":"run-2","worker_name":"w"},"tokens_in":7,"tokens_out":3})"},
      {"CostNotFinite", "local/llama", "openai_compat",
       UsageStats{1, 1, 0, 0, std::numeric_limits<double>::infinity()},
       R"(agent llm_call {"cost_per_1m_input":0.0,"cost_per_1m_output":0.0,"cost_usd":null,)"
       R"("model":"local/llama","pricing":"unknown","provider":"openai_compat",)"
       R"("scope":{"dag_id":"run-2","worker_name":"w"},"tokens_in":1,"tokens_out":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row, so the event list holds only this row's recording and the completion
    // counter starts from zero.
    const auto server = server_with(config::BudgetConfig{});
    record_model_usage(*server, c.model, c.provider, c.usage, BudgetScope{"run-2", "w"});
    EXPECT_EQ(events_of(server->telemetry()), std::vector<std::string>{c.event});
    // The provider label's counter must read exactly 1 after one recording.
    EXPECT_NE(server->metrics().render().find("quelmo_llm_completions_total{provider=\"" + c.provider + "\"} 1\n"),
              std::string::npos);
    // Counting a completion is not a budget trip.
    EXPECT_TRUE(trips_of(server->metrics()).empty());
  }
}

// Every decision of a real tracker through the charge step, over each form of the store: the
// call is paid for first, then the crossed limit's trip, event and error follow.
class ChargeStepTest : public test_support::BudgetFormTest {
 protected:
  // The budget store comes from the test parameter through fresh_tracker; this builder supplies
  // the rest of the server.
  test_support::ServerBuilder builder_;
};

// Limits are soft 1.0, hard 2.0, "writer" 0.5 and "run-1" 0.25, and each row crosses one of them.
// Tracing: 0.25 stays under all; 1.5 passes soft only and gets a warning with no error; 2.5 passes
// hard; 0.75 by "writer" passes its 0.5 worker limit while staying under hard; 0.5 on "run-1"
// passes its 0.25 dag limit, and "reader" has no worker limit. Every crossed limit still leaves
// the cost charged.
TEST_P(ChargeStepTest, EveryOutcomeOfTheCharge) {
  struct Case {
    std::string_view name;
    BudgetScope scope;
    UsageStats usage;
    std::vector<std::string> trips;
    std::vector<std::string> events;
    std::optional<FrameworkErrorCode> code;
    std::string message;
    std::string details;
    double charged_usd;
  };
  const std::vector<Case> cases = {
      {"WithinBudget", BudgetScope{}, test_support::usage_costing(0.25), {}, {}, std::nullopt, "", "", 0.25},
      {"SoftLimit", BudgetScope{}, test_support::usage_costing(1.5), {"soft=1"},
       {R"(budget warning {"cumulative_cost_usd":1.5,"scope":{"dag_id":null,"worker_name":null},"soft_limit_usd":1.0})"},
       std::nullopt, "", "", 1.5},
      {"HardLimit", BudgetScope{"run-9", std::nullopt}, test_support::usage_costing(2.5), {"hard=1"},
       {R"(budget hard_limit {"cumulative_cost_usd":2.5,"hard_limit_usd":2.0,"scope":{"dag_id":"run-9","worker_name":null}})"},
       FrameworkErrorCode::BudgetHardLimit, "Cumulative cost crossed the hard budget limit; call rejected",
       R"({"hard_limit_usd":2.0})", 2.5},
      {"WorkerLimit", BudgetScope{std::nullopt, "writer"}, test_support::usage_costing(0.75), {"worker=1"},
       {R"(budget worker_limit {"scope":{"dag_id":null,"worker_name":"writer"},"worker":"writer","worker_cost_usd":0.75})"},
       FrameworkErrorCode::BudgetWorkerLimit, "Worker exceeded its per-worker budget",
       R"({"worker":"writer","worker_cost_usd":0.75})", 0.75},
      {"DagLimit", BudgetScope{"run-1", "reader"}, test_support::usage_costing(0.5), {"dag=1"},
       {R"(budget dag_limit {"dag_id":"run-1","scope":{"dag_id":"run-1","worker_name":"reader"}})"},
       FrameworkErrorCode::BudgetDagLimit, "DAG exceeded its per-DAG budget", R"({"dag_id":"run-1"})", 0.5},
      // A counter the store cannot hold: nothing is counted, and the call is refused without a
      // trip or an event.
      {"ChargeFailed", BudgetScope{}, UsageStats{kMax, 1, 0, 0, 0.1}, {}, {}, FrameworkErrorCode::InternalError,
       "budget charge failed, rejecting call", "", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.budget.soft_limit_usd = 1.0;
    config.budget.hard_limit_usd = 2.0;
    config.budget.worker_limits_usd = {{"writer", 0.5}};
    config.budget.dag_limits_usd = {{"run-1", 0.25}};
    // The store form under test supplies a tracker with the same soft 1.0 and hard 2.0 as the
    // config, attached through with_budget_tracker.
    const auto server = std::make_shared<const RuntimeServer>(
        builder_.build(std::move(config)).with_budget_tracker(fresh_tracker(1.0, 2.0)));

    // The step charges first and only then judges the decision, so every row, refused or not,
    // leaves its cost in the cumulative total except the failed charge.
    auto charged = run_task(charge_model_call(server, c.usage, c.scope));
    ASSERT_TRUE(charged.has_value());
    const Observed observed = observe(*server, std::move(*charged));
    EXPECT_EQ(observed.trips, c.trips);
    EXPECT_EQ(observed.events, c.events);
    ASSERT_EQ(observed.error.has_value(), c.code.has_value());
    if (observed.error) {
      EXPECT_EQ(observed.error->code, *c.code);
      EXPECT_EQ(observed.error->message, c.message);
      EXPECT_EQ(details_of(*observed.error), c.details);
      EXPECT_FALSE(observed.error->retryable);
    }
    // Paid for whatever the answer.
    EXPECT_EQ(test_support::cumulative(server->budget()).cost_usd, c.charged_usd);
  }
}

// Runs the whole table once per store form, in memory, SQLite and PostgreSQL, with form_name
// naming each instance.
INSTANTIATE_TEST_SUITE_P(Stores, ChargeStepTest,
                         testing::Values(test_support::in_memory_form(), test_support::sqlite_form(),
                                         test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::llm
