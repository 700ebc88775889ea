/*
 * Defines the runtime's fixed set of Prometheus metric families and the handle used to update
 * them. build_inner registers every family in one registry when the handle is created. The record
 * methods then look up the series for their label values and change it. render_registry gathers
 * every family, encodes it as text and checks the result for UTF-8. It returns a comment line
 * rather than failing when encoding goes wrong.
 */
#include "agent_runtime/observability/metrics.hpp"

#include <cassert>
#include <cmath>
#include <utility>
#include <vector>

#include "agent_log/dispatch.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/build_info.hpp"
#include "agent_runtime/observability/text_encoder.hpp"

namespace agent_runtime::observability {
namespace {

constexpr std::string_view kMetricsLogTarget = "agent_runtime::observability";

// Registers `family` and returns it; the fixed families have distinct names, so a refusal is a
// defect of this file.
template <class Family>
std::shared_ptr<Family> add(MetricsRegistry& registry, std::shared_ptr<Family> family) {
  [[maybe_unused]] auto registered = registry.register_family(family);
  assert(registered.has_value());
  return family;
}

// The number of label names fixes the MetricVec arity at compile time. labelled<Counter>(r, "x",
// "h", "name", "reason") makes a MetricVec<Counter, 2>, and its later lookups pass two values.
template <class Value, class... Labels>
auto labelled(MetricsRegistry& registry, std::string name, std::string help, Labels... labels) {
  constexpr std::size_t kCount = sizeof...(Labels);
  auto family = std::make_shared<MetricVec<Value, kCount>>(std::move(name), std::move(help),
                                                           std::array<std::string, kCount>{std::string(labels)...});
  return add(registry, std::move(family));
}

// An unlabelled gauge with a single series, reached through series() rather than a label lookup.
auto gauge(MetricsRegistry& registry, std::string name, std::string help) {
  return add(registry, std::make_shared<Metric<Gauge>>(std::move(name), std::move(help)));
}

// Families are registered in the order written here, and gather returns them in that same order.
std::shared_ptr<MetricsHandleInner> build_inner() {
  auto inner = std::make_shared<MetricsHandleInner>();
  MetricsRegistry& r = inner->registry;
  inner->llm_completions = labelled<Counter>(r, "quelmo_llm_completions_total",
      "Successful `llm.complete` calls, labeled by provider name. Provider label cardinality is bounded by the "
      "configured provider set.", "provider");
  inner->worker_dispatches = labelled<Counter>(r, "quelmo_worker_dispatches_total",
      "Worker invocations via `worker.dispatch`, labeled by worker name. Worker label cardinality is bounded by the "
      "registered worker set.", "worker");
  inner->budget_trips = labelled<Counter>(r, "quelmo_budget_trips_total",
      "Budget-limit trips, labeled by kind (soft / hard / per_call / worker / dag).", "kind");
  inner->active_dags = gauge(r, "quelmo_active_dags", "Currently-executing DAG workflows.");
  inner->connected_extensions = gauge(r, "quelmo_connected_extensions",
      "Extensions currently connected over the UDS or WebSocket transport.");
  // build_info is not stored in the handle; the registry keeps it alive through the shared pointer
  // it holds.
  auto build_info = labelled<Gauge>(r, "quelmo_build_info",
      "Constant `1` with labels carrying the runtime's build identity.", "version", "commit");
  inner->webhooks_received = labelled<Counter>(r, "quelmo_webhooks_received_total",
      "Webhook ingress requests received, labeled by webhook name. Cardinality bounded by the registered webhook "
      "set.", "name");
  inner->webhooks_rejected = labelled<Counter>(r, "quelmo_webhooks_rejected_total",
      "Webhook ingress requests rejected, labeled by webhook name + reason (`unknown_webhook`, `body_too_large`, "
      "`replay`, `dispatch_failed`).", "name", "reason");
  inner->webhooks_in_flight = labelled<Gauge>(r, "quelmo_webhooks_in_flight",
      "Webhook ingress requests currently being dispatched (per webhook name).", "name");
  inner->outbound_events_emitted = labelled<Counter>(r, "quelmo_outbound_events_emitted_total",
      "Outbound-event-bus events accepted by the runtime (post-dedupe), labeled by event name. Cardinality bounded "
      "by the registered event-name vocabulary.", "name");
  inner->outbound_events_delivered = labelled<Counter>(r, "quelmo_outbound_events_delivered_total",
      "Outbound-event-bus deliveries that succeeded, labeled by event name + subscriber name.", "name", "subscriber");
  inner->outbound_events_dropped = labelled<Counter>(r, "quelmo_outbound_events_dropped_total",
      "Outbound-event-bus events dropped, labeled by event name + reason (`no_subscriber`, `retry_exhausted`, "
      "`replay`).", "name", "reason");
  inner->outbound_events_in_flight = labelled<Gauge>(r, "quelmo_outbound_events_in_flight",
      "Outbound-event-bus deliveries currently in flight (per event name).", "name");
  inner->schedules_fired = labelled<Counter>(r, "quelmo_schedules_fired_total",
      "Cron-trigger fires accepted by the runtime (post catch-up handling), labeled by schedule name. Cardinality "
      "bounded by the registered schedule set.", "name");
  inner->schedules_skipped = labelled<Counter>(r, "quelmo_schedules_skipped_total",
      "Cron-trigger fires dropped, labeled by schedule name + reason (`max_inflight_exceeded`, `missed_fire_skip`).",
      "name", "reason");
  inner->schedules_in_flight = labelled<Gauge>(r, "quelmo_schedules_in_flight",
      "Cron-trigger fires currently dispatching their DAG (per schedule name).", "name");
  // Registered directly rather than through labelled, because a histogram family also needs its
  // bucket bounds.
  inner->schedules_fire_lag = add(r, std::make_shared<MetricVec<Histogram, 1>>(
      "quelmo_schedules_fire_lag_seconds",
      "Cron-trigger fire lag (fired_at minus scheduled_for) in seconds, labeled by schedule name.",
      std::array<std::string, 1>{"name"}, std::vector<double>(std::begin(kFireLagBounds), std::end(kFireLagBounds))));
  inner->conversations_active = gauge(r, "quelmo_conversations_active",
      "Currently-open multi-agent conversation rooms (P52 / ADR-061).");
  inner->conversation_turns = labelled<Counter>(r, "quelmo_conversation_turns_total",
      "Conversation turns recorded, labeled by conversation name + sender + turn type.", "conversation", "sender",
      "turn_type");
  inner->conversation_terminations = labelled<Counter>(r, "quelmo_conversation_terminations_total",
      "Conversation rooms closed, labeled by termination reason (turn_cap / consecutive_passes / convergence_count "
      "/ silent_for / all_have_spoken_once / manual / cost_cap / token_cap / predicate / participant_crash).",
      "reason");
  inner->conversation_cost = labelled<FloatCounter>(r, "quelmo_conversation_cost_usd_sum",
      "Cumulative USD cost across every turn in a conversation, labeled by name.", "conversation");
  inner->conversation_tokens = labelled<Counter>(r, "quelmo_conversation_tokens_total",
      "Cumulative LLM tokens accumulated across every turn in a conversation, labeled by name.", "conversation");
  inner->sandbox_denials = labelled<Counter>(r, "quelmo_sandbox_denials_total",
      "Sandbox dispatch denials in `enforce` mode, labeled by capability (fs_read / fs_write / net / exec / env), "
      "scope, and framework error code.", "capability", "scope", "code");
  inner->sandbox_audits = labelled<Counter>(r, "quelmo_sandbox_audits_total",
      "Sandbox would-deny events in `audit` mode, labeled by capability, scope, action.", "capability", "scope",
      "action");
  inner->sandbox_subprocess_active = labelled<Gauge>(r, "quelmo_sandbox_subprocess_active",
      "Sandboxed subprocesses currently running, by scope.", "scope");

  // The build identity is published once as a single series with value 1.
  build_info->with_label_values({kBuildVersion, kBuildCommit}).set(1);
  // Looking up each trip kind creates its series, so all five appear at zero before any budget
  // trip is recorded.
  for (std::string_view kind : {"soft", "hard", "per_call", "worker", "dag"}) {
    [[maybe_unused]] Counter& series = inner->budget_trips->with_label_values({kind});
  }
  return inner;
}

}  // namespace

MetricsHandle MetricsHandle::create() { return MetricsHandle(build_inner()); }

// Output comes from render_registry, including its error comment lines.
std::string MetricsHandle::render() const { return render_registry(inner_->registry); }

// A provider value not seen before adds a new series; the family description relies on the
// configured provider set to bound them.
void MetricsHandle::record_llm_completion(std::string_view provider) const {
  inner_->llm_completions->with_label_values({provider}).inc();
}

void MetricsHandle::record_worker_dispatch(std::string_view worker) const {
  inner_->worker_dispatches->with_label_values({worker}).inc();
}

// kind is not restricted to the five pre-created values; any other string adds a series of its
// own.
void MetricsHandle::record_budget_trip(std::string_view kind) const {
  inner_->budget_trips->with_label_values({kind}).inc();
}

void MetricsHandle::record_schedule_fired(std::string_view name) const {
  inner_->schedules_fired->with_label_values({name}).inc();
}

void MetricsHandle::record_schedule_skipped(std::string_view name, std::string_view reason) const {
  inner_->schedules_skipped->with_label_values({name, reason}).inc();
}

void MetricsHandle::record_schedule_inflight_inc(std::string_view name) const {
  inner_->schedules_in_flight->with_label_values({name}).inc();
}

void MetricsHandle::record_schedule_inflight_dec(std::string_view name) const {
  // Meant to pair with record_schedule_inflight_inc for the same name, so the gauge returns to its
  // earlier value.
  inner_->schedules_in_flight->with_label_values({name}).dec();
}

void MetricsHandle::observe_schedule_fire_lag(std::string_view name, double lag_seconds) const {
  // A fire cannot be early: negative lags (and NaN, and negative zero) are observed as 0.
  const double lag = (std::isnan(lag_seconds) || lag_seconds <= 0.0) ? 0.0 : lag_seconds;
  inner_->schedules_fire_lag->with_label_values({name}).observe(lag);
}

void MetricsHandle::record_conversation_turn(std::string_view conversation, std::string_view sender,
                                             std::string_view turn_type) const {
  inner_->conversation_turns->with_label_values({conversation, sender, turn_type}).inc();
}

void MetricsHandle::record_conversation_cost(std::string_view conversation, double cost_usd) const {
  // Only a positive finite amount is recorded; the check comes before the lookup so that an
  // ignored amount creates no series.
  if (!std::isfinite(cost_usd) || !(cost_usd > 0.0)) return;
  inner_->conversation_cost->with_label_values({conversation}).inc_by(cost_usd);
}

void MetricsHandle::record_conversation_tokens(std::string_view conversation, std::uint64_t tokens) const {
  // A zero count returns early, so a turn that used no tokens creates no series.
  if (tokens == 0) return;
  inner_->conversation_tokens->with_label_values({conversation}).inc_by(tokens);
}

void MetricsHandle::record_conversation_termination(std::string_view reason) const {
  inner_->conversation_terminations->with_label_values({reason}).inc();
}

// A free function that goes through inner() to reach the sandbox denial family directly.
void record_sandbox_denial(const MetricsHandle& metrics, std::string_view capability, std::string_view scope,
                           std::string_view code) {
  metrics.inner().sandbox_denials->with_label_values({capability, scope, code}).inc();
}

// Failures log an error and return a body made only of a "#" comment line, so a scrape still
// receives valid metrics text.
std::string render_registry(const MetricsRegistry& registry) {
  const std::vector<FamilySnapshot> families = registry.gather();
  auto encoded = encode_text(families);
  if (!encoded) {
    agent_log::error(kMetricsLogTarget, "prometheus text encode failed", {{"err", encoded.error().message}});
    return "# prometheus encode failed: " + encoded.error().message + "\n";
  }
  // Label values come from callers and are written byte for byte, so the text is checked whole.
  if (!agent_proto::text::is_valid_utf8(*encoded)) {
    agent_log::error(kMetricsLogTarget, "prometheus encoder produced non-utf8 bytes",
                     {{"err", "the text is not well-formed UTF-8"}});
    // None of the rejected text is returned, only the comment line.
    return "# prometheus encoder produced non-utf8 bytes\n";
  }
  return std::move(*encoded);
}

}  // namespace agent_runtime::observability
