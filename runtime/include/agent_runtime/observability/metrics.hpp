#pragma once

// The runtime's single metrics recorder. `MetricsHandle` owns one registry with the runtime's 25
// metric families, offers one recording operation per event other subsystems report (model
// completions, worker dispatches, budget trips, schedule fires, conversation turns, sandbox
// denials) and renders the registry as Prometheus text for the "/metrics" route. Families without
// an operation here are changed directly through `inner()` by the subsystem that owns each
// quantity. Nothing is ever removed or reset; no operation fails.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent_runtime/observability/metric_family.hpp"
#include "agent_runtime/observability/metric_values.hpp"
#include "agent_runtime/observability/metrics_registry.hpp"

namespace agent_runtime::observability {

// The bucket bounds, in seconds, of "quelmo_schedules_fire_lag_seconds".
inline constexpr double kFireLagBounds[] = {0.005, 0.05, 0.5, 5.0, 60.0, 600.0};

// The registry and a handle on each kept family, in the order the families are created and
// rendered. "quelmo_build_info" sits between `connected_extensions` and `webhooks_received` in
// that order; it is registered but not kept, since it is set once at construction.
struct MetricsHandleInner {
  MetricsRegistry registry;

  std::shared_ptr<MetricVec<Counter, 1>> llm_completions;       // quelmo_llm_completions_total{provider}
  std::shared_ptr<MetricVec<Counter, 1>> worker_dispatches;     // quelmo_worker_dispatches_total{worker}
  std::shared_ptr<MetricVec<Counter, 1>> budget_trips;          // quelmo_budget_trips_total{kind}
  std::shared_ptr<Metric<Gauge>> active_dags;                   // quelmo_active_dags
  std::shared_ptr<Metric<Gauge>> connected_extensions;          // quelmo_connected_extensions
  std::shared_ptr<MetricVec<Counter, 1>> webhooks_received;     // quelmo_webhooks_received_total{name}
  std::shared_ptr<MetricVec<Counter, 2>> webhooks_rejected;     // quelmo_webhooks_rejected_total{name,reason}
  std::shared_ptr<MetricVec<Gauge, 1>> webhooks_in_flight;      // quelmo_webhooks_in_flight{name}
  std::shared_ptr<MetricVec<Counter, 1>> outbound_events_emitted;    // ..._emitted_total{name}
  std::shared_ptr<MetricVec<Counter, 2>> outbound_events_delivered;  // ..._delivered_total{name,subscriber}
  std::shared_ptr<MetricVec<Counter, 2>> outbound_events_dropped;    // ..._dropped_total{name,reason}
  std::shared_ptr<MetricVec<Gauge, 1>> outbound_events_in_flight;    // ..._in_flight{name}
  std::shared_ptr<MetricVec<Counter, 1>> schedules_fired;       // quelmo_schedules_fired_total{name}
  std::shared_ptr<MetricVec<Counter, 2>> schedules_skipped;     // quelmo_schedules_skipped_total{name,reason}
  std::shared_ptr<MetricVec<Gauge, 1>> schedules_in_flight;     // quelmo_schedules_in_flight{name}
  std::shared_ptr<MetricVec<Histogram, 1>> schedules_fire_lag;  // quelmo_schedules_fire_lag_seconds{name}
  std::shared_ptr<Metric<Gauge>> conversations_active;          // quelmo_conversations_active
  std::shared_ptr<MetricVec<Counter, 3>> conversation_turns;    // ..._turns_total{conversation,sender,turn_type}
  std::shared_ptr<MetricVec<Counter, 1>> conversation_terminations;  // ..._terminations_total{reason}
  std::shared_ptr<MetricVec<FloatCounter, 1>> conversation_cost;     // quelmo_conversation_cost_usd_sum{conversation}
  std::shared_ptr<MetricVec<Counter, 1>> conversation_tokens;   // quelmo_conversation_tokens_total{conversation}
  std::shared_ptr<MetricVec<Counter, 3>> sandbox_denials;       // ..._denials_total{capability,scope,code}
  std::shared_ptr<MetricVec<Counter, 3>> sandbox_audits;        // ..._audits_total{capability,scope,action}
  std::shared_ptr<MetricVec<Gauge, 1>> sandbox_subprocess_active;  // quelmo_sandbox_subprocess_active{scope}
};

// A cheap, copyable handle on one shared recorder; copies share every family and value. Every
// operation may be called from any thread at any time, concurrently, without the caller holding
// a lock. Label arguments are used verbatim as label values and are not kept beyond the call
// (a new series copies them). Recording on an existing series is one shared-lock hash lookup and
// one atomic operation, with no allocation.
class MetricsHandle {
 public:
  // A new recorder: the 25 families registered in their fixed order, "quelmo_build_info" set to 1
  // for version "0.1.6" and the build's commit id, and the five budget-trip series
  // (soft, hard, per_call, worker, dag) at 0. Cannot fail.
  [[nodiscard]] static MetricsHandle create();

  // The exposition text (format 0.0.4) of every family. When the encoder fails it logs
  // "prometheus text encode failed" at error level and returns
  // "# prometheus encode failed: <error>\n"; when the text is not valid UTF-8 (a caller passed
  // such a label value) it logs "prometheus encoder produced non-utf8 bytes" and returns that
  // text behind "# " with a line feed. Values are read while recording goes on: each is taken at
  // some instant of the call, not all at one instant.
  [[nodiscard]] std::string render() const;

  // +1 on quelmo_llm_completions_total{provider}.
  void record_llm_completion(std::string_view provider) const;
  // +1 on quelmo_worker_dispatches_total{worker}.
  void record_worker_dispatch(std::string_view worker) const;
  // +1 on quelmo_budget_trips_total{kind}; kinds are "soft", "hard", "per_call", "worker", "dag".
  void record_budget_trip(std::string_view kind) const;
  // +1 on quelmo_schedules_fired_total{name}.
  void record_schedule_fired(std::string_view name) const;
  // +1 on quelmo_schedules_skipped_total{name, reason}.
  void record_schedule_skipped(std::string_view name, std::string_view reason) const;
  // +1 / -1 on quelmo_schedules_in_flight{name}; a decrement without an increment reads -1.
  void record_schedule_inflight_inc(std::string_view name) const;
  void record_schedule_inflight_dec(std::string_view name) const;
  // Observes max(lag, 0) in quelmo_schedules_fire_lag_seconds{name}: a negative lag, negative
  // zero or NaN is observed as 0.
  void observe_schedule_fire_lag(std::string_view name, double lag_seconds) const;
  // +1 on quelmo_conversation_turns_total{conversation, sender, turn_type}.
  void record_conversation_turn(std::string_view conversation, std::string_view sender,
                                std::string_view turn_type) const;
  // Adds `cost_usd` to quelmo_conversation_cost_usd_sum{conversation} when it is finite and
  // greater than 0; any other amount returns before the lookup and creates no series.
  void record_conversation_cost(std::string_view conversation, double cost_usd) const;
  // Adds `tokens` to quelmo_conversation_tokens_total{conversation}; 0 returns at once and
  // creates no series.
  void record_conversation_tokens(std::string_view conversation, std::uint64_t tokens) const;
  // +1 on quelmo_conversation_terminations_total{reason}.
  void record_conversation_termination(std::string_view reason) const;

  // The registry and every kept family, for the subsystems that change their families directly.
  [[nodiscard]] const MetricsHandleInner& inner() const { return *inner_; }

 private:
  explicit MetricsHandle(std::shared_ptr<const MetricsHandleInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const MetricsHandleInner> inner_;
};

// +1 on quelmo_sandbox_denials_total{capability, scope, code} of `metrics`.
void record_sandbox_denial(const MetricsHandle& metrics, std::string_view capability, std::string_view scope,
                           std::string_view code);

// The exposition text of `registry` with the failure handling of `MetricsHandle::render`:
// the encoder's error becomes "# prometheus encode failed: <error>\n" and text that is not valid
// UTF-8 becomes "# prometheus encoder produced non-utf8 bytes\n", each logged at error level.
// Thread-safe as `MetricsRegistry::gather` is.
[[nodiscard]] std::string render_registry(const MetricsRegistry& registry);

}  // namespace agent_runtime::observability
