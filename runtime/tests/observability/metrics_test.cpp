/*
 * Tests MetricsHandle, the runtime's fixed set of metric families, through its Prometheus text
 * rendering. A hand-written golden text pins the fresh output: family order, HELP and TYPE lines,
 * the series that exist from the start, and the build identity labels. Table-driven cases then
 * record one operation on a fresh handle and compare only the sample lines of the touched family,
 * using samples_of, so the rest of the text does not matter. Further tests cover the guards that
 * drop unusable amounts, label escaping, encoder failure text, state shared between copies,
 * concurrent recording and promtool's verdict on the output.
 */
#include "agent_runtime/observability/metrics.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/build_info.hpp"
#include "support/program_output.hpp"

extern char** environ;

namespace agent_runtime::observability {
namespace {

// The sample lines of `text` whose metric name is `name` or `name` followed by a suffix and
// labels ("name{", "name_bucket{", "name ").
std::vector<std::string> samples_of(const std::string& text, std::string_view name) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Comment lines are skipped before the prefix test, so a family's HELP and TYPE lines never
    // count as samples.
    if (line.starts_with("#") || !line.starts_with(name)) continue;
    // The character after the name decides the match. For name "foo", "foo{...}", "foo 1" and
    // "foo_bucket{...}" pass, but "foobar 1" does not. A line that is exactly the name reads '\0'
    // here and is left out.
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next == '{' || next == ' ' || next == '_') out.push_back(line);
  }
  return out;
}

// The rendering of a fresh handle, written out here independently of the code that builds it.
std::string fresh_golden() {
  // Families appear in registration order. An unlabelled family shows its single sample at 0. A
  // labelled family shows only HELP and TYPE until a series is touched, except the budget-trip
  // family, whose five kinds are listed at 0 in alphabetical order. kBuildCommit is spliced in, so
  // the golden follows whatever commit the build carries.
  return std::string(
             "# HELP quelmo_llm_completions_total Successful `llm.complete` calls, labeled by provider name. Provider "
             "label cardinality is bounded by the configured provider set.\n"
             "# TYPE quelmo_llm_completions_total counter\n"
             "# HELP quelmo_worker_dispatches_total Worker invocations via `worker.dispatch`, labeled by worker name. "
             "Worker label cardinality is bounded by the registered worker set.\n"
             "# TYPE quelmo_worker_dispatches_total counter\n"
             "# HELP quelmo_budget_trips_total Budget-limit trips, labeled by kind (soft / hard / per_call / worker / "
             "dag).\n"
             "# TYPE quelmo_budget_trips_total counter\n"
             "quelmo_budget_trips_total{kind=\"dag\"} 0\n"
             "quelmo_budget_trips_total{kind=\"hard\"} 0\n"
             "quelmo_budget_trips_total{kind=\"per_call\"} 0\n"
             "quelmo_budget_trips_total{kind=\"soft\"} 0\n"
             "quelmo_budget_trips_total{kind=\"worker\"} 0\n"
             "# HELP quelmo_active_dags Currently-executing DAG workflows.\n"
             "# TYPE quelmo_active_dags gauge\n"
             "quelmo_active_dags 0\n"
             "# HELP quelmo_connected_extensions Extensions currently connected over the UDS or WebSocket "
             "transport.\n"
             "# TYPE quelmo_connected_extensions gauge\n"
             "quelmo_connected_extensions 0\n"
             "# HELP quelmo_build_info Constant `1` with labels carrying the runtime's build identity.\n"
             "# TYPE quelmo_build_info gauge\n"
             "quelmo_build_info{version=\"0.1.6\",commit=\"") +
         std::string(kBuildCommit) +
         "\"} 1\n"
         "# HELP quelmo_webhooks_received_total Webhook ingress requests received, labeled by webhook name. "
         "Cardinality bounded by the registered webhook set.\n"
         "# TYPE quelmo_webhooks_received_total counter\n"
         "# HELP quelmo_webhooks_rejected_total Webhook ingress requests rejected, labeled by webhook name + reason "
         "(`unknown_webhook`, `body_too_large`, `replay`, `dispatch_failed`).\n"
         "# TYPE quelmo_webhooks_rejected_total counter\n"
         "# HELP quelmo_webhooks_in_flight Webhook ingress requests currently being dispatched (per webhook "
         "name).\n"
         "# TYPE quelmo_webhooks_in_flight gauge\n"
         "# HELP quelmo_outbound_events_emitted_total Outbound-event-bus events accepted by the runtime "
         "(post-dedupe), labeled by event name. Cardinality bounded by the registered event-name vocabulary.\n"
         "# TYPE quelmo_outbound_events_emitted_total counter\n"
         "# HELP quelmo_outbound_events_delivered_total Outbound-event-bus deliveries that succeeded, labeled by "
         "event name + subscriber name.\n"
         "# TYPE quelmo_outbound_events_delivered_total counter\n"
         "# HELP quelmo_outbound_events_dropped_total Outbound-event-bus events dropped, labeled by event name + "
         "reason (`no_subscriber`, `retry_exhausted`, `replay`).\n"
         "# TYPE quelmo_outbound_events_dropped_total counter\n"
         "# HELP quelmo_outbound_events_in_flight Outbound-event-bus deliveries currently in flight (per event "
         "name).\n"
         "# TYPE quelmo_outbound_events_in_flight gauge\n"
         "# HELP quelmo_schedules_fired_total Cron-trigger fires accepted by the runtime (post catch-up "
         "handling), labeled by schedule name. Cardinality bounded by the registered schedule set.\n"
         "# TYPE quelmo_schedules_fired_total counter\n"
         "# HELP quelmo_schedules_skipped_total Cron-trigger fires dropped, labeled by schedule name + reason "
         "(`max_inflight_exceeded`, `missed_fire_skip`).\n"
         "# TYPE quelmo_schedules_skipped_total counter\n"
         "# HELP quelmo_schedules_in_flight Cron-trigger fires currently dispatching their DAG (per schedule "
         "name).\n"
         "# TYPE quelmo_schedules_in_flight gauge\n"
         "# HELP quelmo_schedules_fire_lag_seconds Cron-trigger fire lag (fired_at minus scheduled_for) in "
         "seconds, labeled by schedule name.\n"
         "# TYPE quelmo_schedules_fire_lag_seconds histogram\n"
         "# HELP quelmo_conversations_active Currently-open multi-agent conversation rooms (P52 / ADR-061).\n"
         "# TYPE quelmo_conversations_active gauge\n"
         "quelmo_conversations_active 0\n"
         "# HELP quelmo_conversation_turns_total Conversation turns recorded, labeled by conversation name + "
         "sender + turn type.\n"
         "# TYPE quelmo_conversation_turns_total counter\n"
         "# HELP quelmo_conversation_terminations_total Conversation rooms closed, labeled by termination reason "
         "(turn_cap / consecutive_passes / convergence_count / silent_for / all_have_spoken_once / manual / "
         "cost_cap / token_cap / predicate / participant_crash).\n"
         "# TYPE quelmo_conversation_terminations_total counter\n"
         "# HELP quelmo_conversation_cost_usd_sum Cumulative USD cost across every turn in a conversation, "
         "labeled by name.\n"
         "# TYPE quelmo_conversation_cost_usd_sum counter\n"
         "# HELP quelmo_conversation_tokens_total Cumulative LLM tokens accumulated across every turn in a "
         "conversation, labeled by name.\n"
         "# TYPE quelmo_conversation_tokens_total counter\n"
         "# HELP quelmo_sandbox_denials_total Sandbox dispatch denials in `enforce` mode, labeled by capability "
         "(fs_read / fs_write / net / exec / env), scope, and framework error code.\n"
         "# TYPE quelmo_sandbox_denials_total counter\n"
         "# HELP quelmo_sandbox_audits_total Sandbox would-deny events in `audit` mode, labeled by capability, "
         "scope, action.\n"
         "# TYPE quelmo_sandbox_audits_total counter\n"
         "# HELP quelmo_sandbox_subprocess_active Sandboxed subprocesses currently running, by scope.\n"
         "# TYPE quelmo_sandbox_subprocess_active gauge\n";
}

// Records one series in every family of `metrics`.
void populate(const MetricsHandle& metrics) {
  // Families that have no record_* helper are driven directly through inner()'s members; the full
  // promtool test later checks that none was left empty.
  const MetricsHandleInner& m = metrics.inner();
  metrics.record_llm_completion("openai");
  metrics.record_worker_dispatch("summariser");
  metrics.record_budget_trip("hard");
  m.active_dags->series().set(2);
  m.connected_extensions->series().set(3);
  m.webhooks_received->with_label_values({"github"}).inc();
  m.webhooks_rejected->with_label_values({"github", "replay"}).inc();
  m.webhooks_in_flight->with_label_values({"github"}).inc();
  m.outbound_events_emitted->with_label_values({"run.done"}).inc();
  m.outbound_events_delivered->with_label_values({"run.done", "audit"}).inc();
  m.outbound_events_dropped->with_label_values({"run.done", "no_subscriber"}).inc();
  m.outbound_events_in_flight->with_label_values({"run.done"}).inc();
  metrics.record_schedule_fired("nightly");
  metrics.record_schedule_skipped("nightly", "missed_fire_skip");
  metrics.record_schedule_inflight_inc("nightly");
  // A lag of 0.2 s is finite and positive, so it is recorded unchanged and fills the buckets from
  // le 0.5 upward.
  metrics.observe_schedule_fire_lag("nightly", 0.2);
  m.conversations_active->series().inc();
  metrics.record_conversation_turn("standup", "alice", "speak");
  metrics.record_conversation_termination("turn_cap");
  metrics.record_conversation_cost("standup", 0.125);
  metrics.record_conversation_tokens("standup", 512);
  record_sandbox_denial(metrics, "net", "worker:fetch", "SANDBOX_DENIED");
  m.sandbox_audits->with_label_values({"fs_read", "worker:fetch", "would_deny"}).inc();
  m.sandbox_subprocess_active->with_label_values({"worker:fetch"}).inc();
}

TEST(MetricsTest, FreshHandleRendersTheGoldenText) {
  // Exact string equality: any change to a HELP text, to the family order or to the initial series
  // must also be made in fresh_golden.
  EXPECT_EQ(MetricsHandle::create().render(), fresh_golden());
}

TEST(MetricsTest, BuildIdentityIsTheVersionAndAFullCommitId) {
  // The version is pinned, and the commit must be exactly 40 lowercase hexadecimal characters, so
  // an abbreviated or uppercase id fails.
  EXPECT_EQ(kBuildVersion, "0.1.6");
  ASSERT_EQ(kBuildCommit.size(), 40u);
  for (char c : kBuildCommit) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

TEST(MetricsTest, EveryOperationChangesItsOwnSeries) {
  struct Case {
    std::string_view name;
    std::function<void(const MetricsHandle&)> record;
    std::string_view family;
    std::vector<std::string> samples;
  };
  // The budget-trip case expects all five pre-created kinds, with only per_call at 1, because
  // those series render even at zero; every other case expects one line.
  const std::vector<Case> cases = {
      {"LlmCompletion", [](const MetricsHandle& m) { m.record_llm_completion("anthropic"); },
       "quelmo_llm_completions_total", {"quelmo_llm_completions_total{provider=\"anthropic\"} 1"}},
      {"WorkerDispatch", [](const MetricsHandle& m) { m.record_worker_dispatch("w"); },
       "quelmo_worker_dispatches_total", {"quelmo_worker_dispatches_total{worker=\"w\"} 1"}},
      {"BudgetTripOfAKnownKind", [](const MetricsHandle& m) { m.record_budget_trip("per_call"); },
       "quelmo_budget_trips_total",
       {"quelmo_budget_trips_total{kind=\"dag\"} 0", "quelmo_budget_trips_total{kind=\"hard\"} 0",
        "quelmo_budget_trips_total{kind=\"per_call\"} 1", "quelmo_budget_trips_total{kind=\"soft\"} 0",
        "quelmo_budget_trips_total{kind=\"worker\"} 0"}},
      {"ScheduleFired", [](const MetricsHandle& m) { m.record_schedule_fired("nightly"); },
       "quelmo_schedules_fired_total", {"quelmo_schedules_fired_total{name=\"nightly\"} 1"}},
      {"ScheduleSkipped", [](const MetricsHandle& m) { m.record_schedule_skipped("nightly", "max_inflight_exceeded"); },
       "quelmo_schedules_skipped_total",
       {"quelmo_schedules_skipped_total{name=\"nightly\",reason=\"max_inflight_exceeded\"} 1"}},
      {"InflightUpAndDown",
       [](const MetricsHandle& m) {
         // Two increments and one decrement on the same label set leave 1, so inc and dec act on
         // one shared series.
         m.record_schedule_inflight_inc("a");
         m.record_schedule_inflight_inc("a");
         m.record_schedule_inflight_dec("a");
       },
       "quelmo_schedules_in_flight", {"quelmo_schedules_in_flight{name=\"a\"} 1"}},
      {"ConversationTurn", [](const MetricsHandle& m) { m.record_conversation_turn("c", "bob", "pass"); },
       "quelmo_conversation_turns_total",
       {"quelmo_conversation_turns_total{conversation=\"c\",sender=\"bob\",turn_type=\"pass\"} 1"}},
      {"ConversationTermination", [](const MetricsHandle& m) { m.record_conversation_termination("manual"); },
       "quelmo_conversation_terminations_total", {"quelmo_conversation_terminations_total{reason=\"manual\"} 1"}},
      {"SandboxDenial", [](const MetricsHandle& m) { record_sandbox_denial(m, "exec", "s", "SANDBOX_DENIED"); },
       "quelmo_sandbox_denials_total",
       {"quelmo_sandbox_denials_total{capability=\"exec\",scope=\"s\",code=\"SANDBOX_DENIED\"} 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle per case keeps counts from one case out of the next; copies of one handle would
    // share their values.
    const MetricsHandle metrics = MetricsHandle::create();
    c.record(metrics);
    EXPECT_EQ(samples_of(metrics.render(), c.family), c.samples);
  }
}

TEST(MetricsTest, GuardsIgnoreWhatCannotBeRecorded) {
  struct Case {
    std::string_view name;
    std::function<void(const MetricsHandle&)> record;
    std::string_view family;
    std::vector<std::string> samples;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::string lag = "quelmo_schedules_fire_lag_seconds";
  // Builds the nine lines a one-series lag histogram renders for name "n": seven cumulative bucket
  // lines, with le written as 0.005 … 600 and +Inf ("5" and "60" carry no decimal point), then
  // _sum, then _count, which equals the +Inf bucket.
  auto lag_samples = [&lag](std::vector<int> buckets, std::string_view sum) {
    const char* bounds[] = {"0.005", "0.05", "0.5", "5", "60", "600", "+Inf"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < 7; ++i) {
      out.push_back(lag + "_bucket{name=\"n\",le=\"" + bounds[i] + "\"} " + std::to_string(buckets[i]));
    }
    out.push_back(lag + "_sum{name=\"n\"} " + std::string(sum));
    out.push_back(lag + "_count{name=\"n\"} " + std::to_string(buckets[6]));
    return out;
  };
  // Cost guards drop zero, negative zero, negatives, NaN and infinity, so the family shows no
  // sample line at all, while the smallest subnormal is kept and rendered as 5e-324. Zero tokens
  // are dropped too, and 7 then 3 add up to 10.
  const std::vector<Case> cases = {
      {"CostZero", [](const MetricsHandle& m) { m.record_conversation_cost("c", 0.0); },
       "quelmo_conversation_cost_usd_sum", {}},
      {"CostNegativeZero", [](const MetricsHandle& m) { m.record_conversation_cost("c", -0.0); },
       "quelmo_conversation_cost_usd_sum", {}},
      {"CostNegative", [](const MetricsHandle& m) { m.record_conversation_cost("c", -1.0); },
       "quelmo_conversation_cost_usd_sum", {}},
      {"CostNaN", [](const MetricsHandle& m) { m.record_conversation_cost("c", std::nan("")); },
       "quelmo_conversation_cost_usd_sum", {}},
      {"CostInfinity", [inf](const MetricsHandle& m) { m.record_conversation_cost("c", inf); },
       "quelmo_conversation_cost_usd_sum", {}},
      {"CostQuarterTwice",
       [](const MetricsHandle& m) {
         m.record_conversation_cost("c", 0.25);
         m.record_conversation_cost("c", 0.25);
       },
       "quelmo_conversation_cost_usd_sum", {"quelmo_conversation_cost_usd_sum{conversation=\"c\"} 0.5"}},
      {"CostSubnormal",
       [](const MetricsHandle& m) { m.record_conversation_cost("c", std::numeric_limits<double>::denorm_min()); },
       "quelmo_conversation_cost_usd_sum", {"quelmo_conversation_cost_usd_sum{conversation=\"c\"} 5e-324"}},
      {"TokensZero", [](const MetricsHandle& m) { m.record_conversation_tokens("c", 0); },
       "quelmo_conversation_tokens_total", {}},
      {"TokensSevenThenThree",
       [](const MetricsHandle& m) {
         m.record_conversation_tokens("c", 7);
         m.record_conversation_tokens("c", 3);
       },
       "quelmo_conversation_tokens_total", {"quelmo_conversation_tokens_total{conversation=\"c\"} 10"}},
      {"LagNegative", [](const MetricsHandle& m) { m.observe_schedule_fire_lag("n", -2.5); }, lag,
       lag_samples({1, 1, 1, 1, 1, 1, 1}, "0")},
      {"LagNegativeZero", [](const MetricsHandle& m) { m.observe_schedule_fire_lag("n", -0.0); }, lag,
       lag_samples({1, 1, 1, 1, 1, 1, 1}, "0")},
      {"LagNaN", [](const MetricsHandle& m) { m.observe_schedule_fire_lag("n", std::nan("")); }, lag,
       lag_samples({1, 1, 1, 1, 1, 1, 1}, "0")},
      {"LagSixtyOne", [](const MetricsHandle& m) { m.observe_schedule_fire_lag("n", 61.0); }, lag,
       lag_samples({0, 0, 0, 0, 0, 1, 1}, "61")},
      {"LagBucketsAreCumulative",
       [](const MetricsHandle& m) {
         // Unlike cost, a negative, negative-zero or NaN lag is still counted, but as 0: all seven
         // buckets read 1 and the sum reads 0. Here each value from 0.001 to 1000 lands in a
         // different bucket, so the counts climb 1 to 7 and the sum is 1111.111.
         for (double seconds : {0.001, 0.01, 0.1, 1.0, 10.0, 100.0, 1000.0}) m.observe_schedule_fire_lag("n", seconds);
       },
       lag, lag_samples({1, 2, 3, 4, 5, 6, 7}, "1111.111")},
      {"InflightDecrementAlone", [](const MetricsHandle& m) { m.record_schedule_inflight_dec("n"); },
       "quelmo_schedules_in_flight", {"quelmo_schedules_in_flight{name=\"n\"} -1"}},
  };
  // The in-flight gauge has no floor: a decrement with no earlier increment creates the series and
  // renders -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricsHandle metrics = MetricsHandle::create();
    c.record(metrics);
    EXPECT_EQ(samples_of(metrics.render(), c.family), c.samples);
  }
}

TEST(MetricsTest, IgnoredAmountsCreateNoSeries) {
  const MetricsHandle metrics = MetricsHandle::create();
  // Every dropped amount must leave series_count at zero rather than a zero-valued series, which
  // is why the whole rendering still equals the fresh golden.
  for (double cost : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    metrics.record_conversation_cost("c", cost);
  }
  metrics.record_conversation_tokens("c", 0);
  EXPECT_EQ(metrics.inner().conversation_cost->series_count(), 0u);
  EXPECT_EQ(metrics.inner().conversation_tokens->series_count(), 0u);
  EXPECT_EQ(metrics.render(), fresh_golden());
}

TEST(MetricsTest, CostFamilyIsACounterNamedWithSum) {
  const MetricsHandle metrics = MetricsHandle::create();
  metrics.record_conversation_cost("c", 1.5);
  const std::string text = metrics.render();
  // The cost family is a float counter whose name already ends in _sum. The renderer must not
  // append _total, so the TYPE line and the sample use the name exactly as registered.
  EXPECT_NE(text.find("# TYPE quelmo_conversation_cost_usd_sum counter\n"), std::string::npos);
  EXPECT_NE(text.find("\nquelmo_conversation_cost_usd_sum{conversation=\"c\"} 1.5\n"), std::string::npos);
  EXPECT_EQ(text.find("quelmo_conversation_cost_usd_sum_total"), std::string::npos);
}

TEST(MetricsTest, LabelValuesAreEscapedInTheRendering) {
  struct Case {
    std::string_view name;
    std::string value;
    std::string written;
  };
  // Quote, backslash and line feed are backslash-escaped as the text format requires; valid
  // multi-byte UTF-8 passes through byte for byte.
  const std::vector<Case> cases = {
      {"Quote", "a \"b\"", "a \\\"b\\\""},
      {"Backslash", "a\\b", "a\\\\b"},
      {"LineFeed", "a\nb", "a\\nb"},
      {"NonAsciiLetters", "Gr\xC3\xBC\xC3\x9F" "e \xCE\xB1\xCE\xB2", "Gr\xC3\xBC\xC3\x9F" "e \xCE\xB1\xCE\xB2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricsHandle metrics = MetricsHandle::create();
    metrics.record_worker_dispatch(c.value);
    EXPECT_EQ(samples_of(metrics.render(), "quelmo_worker_dispatches_total"),
              std::vector<std::string>{"quelmo_worker_dispatches_total{worker=\"" + c.written + "\"} 1"});
  }
}

TEST(MetricsTest, NonUtf8LabelValueTurnsTheRenderingIntoItsFailureText) {
  const MetricsHandle metrics = MetricsHandle::create();
  // A lone 0xFF byte is not valid UTF-8. Instead of a partial text, render returns one fixed
  // comment line, 45 bytes in all.
  metrics.record_llm_completion("bad\xFF");
  const std::string text = metrics.render();
  EXPECT_EQ(text, "# prometheus encoder produced non-utf8 bytes\n");
  EXPECT_EQ(text.size(), 45u);
}

TEST(MetricsTest, EncoderFailureIsRenderedAsAComment) {
  MetricsRegistry registry;
  // The registry accepts a name with a space; the failure appears only at encode time, and
  // render_registry turns it into one comment line that quotes the bad name.
  ASSERT_TRUE(registry.register_family(std::make_shared<Metric<Gauge>>("bad name", "h")).has_value());
  EXPECT_EQ(render_registry(registry), "# prometheus encode failed: invalid metric name \"bad name\"\n");
}

TEST(MetricsTest, CopiesShareTheirValues) {
  const MetricsHandle first = MetricsHandle::create();
  // A copy refers to the same inner state as the handle it came from: one trip through each lands
  // on one series, which reads 2.
  const MetricsHandle copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
  copy.record_budget_trip("dag");
  first.record_budget_trip("dag");
  EXPECT_EQ(&first.inner(), &copy.inner());
  EXPECT_EQ(first.inner().budget_trips->with_label_values({"dag"}).value(), 2u);
  EXPECT_EQ(first.render(), copy.render());
}

TEST(MetricsTest, RecordingFromManyThreadsWhileRenderingKeepsEveryChange) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  const MetricsHandle metrics = MetricsHandle::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the handle. The labels "p" + (t*kEach+i) are unique
    // across threads, so 16000 distinct series must exist, and 16000 costs of 0.25 sum exactly to
    // 4000.
    threads.emplace_back([metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        metrics.record_worker_dispatch("shared");
        metrics.record_conversation_cost("c", 0.25);
        metrics.record_llm_completion("p" + std::to_string(t * kEach + i));
      }
    });
  }
  // Rendering runs while the threads record and is only checked for non-empty output; it exercises
  // gathering while new series are being created.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(metrics.render().empty());
  for (auto& thread : threads) thread.join();
  const std::string text = metrics.render();
  EXPECT_EQ(samples_of(text, "quelmo_worker_dispatches_total"),
            std::vector<std::string>{"quelmo_worker_dispatches_total{worker=\"shared\"} 16000"});
  EXPECT_EQ(samples_of(text, "quelmo_conversation_cost_usd_sum"),
            std::vector<std::string>{"quelmo_conversation_cost_usd_sum{conversation=\"c\"} 4000"});
  EXPECT_EQ(samples_of(text, "quelmo_llm_completions_total").size(), std::size_t{kThreads} * kEach);
}

// promtool's verdict on a text: its exit status and what it printed.
test_support::ProgramOutput run_promtool(const std::string& text) {
  // The process id in the file name keeps parallel test processes from writing to the same file.
  const std::string input_path =
      ::testing::TempDir() + "quelmo_metrics_" + std::to_string(::getpid()) + ".prom";
  // The temporary ofstream writes in binary mode and is flushed and closed at the end of this
  // statement, before promtool reads the file.
  std::ofstream(input_path, std::ios::binary) << text;
  auto result = test_support::run_program({QUELMO_PROMTOOL_PATH, "check", "metrics"}, input_path);
  // The file is removed whatever the verdict, since the result has already been captured.
  std::remove(input_path.c_str());
  return result;
}

TEST(MetricsTest, PromtoolAcceptsTheFreshRendering) {
  // An empty promtool path means the tool was not found at build time, and the test is then
  // skipped rather than failed.
  if (std::string_view(QUELMO_PROMTOOL_PATH).empty()) GTEST_SKIP() << "promtool not found; run scripts/install-deps";
  const test_support::ProgramOutput result = run_promtool(MetricsHandle::create().render());
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "");
}

TEST(MetricsTest, PromtoolFindsOnlyTheCostFamilyNameInAFullRendering) {
  if (std::string_view(QUELMO_PROMTOOL_PATH).empty()) GTEST_SKIP() << "promtool not found; run scripts/install-deps";
  const MetricsHandle metrics = MetricsHandle::create();
  populate(metrics);
  const std::string text = metrics.render();
  // Confirms that populate left no family empty, so promtool sees samples for every family.
  for (const auto& family : metrics.inner().registry.gather()) {
    EXPECT_FALSE(family.series.empty()) << family.desc->name;
  }
  const test_support::ProgramOutput result = run_promtool(text);
  // Exit status 3 with exactly these two lines: the only findings concern the cost family's _sum
  // name on a counter, so any new finding changes the output and fails the test.
  EXPECT_EQ(result.status, 3) << result.output;
  EXPECT_EQ(result.output,
            "quelmo_conversation_cost_usd_sum counter metrics should have \"_total\" suffix\n"
            "quelmo_conversation_cost_usd_sum non-histogram and non-summary metrics should not have \"_sum\" "
            "suffix\n");
}

}  // namespace
}  // namespace agent_runtime::observability
