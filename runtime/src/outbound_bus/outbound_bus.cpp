/*
 * Publishes named events on an outbound bus. publish validates the name, drops replays of an
 * idempotency key, puts the envelope in the in-memory ring and, when storage is the database, in
 * an event_bus_events row, then counts and announces it. list_events reads back from the ring or
 * from the database, depending on which one holds events, and prune_expired deletes database rows
 * older than the retention cutoff. Subscriber queries run each registered extension's compiled
 * patterns against a name. The ring, the dedupe table and the attached runtime each have their own
 * mutex, and metrics and telemetry are skipped when absent.
 */
#include "agent_runtime/outbound_bus/outbound_bus.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/types/event_category.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/audit/audit_pruner.hpp"
#include "agent_runtime/outbound_bus/event_name.hpp"
#include "agent_runtime/outbound_bus/stored_event.hpp"

namespace agent_runtime::outbound_bus {

using agent_proto::EventEnvelope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::time::Timestamp;

namespace {

constexpr std::string_view kDatabaseStorage = "db";

FrameworkError payload_not_storable(std::string reason) {
  Json details = Json::object();
  details["reason"] = std::move(reason);
  return FrameworkError(FrameworkErrorCode::EventBusDispatchFailed, "failed to serialize payload for storage")
      .with_details(std::move(details));
}

FrameworkError listing_failed(const agent_storage::StorageError& error) {
  Json details = Json::object();
  details["reason"] = error.message;
  return FrameworkError(FrameworkErrorCode::EventBusDispatchFailed, "list_event_bus_events failed")
      .with_details(std::move(details));
}

SubscriberSummary summary_of(const RegisteredSubscriber& subscriber) {
  return SubscriberSummary{subscriber.extension_name, subscriber.subscriber_name, subscriber.pattern_text,
                           subscriber.description, std::nullopt};
}

}  // namespace

// Gives the label for the dropped-events metric; a value outside the three cases yields "unknown".
std::string_view to_text(DropReason reason) noexcept {
  switch (reason) {
    case DropReason::NoSubscriber:
      return "no_subscriber";
    case DropReason::RetryExhausted:
      return "retry_exhausted";
    case DropReason::Replay:
      return "replay";
  }
  return "unknown";
}

// persists_ reads config_ and storage_ rather than the moved-from parameters. Both the dedupe
// table and the ring take in_memory_capacity as their size.
OutboundBus::OutboundBus(Key, registry::Registry registry, router::Router router,
                         std::optional<observability::MetricsHandle> metrics,
                         std::optional<observability::TelemetryBus> telemetry,
                         std::shared_ptr<agent_storage::Storage> storage, config::EventBusConfig config,
                         std::shared_ptr<const agent_async::Clock> clock, bool multi_tenant,
                         std::size_t ring_payload_bytes)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      router_(std::move(router)),
      metrics_(std::move(metrics)),
      telemetry_(std::move(telemetry)),
      storage_(std::move(storage)),
      clock_(std::move(clock)),
      persists_(config_.storage == kDatabaseStorage && storage_ != nullptr),
      multi_tenant_(multi_tenant),
      dedupe_(config_.in_memory_capacity),
      ring_(config_.in_memory_capacity, ring_payload_bytes) {}

std::shared_ptr<OutboundBus> OutboundBus::create(registry::Registry registry, router::Router router,
                                                 std::optional<observability::MetricsHandle> metrics,
                                                 std::optional<observability::TelemetryBus> telemetry,
                                                 std::shared_ptr<agent_storage::Storage> storage,
                                                 config::EventBusConfig config,
                                                 std::shared_ptr<const agent_async::Clock> clock, bool multi_tenant,
                                                 std::size_t ring_payload_bytes) {
  return std::make_shared<OutboundBus>(Key{}, std::move(registry), std::move(router), std::move(metrics),
                                       std::move(telemetry), std::move(storage), std::move(config), std::move(clock),
                                       multi_tenant, ring_payload_bytes);
}

// Only the first call binds a runtime; later calls are ignored even after that pointer expires.
// The pointer is weak, so the bus never keeps the server alive.
void OutboundBus::attach_runtime(std::weak_ptr<const server::RuntimeServer> runtime) const {
  std::lock_guard lock(runtime_mutex_);
  if (attached_) return;
  attached_ = true;
  runtime_ = std::move(runtime);
}

std::shared_ptr<const server::RuntimeServer> OutboundBus::live_runtime() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_.lock();
}

// ---- Publishing

agent_async::Task<std::expected<PublishedEvent, FrameworkError>> OutboundBus::publish(
    std::string name, Json payload, std::string tenant_id, std::optional<std::string> idempotency_key,
    agent_proto::EventScope scope) const {
  // An invalid name or a failed id draw returns an error before anything is recorded.
  auto valid = validate_event_name(name);
  if (!valid) co_return std::unexpected(std::move(valid).error());
  const Timestamp now = clock_->wall_now();
  auto uuid = agent_proto::id::new_uuid_v4();
  if (!uuid) co_return std::unexpected(std::move(uuid).error());
  const std::string event_id = "evt-" + *uuid;

  // A payload that the database could not keep exactly is refused before its key is recorded,
  // so that a publish of a storable payload under the same key is not taken for a replay.
  std::string payload_text;
  if (persists_) {
    auto text = agent_proto::json::dump_exact(payload);
    if (!text) co_return std::unexpected(payload_not_storable(std::move(text).error()));
    payload_text = std::move(*text);
  }

  // An absent or empty key skips deduplication. A replay is not an error: the caller gets a
  // default PublishedEvent, and nothing is stored, counted as emitted or announced.
  if (idempotency_key && !idempotency_key->empty()) {
    const ReplayKey key{tenant_id, name, *idempotency_key};
    const bool replay = co_await is_replay(event_id, key, now);
    if (replay) co_return PublishedEvent();
  }
  // The ring bounds what it holds by the payloads' length as written.
  const std::size_t payload_bytes = persists_ ? payload_text.size() : agent_proto::json::dump(payload).size();

  // From here name, payload and tenant_id are moved into the envelope. payload_bytes was taken
  // above, before payload_text is moved into the row.
  auto envelope = std::make_shared<EventEnvelope>();
  envelope->id = event_id;
  envelope->name = std::move(name);
  envelope->payload = std::move(payload);
  envelope->tenant_id = std::move(tenant_id);
  envelope->idempotency_key = idempotency_key.value_or("");
  envelope->emitted_at = emitted_at_text(now);
  envelope->scope = std::move(scope);
  PublishedEvent published = std::move(envelope);
  {
    std::lock_guard lock(ring_mutex_);
    ring_.push(published, payload_bytes);
  }

  if (persists_) {
    agent_storage::event_bus_events::CreateEventBusEventRequest row = event_row(*published, now, std::move(payload_text));
    auto inserted = co_await storage_->create_event_bus_event(std::move(row));
    // A failed insert is only logged and publish still succeeds. The event stays in the ring but
    // is absent from database listings and from later database replay checks.
    if (!inserted) {
      agent_log::error(kOutboundBusLogTarget, "event_bus_events insert failed",
                       {{"error", inserted.error().text()}, {"event_id", published->id}, {"name", published->name}});
    }
  }

  bump_emitted(published->name);
  Json emitted = Json::object();
  emitted["event_id"] = published->id;
  emitted["name"] = published->name;
  emitted["tenant_id"] = published->tenant_id;
  emitted["scope"] = agent_proto::encoding::to_json(published->scope);
  emit_telemetry("event_emitted", std::move(emitted));
  co_return published;
}

// Checks the in-memory dedupe table first, and that check also records the key. When persisting,
// it then looks for a stored event with the same tenant, name and key. A database hit is reported
// with the stored event's id, and an in-memory hit with the new id.
agent_async::Task<bool> OutboundBus::is_replay(const std::string& event_id, const ReplayKey& key, Timestamp now) const {
  bool in_memory = false;
  {
    std::lock_guard lock(dedupe_mutex_);
    in_memory = dedupe_.check_and_record(key, now, config_.dedupe_ttl_hours);
  }
  if (in_memory) {
    report_replay(event_id, key);
    co_return true;
  }
  const std::chrono::hours window = replay_window(config_.dedupe_ttl_hours);
  // An empty window finds nothing; an event stored at `now` itself is not inside it.
  if (!persists_ || window.count() == 0) co_return false;
  // The window ends where the replay table's entries expire: an event emitted exactly one window
  // earlier is no longer a replay, in memory or in the database.
  const Timestamp earliest =
      now < Timestamp::min() + window ? Timestamp::min() : now - window + std::chrono::nanoseconds(1);
  // With a 24-hour window and now at T, the search starts at T − 24h + 1ns. Clamping to
  // Timestamp::min() keeps now − window from underflowing near the clock's lower end.
  auto stored = co_await storage_->find_event_bus_event_by_idempotency(key.tenant_id, key.name, key.idempotency_key,
                                                                       earliest);
  // A storage error counts as no replay, so the event is published.
  if (!stored || !stored->has_value()) co_return false;
  report_replay((*stored)->id, key);
  co_return true;
}

void OutboundBus::report_replay(std::string_view event_id, const ReplayKey& key) const {
  bump_dropped(key.name, DropReason::Replay);
  Json dropped = Json::object();
  dropped["event_id"] = std::string(event_id);
  dropped["name"] = key.name;
  dropped["idempotency_key"] = key.idempotency_key;
  emit_telemetry("event_replay_dropped", std::move(dropped));
}

// ---- Listing

agent_async::Task<std::expected<std::vector<PublishedEvent>, FrameworkError>> OutboundBus::list_events(
    std::optional<std::string> tenant_id, std::optional<std::string> name, std::uint64_t limit) const {
  // A zero limit returns nothing without touching the ring or storage.
  if (limit == 0) co_return std::vector<PublishedEvent>();
  // Without persistence, the ring is the only record, so older events it has evicted are gone;
  // results come oldest first.
  if (!persists_) {
    std::lock_guard lock(ring_mutex_);
    co_return ring_.list(tenant_id, name, limit);
  }
  // The storage reads a limit of 0 or less as its default, so none such reaches it.
  const auto bound = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  auto rows = co_await storage_->list_event_bus_events(std::move(tenant_id), std::move(name), bound);
  if (!rows) co_return std::unexpected(listing_failed(rows.error()));
  std::vector<PublishedEvent> events;
  events.reserve(rows->size());
  for (const auto& row : *rows) {
    // Rows whose stored payload no longer parses are skipped, so the result can be shorter than
    // the rows read.
    std::optional<EventEnvelope> envelope = record_to_envelope(row);
    if (envelope) events.push_back(std::make_shared<const EventEnvelope>(std::move(*envelope)));
  }
  co_return events;
}

// ---- Subscribers

std::vector<RegisteredSubscriber> OutboundBus::matching_subscribers(std::string_view name,
                                                                    const HandleFilter& keep) const {
  // Each matching pattern yields one entry, so an extension with two subscribers matching a name
  // appears twice. keep, when set, drops whole extensions by handle.
  std::vector<RegisteredSubscriber> matching;
  for (const auto& extension : registry_.event_subscriber_snapshot()) {
    if (keep && !keep(extension.handle)) continue;
    for (const auto& [declared, pattern] : *extension.subscribers) {
      if (!pattern.matches(name)) continue;
      matching.push_back(RegisteredSubscriber{extension.handle, extension.extension_id, declared.name, pattern,
                                              declared.pattern, declared.description});
    }
  }
  return matching;
}

std::vector<SubscriberSummary> OutboundBus::list_subscribers(const HandleFilter& keep) const {
  std::vector<SubscriberSummary> summaries;
  // Deduplicates by extension id and subscriber name: the first declaration seen is listed, and
  // any later one with the same pair is skipped, even under a different pattern.
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& extension : registry_.event_subscriber_snapshot()) {
    if (keep && !keep(extension.handle)) continue;
    for (const auto& [declared, pattern] : *extension.subscribers) {
      if (!listed.emplace(extension.extension_id, declared.name).second) continue;
      summaries.push_back(
          SubscriberSummary{extension.extension_id, declared.name, declared.pattern, declared.description, std::nullopt});
    }
  }
  return summaries;
}

std::vector<SubscriberSummary> OutboundBus::active_for_pattern(std::string_view name, const HandleFilter& keep) const {
  std::vector<SubscriberSummary> summaries;
  for (const auto& subscriber : matching_subscribers(name, keep)) summaries.push_back(summary_of(subscriber));
  return summaries;
}

// ---- Retention

agent_async::Task<std::uint64_t> OutboundBus::prune_expired() const {
  if (!persists_) co_return 0;
  const std::uint64_t retention_days = config_.retention_days;
  const auto cutoff = audit::retention_cutoff(clock_->wall_now(), retention_days);
  if (!cutoff) co_return 0;
  auto removed = co_await storage_->prune_event_bus_events_before(*cutoff);
  // A failed sweep is logged as a warning and reported as zero removed, the same result as a sweep
  // that found nothing.
  if (!removed) {
    agent_log::warn(kOutboundBusLogTarget, "event bus pruner sweep failed", {{"error", removed.error().text()}});
    co_return 0;
  }
  if (*removed > 0) {
    agent_log::info(kOutboundBusLogTarget, "event bus pruner removed expired rows",
                    {{"events_removed", *removed}, {"retention_days", retention_days}});
  }
  co_return *removed;
}

// ---- Metrics and telemetry

void OutboundBus::emit_telemetry(std::string_view event, Json payload) const {
  if (telemetry_) telemetry_->emit_simple(agent_proto::EventCategory::outbound_bus, event, std::move(payload));
}

void OutboundBus::bump_emitted(std::string_view name) const {
  if (metrics_) metrics_->inner().outbound_events_emitted->with_label_values({name}).inc();
}

void OutboundBus::bump_delivered(std::string_view name, std::string_view subscriber) const {
  if (metrics_) metrics_->inner().outbound_events_delivered->with_label_values({name, subscriber}).inc();
}

void OutboundBus::bump_dropped(std::string_view name, DropReason reason) const {
  if (metrics_) metrics_->inner().outbound_events_dropped->with_label_values({name, to_text(reason)}).inc();
}

// Each bump helper does nothing without a metrics handle. The in-flight gauge returns to zero only
// if increments and decrements are paired for each name.
void OutboundBus::bump_in_flight_inc(std::string_view name) const {
  if (metrics_) metrics_->inner().outbound_events_in_flight->with_label_values({name}).inc();
}

void OutboundBus::bump_in_flight_dec(std::string_view name) const {
  if (metrics_) metrics_->inner().outbound_events_in_flight->with_label_values({name}).dec();
}

}  // namespace agent_runtime::outbound_bus
