#pragma once

// The outbound event bus: carries named application events from the runtime to the extensions
// whose declared event subscribers select them. A publisher hands the bus an event name, a JSON
// payload, a tenant, an optional idempotency key and a scope; the bus checks the name, drops a
// replay of an idempotency key, gives the event an id and an instant, keeps it in its ring of
// recent events and, with database storage, in the database, and returns the finished envelope.
// Delivery is a separate step that the publisher starts afterwards on a task of its own: one task
// per matching subscriber sends "event_subscriber.invoke" through the router, retrying a failed
// call after the configured waits on the server's clock. Publishing never waits for a subscriber
// and delivery never reports back to the publisher; the bus's metrics, telemetry events and log
// lines are its only trace. The bus keeps no list of subscribers: it reads the registry at each
// match. It neither stores nor orders deliveries, and nothing cancels them.
//
// In multi-tenant operation an event reaches a subscriber only when the principal of the
// subscriber's connection may see the event's organisation (its own organisation, or any for
// "super_admin"); an event without a tenant counts as the default organisation's. The bus reads
// principals and the default organisation through the server it is attached to.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/clock.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/event_envelope.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"
#include "agent_runtime/observability/metrics.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"
#include "agent_runtime/outbound_bus/dedupe_state.hpp"
#include "agent_runtime/outbound_bus/event_pattern.hpp"
#include "agent_runtime/outbound_bus/event_ring.hpp"
#include "agent_runtime/outbound_bus/subscriber_summary.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}  // namespace agent_runtime::server

namespace agent_runtime::outbound_bus {

// The target of the bus's log lines.
inline constexpr std::string_view kOutboundBusLogTarget = "agent_runtime::outbound_bus";

// Why an event was dropped, the "reason" label of "quelmo_outbound_events_dropped_total".
enum class DropReason { NoSubscriber, RetryExhausted, Replay };

// "no_subscriber", "retry_exhausted" or "replay".
[[nodiscard]] std::string_view to_text(DropReason reason) noexcept;

// One declared subscriber of a connected extension, as matching finds it.
struct RegisteredSubscriber {
  // The connection handle: where the router reaches the extension, the key of delivery.
  std::string extension_id;
  // The id the extension registered with.
  std::string extension_name;
  std::string subscriber_name;
  EventPattern pattern;
  // The pattern as declared.
  std::string pattern_text;
  std::optional<std::string> description;
};

// Whether the subscribers of the extension connected under a handle count for a query; an empty
// filter keeps every extension.
using HandleFilter = router::HandleFilter;

// An accepted event: the one immutable envelope that the ring and the delivery tasks share. Null
// for a publish dropped as a replay.
using PublishedEvent = std::shared_ptr<const agent_proto::EventEnvelope>;

class OutboundBus {
  // Only `create` makes a bus.
  struct Key {
    explicit Key() = default;
  };

 public:
  // OutboundBus::create
  //
  // A bus over `registry` (read at each match) and `router` (for delivery), moving `metrics`'s
  // outbound-event families and recording telemetry on `telemetry` when they are given, keeping
  // events in `storage` while `config.storage` is exactly "db" and `storage` is not null
  // ("persistence on"), and reading every time from, and waiting every retry on, `clock` (not
  // null). `multi_tenant` limits delivery to the subscribers of the event's organisation. The
  // replay table and the ring are empty, each of max(`in_memory_capacity`, 1) entries, the ring's
  // payloads bounded by `ring_payload_bytes`. No server is attached. Cannot fail.
  [[nodiscard]] static std::shared_ptr<OutboundBus> create(
      registry::Registry registry, router::Router router, std::optional<observability::MetricsHandle> metrics,
      std::optional<observability::TelemetryBus> telemetry, std::shared_ptr<agent_storage::Storage> storage,
      config::EventBusConfig config, std::shared_ptr<const agent_async::Clock> clock, bool multi_tenant = false,
      std::size_t ring_payload_bytes = kRingPayloadBytes);

  OutboundBus(Key, registry::Registry registry, router::Router router,
              std::optional<observability::MetricsHandle> metrics,
              std::optional<observability::TelemetryBus> telemetry, std::shared_ptr<agent_storage::Storage> storage,
              config::EventBusConfig config, std::shared_ptr<const agent_async::Clock> clock, bool multi_tenant,
              std::size_t ring_payload_bytes);
  OutboundBus(const OutboundBus&) = delete;
  OutboundBus& operator=(const OutboundBus&) = delete;

  // Gives the bus its server, the first time only (a later call keeps the first). The link is
  // weak: the bus never keeps the server alive. Delivery reads the principals of subscriber
  // connections and the default organisation through it; in multi-tenant operation no
  // subscriber is reached while no server is attached or once it has gone. Never waits.
  void attach_runtime(std::weak_ptr<const server::RuntimeServer> runtime) const;

  // ---- Publishing and listing

  // Publishes the event `name` with `payload` for `tenant_id` (the empty text for none), with
  // `idempotency_key` (none, or the empty text, for none) and `scope`. In this order:
  // - the name is checked (`validate_event_name`); its error is returned with nothing recorded,
  //   counted, emitted or stored;
  // - the instant is read from the clock once and the id "evt-" and a version-4 UUID is made
  //   (the random source's failure is returned);
  // - with persistence on, the payload is written as compact JSON text: a payload that cannot
  //   be stored exactly (a text in it that is not UTF-8) fails with EVENT_BUS_DISPATCH_FAILED
  //   "failed to serialize payload for storage" {"reason"}, nothing recorded;
  // - with a key: the replay table is asked (`DedupeState::check_and_record`, under the
  //   table's lock); a replay counts a "replay" drop, records "event_replay_dropped" {event_id
  //   (the id just made), name, idempotency_key} and answers null. With persistence on and a
  //   replay window above 0, the database is asked next for an event of this tenant, name and
  //   key emitted within the window (after now minus the window, as in memory); one found is a
  //   replay as above with the stored event's id; a failed lookup counts as none;
  // - the envelope is made and pushed on the ring (under the ring's lock), which drops its
  //   oldest events past its capacity or its payload bound;
  // - with persistence on, its row is inserted; a failed insert is logged at error level
  //   "event_bus_events insert failed" (error, event_id, name) and the publish goes on;
  // - "quelmo_outbound_events_emitted_total" is counted and "event_emitted" {event_id, name,
  //   tenant_id, scope} recorded.
  // Answers the envelope. No lock is held across the storage calls. Any number of publishes may
  // run at once; of several carrying one live key exactly one is accepted. Call it from a
  // coroutine on the runtime's io_context; the storage calls run on its blocking pool.
  [[nodiscard]] agent_async::Task<std::expected<PublishedEvent, agent_proto::FrameworkError>> publish(
      std::string name, agent_proto::Json payload, std::string tenant_id, std::optional<std::string> idempotency_key,
      agent_proto::EventScope scope) const;

  // The kept events whose tenant and name equal the filters given, oldest first, at most `limit`
  // counted from the oldest: with persistence on from the database (a limit past 2^63-1 asked as
  // 2^63-1; rows whose payload is not JSON text are left out, so fewer may come back), otherwise
  // from the ring. A limit of 0 answers nothing without asking either. Fails only with
  // persistence on: EVENT_BUS_DISPATCH_FAILED "list_event_bus_events failed" {"reason": the
  // storage error's message}.
  [[nodiscard]] agent_async::Task<std::expected<std::vector<PublishedEvent>, agent_proto::FrameworkError>> list_events(
      std::optional<std::string> tenant_id, std::optional<std::string> name, std::uint64_t limit) const;

  // ---- Subscribers (each reads a snapshot of the registry; no lock is held while patterns are
  // matched)

  // The subscribers whose pattern selects `name` (not validated), of the extensions `keep`
  // keeps, each extension's in declaration order, matched with the patterns the registry
  // compiled when the extension registered. The extensions come in the registry's order, which
  // is not defined.
  [[nodiscard]] std::vector<RegisteredSubscriber> matching_subscribers(std::string_view name,
                                                                       const HandleFilter& keep = {}) const;

  // A summary of every declared subscriber of the extensions `keep` keeps, the first
  // declaration of each (extension name, subscriber name) only.
  [[nodiscard]] std::vector<SubscriberSummary> list_subscribers(const HandleFilter& keep = {}) const;

  // A summary of each subscriber that `matching_subscribers(name, keep)` finds; duplicates stay.
  [[nodiscard]] std::vector<SubscriberSummary> active_for_pattern(std::string_view name,
                                                                  const HandleFilter& keep = {}) const;

  // ---- Delivery

  // Delivers `event` (not null) to the subscribers it reaches: the matching subscribers of the
  // extensions in its organisation's reach (see the file comment). Without any, counts a
  // "no_subscriber" drop and records "event_dropped" {event_id, name, reason}. Otherwise starts
  // one task per subscriber, each on a strand of its own of the io_context it runs on, holding
  // `bus` and the shared event, and returns without waiting for them. Each task raises the
  // in-flight gauge, then calls "event_subscriber.invoke" {subscriber_name, event} through the
  // router (the router's own time limit applies) up to max(`delivery_max_attempts`, 1) times,
  // waiting on the clock before retry k for `retry_wait_ms(k)` milliseconds (saturated as
  // timers are). Each failed attempt n is logged at warning level "event delivery attempt
  // failed" (event_id, event_name, subscriber, attempt n-1, error). It ends by lowering the gauge
  // and then reporting: on success the delivered counter and "event_delivered" {event_id, name,
  // subscriber, attempt}; when every attempt failed a "retry_exhausted" drop and
  // "event_dropped" {event_id, name, subscriber, reason, last_error (the last error's message)}.
  // Never fails. Call it from a coroutine on the runtime's io_context.
  [[nodiscard]] static agent_async::Task<void> deliver(std::shared_ptr<const OutboundBus> bus, PublishedEvent event);

  // Starts `deliver(bus, event)` on a task of its own, on a strand of its own of the awaiting
  // coroutine's io_context, and returns without waiting for it; the task holds `bus` and `event`
  // (not null) and logs an exception it ends with. What a publisher calls after `publish`
  // answered an event.
  [[nodiscard]] static agent_async::Task<void> start_delivery(std::shared_ptr<const OutboundBus> bus,
                                                              PublishedEvent event);

  // The wait before retry `retry` (1 after the first failed attempt): element `retry` of
  // `delivery_backoff_ms` counting from 1, else its last element, else (an empty list)
  // `fallback_retry_backoff_ms`.
  [[nodiscard]] std::uint64_t retry_wait_ms(std::uint32_t retry) const noexcept;

  // ---- Retention

  // One pass of the retention sweep: with persistence on and `retention_days` above 0, deletes
  // the stored events emitted before now minus `retention_days` days (nothing when that lies
  // before the earliest representable instant) and logs "event bus pruner removed expired rows"
  // (info; events_removed, retention_days) when it removed some, "event bus pruner sweep failed"
  // (warn; error) when the storage fails. Answers how many it removed. Never fails.
  [[nodiscard]] agent_async::Task<std::uint64_t> prune_expired() const;

  // ---- What the bus was built with

  [[nodiscard]] const config::EventBusConfig& config() const noexcept { return config_; }
  // Whether events are kept in the database too.
  [[nodiscard]] bool persists() const noexcept { return persists_; }
  [[nodiscard]] const std::shared_ptr<agent_storage::Storage>& storage() const noexcept { return storage_; }

 private:
  struct Delivery;

  // The filter of the subscribers `event`'s organisation reaches; empty in single-tenant
  // operation.
  [[nodiscard]] HandleFilter delivery_filter(std::string_view tenant_id) const;
  // The attached server while it lives; null otherwise.
  [[nodiscard]] std::shared_ptr<const server::RuntimeServer> live_runtime() const;

  // The body of one delivery task.
  [[nodiscard]] static agent_async::Task<void> deliver_one(std::shared_ptr<const OutboundBus> bus,
                                                           std::shared_ptr<const Delivery> delivery,
                                                           RegisteredSubscriber subscriber);
  // Whether the replay table or the database holds a live record of the key; records it in the
  // table when not. Counts and records a replay.
  [[nodiscard]] agent_async::Task<bool> is_replay(const std::string& event_id, const ReplayKey& key,
                                                  agent_proto::time::Timestamp now) const;
  // Counts the replay of `key` (under `event_id`) and records "event_replay_dropped".
  void report_replay(std::string_view event_id, const ReplayKey& key) const;

  void emit_telemetry(std::string_view event, agent_proto::Json payload) const;
  void bump_emitted(std::string_view name) const;
  void bump_delivered(std::string_view name, std::string_view subscriber) const;
  void bump_dropped(std::string_view name, DropReason reason) const;
  void bump_in_flight_inc(std::string_view name) const;
  void bump_in_flight_dec(std::string_view name) const;

  config::EventBusConfig config_;
  registry::Registry registry_;
  router::Router router_;
  std::optional<observability::MetricsHandle> metrics_;
  std::optional<observability::TelemetryBus> telemetry_;
  std::shared_ptr<agent_storage::Storage> storage_;
  std::shared_ptr<const agent_async::Clock> clock_;
  bool persists_;
  bool multi_tenant_;

  // Each lock is held for one call on what it guards, never across a wait, never with the other.
  mutable std::mutex dedupe_mutex_;
  mutable DedupeState dedupe_;
  mutable std::mutex ring_mutex_;
  mutable InMemoryEventRing ring_;

  mutable std::mutex runtime_mutex_;
  mutable bool attached_ = false;
  mutable std::weak_ptr<const server::RuntimeServer> runtime_;
};

}  // namespace agent_runtime::outbound_bus
