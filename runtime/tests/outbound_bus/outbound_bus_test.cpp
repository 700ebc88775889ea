// The outbound event bus without connections, on a clock moved by hand, in memory and over each
// test database: what a publish records, counts and announces, replays of idempotency keys in
// memory and in the database, the ring's bounds, refusals without side effects, listings,
// failing databases, the retention pass, and the subscribers that matching finds.

#include "agent_runtime/outbound_bus/outbound_bus.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/manual_clock.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/outbound_bus/stored_event.hpp"
#include "contract/forwarding_storage.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::outbound_bus::bus_test {
namespace {

using agent_proto::EventEnvelope;
using agent_proto::EventScope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::at;
using agent_proto::time::Timestamp;
using test_support::run_task;
using test_support::StoreForm;
using namespace std::chrono_literals;

// Every test clock starts here. The half second shows up in a stamped emitted_at as ".500".
const Timestamp kStart = at("2030-01-02T03:04:05.5Z");

// The database behind a bus, counting the replay lookups and listings that reach it.
class CountingStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  // Counts each idempotency lookup and then forwards the call unchanged. Tests compare this count
  // to show when a publish asks the database for a replay and when it is refused before asking.
  agent_storage::StorageResult<std::optional<agent_storage::event_bus_events::EventBusEventRecord>>
  find_event_bus_event_by_idempotency(std::string tenant_id, std::string name, std::string idempotency_key,
                                      Timestamp earliest) override {
    ++lookups;
    return ForwardingStorage::find_event_bus_event_by_idempotency(std::move(tenant_id), std::move(name),
                                                                  std::move(idempotency_key), earliest);
  }
  // Counts the listings that reach storage, so a test can show that a listing with limit 0 never
  // asks the database.
  agent_storage::StorageResult<std::vector<agent_storage::event_bus_events::EventBusEventRecord>> list_event_bus_events(
      std::optional<std::string> tenant_id, std::optional<std::string> name, std::int64_t limit) override {
    ++listings;
    return ForwardingStorage::list_event_bus_events(std::move(tenant_id), std::move(name), limit);
  }

  // Read with load() after the awaited task has finished.
  std::atomic<int> lookups{0};
  std::atomic<int> listings{0};
};

using Published = std::expected<PublishedEvent, FrameworkError>;

// What a test publishes; every field has a plain default.
struct Publish {
  std::string name = "orders.created";
  Json payload = Json{{"n", 1}};
  // An empty tenant is an ordinary value: it is stored and listed as the tenant "".
  std::string tenant = "";
  // With no key, the replay check is skipped.
  std::optional<std::string> key = std::nullopt;
  EventScope scope = {};
};

// A parameterized fixture: each test runs once per store form (in memory, SQLite, Postgres), and a
// test can ask in_database() to branch on the form.
class OutboundBusTest : public test_support::StoreFormFixture {
 protected:
  void SetUp() override {
    StoreFormFixture::SetUp();
    // For the in-memory form, or when the form is not ready, counting_ stays null. make_bus then
    // passes null storage, which is why tests check counting_ before reading its counters.
    if (!ready() || !in_database()) return;
    counting_ = std::make_shared<CountingStorage>(storage_);
  }
  void TearDown() override {
    // Releases this wrapper's reference to storage_ before the base fixture tears the store down.
    counting_.reset();
    StoreFormFixture::TearDown();
  }

  // A bus of this form with the [event_bus] settings `configure` leaves (storage "db" for the
  // database forms), on the test's clock, metrics and telemetry.
  std::shared_ptr<OutboundBus> make_bus(const std::function<void(config::EventBusConfig&)>& configure = {},
                                        std::size_t ring_payload_bytes = kRingPayloadBytes) {
    config::EventBusConfig config;
    // The database forms select storage "db" before configure runs, so a test's configure can
    // still change any setting, storage included.
    if (in_database()) config.storage = "db";
    if (configure) configure(config);
    // All buses of one test share the clock, metrics and telemetry. A bus made again, as after a
    // restart, therefore adds to the same counters and announcements.
    return OutboundBus::create(registry_, router_, metrics_, telemetry_, counting_, config, clock_, false,
                               ring_payload_bytes);
  }

  Published publish(const OutboundBus& bus, Publish p) {
    // run_task yields nothing if the task does not finish; that case becomes an InternalError
    // "timed out", so a hang fails the test as an error. A publish dropped as a replay comes back
    // as a value holding nullptr.
    auto published = run_task(bus.publish(p.name, p.payload, p.tenant, p.key, p.scope));
    if (!published) return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "timed out"));
    return std::move(*published);
  }
  // The accepted envelope of `p`; a refusal or a replay fails the test.
  PublishedEvent accepted(const OutboundBus& bus, Publish p) {
    // On a refusal or a replay this records a failed expectation and returns nullptr. Callers
    // either assert non-null or dereference the result directly.
    Published published = publish(bus, std::move(p));
    EXPECT_TRUE(published.has_value()) << published.error().text();
    EXPECT_TRUE(published && *published) << "dropped as a replay";
    return published.value_or(nullptr);
  }

  std::expected<std::vector<PublishedEvent>, FrameworkError> list(const OutboundBus& bus,
                                                                  std::optional<std::string> tenant,
                                                                  std::optional<std::string> name,
                                                                  std::uint64_t limit) {
    // A task that never finishes is mapped the same way as in publish. Otherwise the bus's own
    // result, an error included, is returned as it is.
    auto listed = run_task(bus.list_events(std::move(tenant), std::move(name), limit));
    if (!listed) return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "timed out"));
    return std::move(*listed);
  }
  std::vector<std::string> listed_ids(const OutboundBus& bus, std::optional<std::string> tenant = std::nullopt,
                                      std::optional<std::string> name = std::nullopt,
                                      std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    // A failed listing records a failed expectation and yields no ids.
    auto listed = list(bus, std::move(tenant), std::move(name), limit);
    EXPECT_TRUE(listed.has_value()) << listed.error().text();
    std::vector<std::string> ids;
    for (const auto& event : listed.value_or(std::vector<PublishedEvent>{})) ids.push_back(event->id);
    return ids;
  }

  // The outbound-bus telemetry events of `type` recorded so far, oldest first.
  std::vector<Json> telemetry_of(std::string_view type) const {
    std::vector<Json> found;
    for (const auto& event : telemetry_.recent()) {
      // Keeps only the outbound-bus category with the requested event type, and collects just the
      // data of each.
      if (event.event.category == agent_proto::EventCategory::outbound_bus && event.event.event_type == type) {
        found.push_back(event.event.data);
      }
    }
    return found;
  }
  std::uint64_t emitted(std::string_view name) const {
    // The emitted counter has one series per event name.
    return metrics_.inner().outbound_events_emitted->with_label_values({name}).value();
  }
  std::uint64_t dropped(std::string_view name, DropReason reason) const {
    // The dropped counter is labeled by event name and by the text of the drop reason.
    return metrics_.inner().outbound_events_dropped->with_label_values({name, to_text(reason)}).value();
  }

  std::shared_ptr<CountingStorage> counting_;
  // Starts at kStart and moves only when a test calls advance, so stamps and replay windows are
  // exact.
  std::shared_ptr<agent_async::ManualClock> clock_ = std::make_shared<agent_async::ManualClock>(kStart);
  registry::Registry registry_;
  router::Router router_ = router::Router::with_default_timeout(registry_, 1000);
  observability::MetricsHandle metrics_ = observability::MetricsHandle::create();
  observability::TelemetryBus telemetry_ = observability::TelemetryBus::new_with_capacities(1000, 16).value();
};

TEST_P(OutboundBusTest, AnAcceptedEventIsStampedKeptCountedAndAnnounced) {
  auto bus = make_bus();
  const EventScope scope{"ext", "worker", "dag-1"};
  PublishedEvent event = accepted(*bus, {"orders.created", Json{{"total", 12.5}}, "t1", "k1", scope});
  ASSERT_NE(event, nullptr);
  // 40 characters: the "evt-" prefix plus a 36-character UUID.
  EXPECT_TRUE(event->id.starts_with("evt-"));
  EXPECT_EQ(event->id.size(), 40U);
  // Index 18 is 4 + 14: position 14 of a hyphenated UUID (8 hex digits, a hyphen, 4 digits, a
  // hyphen) holds the version digit.
  EXPECT_EQ(event->id[18], '4') << "a version-4 UUID";
  EXPECT_EQ(event->name, "orders.created");
  EXPECT_TRUE(agent_proto::json::exact_equal(event->payload, Json{{"total", 12.5}}));
  EXPECT_EQ(event->tenant_id, "t1");
  EXPECT_EQ(event->idempotency_key, "k1");
  // The stamp is written in UTC with milliseconds and an explicit "+00:00" offset.
  EXPECT_EQ(event->emitted_at, "2030-01-02T03:04:05.500+00:00");
  EXPECT_EQ(event->scope, scope);

  auto listed = list(*bus, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  // The listing returns an envelope equal to the one publish returned.
  EXPECT_EQ(*listed->front(), *event);

  EXPECT_EQ(emitted("orders.created"), 1U);
  const auto announced = telemetry_of("event_emitted");
  ASSERT_EQ(announced.size(), 1U);
  // exact_equal demands exactly these keys, so the announcement carries no payload and no
  // idempotency key.
  EXPECT_TRUE(agent_proto::json::exact_equal(
      announced[0], Json{{"event_id", event->id},
                         {"name", "orders.created"},
                         {"scope", Json{{"dag_id", "dag-1"}, {"extension_name", "ext"}, {"worker_name", "worker"}}},
                         {"tenant_id", "t1"}}))
      << announced[0].dump();

  // Without a key nothing is looked up; without a tenant the tenant is the empty text.
  PublishedEvent plain = accepted(*bus, {"orders.paid", Json(), "", std::nullopt, {}});
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->tenant_id, "");
  EXPECT_EQ(plain->idempotency_key, "");
  EXPECT_TRUE(plain->payload.is_null());
  if (counting_) {
    // Only the first, keyed publish asked the database; the keyless one added no lookup.
    EXPECT_EQ(counting_->lookups.load(), 1);
  }
}

// A repeated (tenant, name, key) within the replay window is dropped, in memory and, after a
// restart with an empty replay table, in the database; the window is the same in both.
TEST_P(OutboundBusTest, ReplaysOfAKeyWithinItsWindowAreDropped) {
  struct Case {
    std::string name;
    std::uint64_t ttl_hours;
    std::chrono::nanoseconds later;
    Publish second;
    bool replay;
  };
  // Every case first publishes this event with a key unique to the case, then publishes its
  // `second` after `later`.
  const Publish first{"orders.created", Json{{"n", 1}}, "t1", "k1", {}};
  // Traced windows: with 24 hours, a gap of 24h - 1ns is a replay but exactly 24h is not, so the
  // window's end is excluded. 1000 hours behaves as 168 hours, since 168h - 1ns is a replay and
  // 168h is not. A window of 0 never drops. A different name or tenant, no key or an empty key
  // never matches.
  const std::vector<Case> cases = {
      {"AtOnce", 24, 0ns, first, true},
      {"InsideTheWindow", 24, 24h - 1ns, first, true},
      {"AtTheWindowsEnd", 24, 24h, first, false},
      {"AfterTheWindow", 24, 25h, first, false},
      {"WindowZero", 0, 0ns, first, false},
      {"WindowOfAWeekAtMost", 1000, 168h - 1ns, first, true},
      {"WindowOfAWeekAtMostEnds", 1000, 168h, first, false},
      {"OtherName", 24, 0ns, {"orders.paid", Json(), "t1", "k1", {}}, false},
      {"OtherTenant", 24, 0ns, {"orders.created", Json(), "t2", "k1", {}}, false},
      {"NoKey", 24, 0ns, {"orders.created", Json(), "t1", std::nullopt, {}}, false},
      {"EmptyKey", 24, 0ns, {"orders.created", Json(), "t1", "", {}}, false},
  };
  // The restarted pass runs only with a database. Building a new bus between the two publishes
  // empties the in-memory replay table, so only the stored row can reveal the replay.
  for (const bool restarted : {false, true}) {
    if (restarted && !in_database()) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (restarted ? " after a restart" : ""));
      // Moves well past every earlier case's window, the longest being 168h, before each case
      // starts.
      clock_->advance(1000h);
      const auto configure = [&c](config::EventBusConfig& config) { config.dedupe_ttl_hours = c.ttl_hours; };
      auto bus = make_bus(configure);
      Publish original = first;
      // The key carries the case name, plus "-r" on the restarted pass, so a row stored by any
      // other case or pass can never be the match.
      original.key = "k-" + c.name + (restarted ? "-r" : "");
      Publish repeated = c.second;
      // Only a non-empty key is swapped for the original's, so the NoKey and EmptyKey cases keep
      // no key and an empty key.
      if (repeated.key && !repeated.key->empty()) repeated.key = original.key;
      PublishedEvent stored = accepted(*bus, original);
      ASSERT_NE(stored, nullptr);
      clock_->advance(c.later);
      if (restarted) bus = make_bus(configure);
      // Metrics and telemetry pile up across cases, so each check compares against the counts
      // taken just before this publish.
      const std::uint64_t drops_before = dropped(repeated.name, DropReason::Replay);
      const std::size_t announced_before = telemetry_of("event_replay_dropped").size();
      Published again = publish(*bus, repeated);
      ASSERT_TRUE(again.has_value()) << again.error().text();
      // A replay is not an error: the result holds a value, and that value is nullptr.
      EXPECT_EQ(*again == nullptr, c.replay);
      EXPECT_EQ(dropped(repeated.name, DropReason::Replay) - drops_before, c.replay ? 1U : 0U);
      const auto announced = telemetry_of("event_replay_dropped");
      ASSERT_EQ(announced.size() - announced_before, c.replay ? 1U : 0U);
      if (!c.replay) continue;
      const Json& replay = announced.back();
      EXPECT_EQ(replay.at("name"), repeated.name);
      EXPECT_EQ(replay.at("idempotency_key"), *repeated.key);
      // In memory the replay is named by the id made for it; from the database by the stored one.
      const std::string id = replay.at("event_id").get<std::string>();
      EXPECT_TRUE(id.starts_with("evt-"));
      // Worked example: on the first pass the replay's id is freshly made and differs from the
      // stored id; after a restart it is the stored row's id.
      EXPECT_EQ(id == stored->id, restarted);
    }
  }
}

// A full replay table forgets its oldest key, the database does not; a ring of capacity 0 keeps
// the last event.
TEST_P(OutboundBusTest, TheReplayTableAndTheRingHoldTheirCapacity) {
  // A capacity of 2 bounds both the in-memory replay table and the ring.
  auto bus = make_bus([](config::EventBusConfig& config) { config.in_memory_capacity = 2; });
  std::vector<std::string> ids;
  for (const char* key : {"a", "b", "c"}) {
    // The three publishes are spaced 1s apart, so listing order follows publish order.
    ids.push_back(accepted(*bus, {"orders.created", Json(), "", key, {}})->id);
    clock_->advance(1s);
  }
  if (in_database()) {
    EXPECT_EQ(listed_ids(*bus), ids);
  } else {
    // In memory the ring kept only the newest two. The database form listed all three, so its
    // listing is not cut to the in-memory capacity.
    EXPECT_EQ(listed_ids(*bus), (std::vector<std::string>{ids[1], ids[2]}));
  }
  Published again = publish(*bus, {"orders.created", Json(), "", "a", {}});
  ASSERT_TRUE(again.has_value());
  // In memory, "a" was pushed out of the replay table by "c", so it is accepted again. The
  // database still finds "a" and drops the publish as a replay.
  EXPECT_EQ(*again == nullptr, in_database());

  if (in_database()) return;
  // A capacity of 0 keeps the newest event rather than none.
  auto single = make_bus([](config::EventBusConfig& config) { config.in_memory_capacity = 0; });
  accepted(*single, {"first", Json(), "", std::nullopt, {}});
  const std::string last = accepted(*single, {"second", Json(), "", std::nullopt, {}})->id;
  EXPECT_EQ(listed_ids(*single), std::vector<std::string>{last});
}

TEST_P(OutboundBusTest, AnInvalidNameIsRefusedBeforeAnySideEffect) {
  auto bus = make_bus();
  struct Case {
    std::string name;
    std::string message;
  };
  // The four cases are an empty name, an empty segment between two dots, a wildcard, and a segment
  // with non-ASCII bytes. The last three all give the same message.
  const std::vector<Case> cases = {
      {"", "event name is empty"},
      {"a..b", "event name segment contains illegal character"},
      {"orders.*", "event name segment contains illegal character"},
      {"orders.cr\xc3\xa9\xc3\xa9", "event name segment contains illegal character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published refused = publish(*bus, {c.name, Json(), "t1", "k1", {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, FrameworkErrorCode::EventBusConfigInvalid);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_FALSE(refused.error().details.has_value());
  }
  // A refusal leaves no trace: no telemetry, no metric series created, nothing listed and no
  // replay lookup.
  EXPECT_TRUE(telemetry_.recent().empty());
  EXPECT_EQ(metrics_.inner().outbound_events_emitted->series_count(), 0U);
  EXPECT_EQ(metrics_.inner().outbound_events_dropped->series_count(), 0U);
  EXPECT_TRUE(listed_ids(*bus).empty());
  if (counting_) {
    EXPECT_EQ(counting_->lookups.load(), 0);
  }
  // The key was not recorded: a valid publish with it is accepted.
  EXPECT_NE(accepted(*bus, {"a.b", Json(), "t1", "k1", {}}), nullptr);
}

// With the database, a payload that cannot be stored exactly (a text that is not UTF-8) is
// refused before its key is recorded; in memory it is kept as it is.
TEST_P(OutboundBusTest, APayloadTheDatabaseCannotKeepIsRefusedWithItsKeyStillFree) {
  auto bus = make_bus();
  // A string holding a byte that is not valid UTF-8.
  const Json unstorable = Json{{"text", std::string("caf\xe9")}};
  Published first = publish(*bus, {"orders.created", unstorable, "", "k1", {}});
  if (!in_database()) {
    // In memory the payload is kept without any check.
    ASSERT_TRUE(first.has_value() && *first);
    EXPECT_EQ(listed_ids(*bus), std::vector<std::string>{(*first)->id});
    return;
  }
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, FrameworkErrorCode::EventBusDispatchFailed);
  EXPECT_EQ(first.error().message, "failed to serialize payload for storage");
  ASSERT_TRUE(first.error().details.has_value());
  EXPECT_EQ(*first.error().details, (Json{{"reason", "a text is not valid UTF-8"}}));
  EXPECT_FALSE(first.error().retryable);
  EXPECT_TRUE(listed_ids(*bus).empty());
  EXPECT_TRUE(telemetry_.recent().empty());
  // No lookup happened, so the payload is checked before the key is looked up.
  EXPECT_EQ(counting_->lookups.load(), 0);

  // The same key "k1" is accepted after the refusal, which shows the refused publish recorded
  // nothing under it.
  PublishedEvent retried = accepted(*bus, {"orders.created", Json{{"text", "café"}}, "", "k1", {}});
  ASSERT_NE(retried, nullptr);
  EXPECT_EQ(listed_ids(*bus), std::vector<std::string>{retried->id});
}

TEST_P(OutboundBusTest, ListsTheOldestMatchingEventsFirst) {
  auto bus = make_bus();
  struct Event {
    std::string id_name;  // how the cases name it
    std::string tenant;
    std::string name;
  };
  // Published 1s apart in this order, so "a" is the oldest. "a" alone has the empty tenant, and
  // "c" alone has another name.
  const std::vector<Event> published = {
      {"a", "", "orders.created"}, {"b", "t1", "orders.created"}, {"c", "t1", "orders.paid"},
      {"d", "t2", "orders.created"}, {"e", "t1", "orders.created"}};
  std::map<std::string, std::string> ids;
  for (const auto& event : published) {
    // Tagging each payload with its letter makes the events differ in content.
    ids[event.id_name] = accepted(*bus, {event.name, Json{{"of", event.id_name}}, event.tenant, std::nullopt, {}})->id;
    clock_->advance(1s);
  }
  struct Case {
    std::string name;
    std::optional<std::string> tenant;
    std::optional<std::string> event_name;
    std::uint64_t limit;
    std::vector<std::string> expected;
  };
  // Traced cases: tenant "t1" gives b, c and e, but not a, whose tenant is "". Tenant "" gives
  // only a. With tenant "t1", name orders.created and limit 1, the older of b and e is returned,
  // which is b.
  const std::vector<Case> cases = {
      {"Everything", std::nullopt, std::nullopt, 100, {"a", "b", "c", "d", "e"}},
      {"TheTwoOldest", std::nullopt, std::nullopt, 2, {"a", "b"}},
      {"LimitZero", std::nullopt, std::nullopt, 0, {}},
      {"LargestLimit", std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max(), {"a", "b", "c", "d", "e"}},
      {"ATenantLeavesOutTheEventsWithoutOne", "t1", std::nullopt, 100, {"b", "c", "e"}},
      {"TheEmptyTenantIsATenant", "", std::nullopt, 100, {"a"}},
      {"AName", std::nullopt, "orders.created", 100, {"a", "b", "d", "e"}},
      {"Both", "t1", "orders.created", 1, {"b"}},
      {"Nothing", "t3", std::nullopt, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    for (const auto& which : c.expected) expected.push_back(ids[which]);
    EXPECT_EQ(listed_ids(*bus, c.tenant, c.event_name, c.limit), expected);
  }
  if (counting_) {
    // One listing per case, minus the LimitZero case, which never reaches storage.
    EXPECT_EQ(counting_->listings.load(), static_cast<int>(cases.size()) - 1) << "limit 0 asks nothing";
  }
}

// A database that stops answering: a replay lookup that fails counts as none, a failed insert is
// logged and the event stays in the ring, and a listing fails with the storage's message.
TEST_P(OutboundBusTest, AFailingDatabaseIsLoggedOnPublishAndReportedOnListing) {
  if (!in_database()) GTEST_SKIP() << "the in-memory form has no database";
  auto bus = make_bus();
  // With the table gone, both the replay lookup and the insert fail.
  database_->execute_directly("DROP TABLE event_bus_events");
  agent_proto::test_support::LogCapture logs;
  PublishedEvent event = accepted(*bus, {"orders.created", Json(), "", "k1", {}});
  ASSERT_NE(event, nullptr);
  // The failed lookup was still attempted once. It counted as no match, so the event was accepted
  // and counted as emitted.
  EXPECT_EQ(counting_->lookups.load(), 1);
  EXPECT_EQ(emitted("orders.created"), 1U);
  // Exactly one error line is logged, carrying the storage error text, the new event's id and its
  // name.
  EXPECT_EQ(test_support::error_lines(logs.lines()),
            std::vector<std::string>{"event_bus_events insert failed error=" +
                                     database_->query_failed_text() + " event_id=" + event->id +
                                     " name=orders.created"});

  auto listed = list(*bus, std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, FrameworkErrorCode::EventBusDispatchFailed);
  EXPECT_EQ(listed.error().message, "list_event_bus_events failed");
  // The reason detail is the storage message without its "QueryFailed: " prefix.
  const std::string storage_message = database_->query_failed_text().substr(std::string("QueryFailed: ").size());
  EXPECT_EQ(listed.error().details, (Json{{"reason", storage_message}}));
  // Limit 0 still succeeds on the broken table, because storage is not asked.
  auto none = list(*bus, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_P(OutboundBusTest, AStoredRowWhosePayloadIsNotJsonIsLeftOut) {
  if (!in_database()) GTEST_SKIP() << "the in-memory form has no database";
  auto bus = make_bus();
  const std::string before = accepted(*bus, {"orders.created", Json(), "", std::nullopt, {}})->id;
  database_->execute_directly(
      "INSERT INTO event_bus_events (id, name, tenant_id, payload, emitted_at) "
      "VALUES ('evt-bad', 'orders.created', '', '{not json', '2030-01-02T03:04:06+00:00')");
  clock_->advance(2s);
  const std::string after = accepted(*bus, {"orders.created", Json(), "", std::nullopt, {}})->id;
  // Worked example: limit 3 covers before, the bad row and after, and dropping the bad row leaves
  // two. Limit 2 covers before and the bad row and leaves only before. The limit is therefore
  // applied before unparsable rows are left out.
  EXPECT_EQ(listed_ids(*bus, std::nullopt, std::nullopt, 3), (std::vector<std::string>{before, after}));
  EXPECT_EQ(listed_ids(*bus, std::nullopt, std::nullopt, 2), std::vector<std::string>{before});
}

// A retention pass deletes the stored events emitted more than `retention_days` ago, and only
// with the database and a retention above 0.
TEST_P(OutboundBusTest, ARetentionPassDeletesOnlyOlderStoredEvents) {
  struct Case {
    std::string name;
    std::uint64_t retention_days;
    std::uint64_t removed;
  };
  // A retention of 0 keeps everything. The largest value puts the cut before the earliest time
  // that can be represented, so nothing is old enough to delete.
  const std::vector<Case> cases = {{"ThirtyDays", 30, 1}, {"KeptForEver", 0, 0},
                                   {"BeyondTheEarliestInstant", std::numeric_limits<std::uint64_t>::max(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = make_bus([&c](config::EventBusConfig& config) { config.retention_days = c.retention_days; });
    const std::string old = accepted(*bus, {"orders.created", Json(), "", std::nullopt, {}})->id;
    // `old` was stamped at the start and `at_the_cut` 30 days later. After the next 1ns, `old` is
    // 30 days and 1ns old, just past a 30-day retention, while `at_the_cut` is 1ns old.
    clock_->advance(24h * 30);
    const std::string at_the_cut = accepted(*bus, {"orders.created", Json(), "", std::nullopt, {}})->id;
    clock_->advance(1ns);
    agent_proto::test_support::LogCapture logs;
    const auto removed = run_task(bus->prune_expired());
    ASSERT_TRUE(removed.has_value());
    if (!in_database()) {
      // The in-memory form never prunes, so it always reports 0.
      EXPECT_EQ(*removed, 0U);
      continue;
    }
    EXPECT_EQ(*removed, c.removed);
    const auto kept = listed_ids(*bus);
    // `old` is gone exactly when one row was removed.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), old), c.removed == 0 ? 1 : 0);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), at_the_cut), 1);
    if (c.removed > 0) {
      ASSERT_EQ(logs.lines().size(), 1U);
      EXPECT_EQ(logs.lines()[0].target, "agent_runtime::outbound_bus");
      EXPECT_EQ(logs.lines()[0].text, "event bus pruner removed expired rows events_removed=1 retention_days=30");
    }
    // Empties the table so the next case's counts see only its own rows. The clock is not reset,
    // so later cases run 30 days further on.
    database_->execute_directly("DELETE FROM event_bus_events");
  }
}

// Each TEST_P runs once per form, and form_name gives each instance its readable suffix.
INSTANTIATE_TEST_SUITE_P(Forms, OutboundBusTest,
                         testing::Values(test_support::in_memory_form(), test_support::sqlite_form(),
                                         test_support::postgres_form()),
                         test_support::form_name);

// The ring's payload bound, as the bus measures payloads: their compact JSON text.
TEST(OutboundBusRingTest, EvictsByTheLengthOfThePayloadsWritten) {
  registry::Registry registry;
  auto clock = std::make_shared<agent_async::ManualClock>(kStart);
  // Built with no metrics, no telemetry and no storage, and with a ring payload bound of 20 bytes.
  auto bus = OutboundBus::create(registry, router::Router::with_default_timeout(registry, 1000), std::nullopt,
                                 std::nullopt, nullptr, config::EventBusConfig{}, clock, false, 20);
  std::vector<std::string> ids;
  // A 6-letter string is 8 bytes as JSON, counting its quotes. Three of them make 24 bytes, more
  // than 20, so the first is evicted and 16 bytes remain.
  for (const char* text : {"aaaaaa", "bbbbbb", "cccccc"}) {  // 8 bytes each as JSON text
    auto published = run_task(bus->publish("orders.created", Json(text), "", std::nullopt, {}));
    ASSERT_TRUE(published && published->has_value());
    ids.push_back((**published)->id);
  }
  auto listed = run_task(bus->list_events(std::nullopt, std::nullopt, 10));
  ASSERT_TRUE(listed && listed->has_value());
  std::vector<std::string> kept;
  for (const auto& event : **listed) kept.push_back(event->id);
  EXPECT_EQ(kept, (std::vector<std::string>{ids[1], ids[2]}));
}

TEST(OutboundBusRetryTest, WaitsFollowTheBackoffListThenItsLastElementThenTheFallback) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> backoff;
    std::uint64_t fallback;
    std::vector<std::uint64_t> waits;  // before retries 1, 2, 3, 4
  };
  // Traced: Defaults uses the list for retries 1 to 3 and repeats its last element, 2000, for
  // retry 4. The fallback is used only when the list is empty.
  const std::vector<Case> cases = {
      {"Defaults", {100, 500, 2000}, 500, {100, 500, 2000, 2000}},
      {"OneElement", {250}, 500, {250, 250, 250, 250}},
      {"EmptyListUsesTheFallback", {}, 700, {700, 700, 700, 700}},
      {"NoWait", {}, 0, {0, 0, 0, 0}},
  };
  registry::Registry registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::EventBusConfig config;
    config.delivery_backoff_ms = c.backoff;
    config.fallback_retry_backoff_ms = c.fallback;
    auto bus = OutboundBus::create(registry, router::Router::with_default_timeout(registry, 1000), std::nullopt,
                                   std::nullopt, nullptr, config, std::make_shared<agent_async::ManualClock>(kStart));
    std::vector<std::uint64_t> waits;
    // Retries are numbered from 1.
    for (std::uint32_t retry = 1; retry <= 4; ++retry) waits.push_back(bus->retry_wait_ms(retry));
    EXPECT_EQ(waits, c.waits);
  }
}

// Matching and listing read the subscribers that connected extensions declared.
class OutboundBusSubscribersTest : public testing::Test {
 protected:
  // Registers extension `id` under `handle` with `subscribers` ([name, pattern, description?]).
  void connect(const std::string& handle, const std::string& id, const Json& subscribers) {
    Json capabilities = Json{{"event_subscribers", subscribers}};
    // The capabilities are decoded from JSON, the same way an extension's declaration would be
    // read.
    auto read = agent_proto::encoding::from_json<agent_proto::Capabilities>(capabilities);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // Registered under `handle`, which is what the bus reports as extension_id and what a
    // HandleFilter tests. `id` becomes the extension name.
    auto registered = registry_.register_with_handle(handle, id, "1.0", std::move(*read), agent_proto::Permissions{},
                                                     std::nullopt, agent_auth::scope::Scope::admin);
    ASSERT_TRUE(registered.has_value()) << registered.error().text();
  }

  static std::vector<std::string> names_of(const std::vector<SubscriberSummary>& summaries) {
    std::vector<std::string> names;
    // Sorted, so the checks do not depend on the order in which the bus returns subscribers.
    for (const auto& summary : summaries) names.push_back(summary.extension_name + "/" + summary.subscriber_name);
    std::sort(names.begin(), names.end());
    return names;
  }

  registry::Registry registry_;
  // A bus with no metrics, telemetry or storage; these tests only read the registry.
  std::shared_ptr<OutboundBus> bus_ = OutboundBus::create(
      registry_, router::Router::with_default_timeout(registry_, 1000), std::nullopt, std::nullopt, nullptr,
      config::EventBusConfig{}, std::make_shared<agent_async::ManualClock>(kStart));
};

TEST_F(OutboundBusSubscribersTest, MatchesEachDeclarationByItsPattern) {
  connect("h-audit", "audit", Json::array({Json{{"name", "s1"}, {"pattern", "orders.*"}, {"description", "orders"}},
                                           Json{{"name", "s2"}, {"pattern", "**"}}}));
  connect("h-billing", "billing", Json::array({Json{{"name", "s1"}, {"pattern", "orders.paid"}}}));
  // An extension with an empty subscriber list contributes nothing anywhere.
  connect("h-none", "none", Json::array());

  // Only audit's two declarations match, returned in the order they were declared. billing's
  // "orders.paid" pattern does not match.
  const auto created = bus_->matching_subscribers("orders.created");
  ASSERT_EQ(created.size(), 2U);
  for (const auto& subscriber : created) {
    EXPECT_EQ(subscriber.extension_id, "h-audit");
    EXPECT_EQ(subscriber.extension_name, "audit");
  }
  EXPECT_EQ(created[0].subscriber_name, "s1");
  EXPECT_EQ(created[0].pattern_text, "orders.*");
  EXPECT_EQ(created[0].description, "orders");
  // The compiled pattern is returned alongside the text it came from.
  EXPECT_EQ(created[0].pattern, EventPattern::compile("orders.*").value());
  EXPECT_EQ(created[1].subscriber_name, "s2");
  // Only "**" matches a name outside orders.
  EXPECT_EQ(names_of(bus_->active_for_pattern("users.created")), std::vector<std::string>{"audit/s2"});
  EXPECT_EQ(names_of(bus_->active_for_pattern("orders.paid")),
            (std::vector<std::string>{"audit/s1", "audit/s2", "billing/s1"}));
  // The name is not checked: 'orders.' has an empty last part, which "*" accepts.
  EXPECT_EQ(names_of(bus_->active_for_pattern("orders.")), (std::vector<std::string>{"audit/s1", "audit/s2"}));
  EXPECT_EQ(names_of(bus_->list_subscribers()), (std::vector<std::string>{"audit/s1", "audit/s2", "billing/s1"}));

  // The filter receives each extension's handle, so this one admits only billing.
  const HandleFilter billing_only = [](std::string_view handle) { return handle == "h-billing"; };
  EXPECT_EQ(names_of(bus_->active_for_pattern("orders.paid", billing_only)), std::vector<std::string>{"billing/s1"});
  EXPECT_EQ(names_of(bus_->list_subscribers(billing_only)), std::vector<std::string>{"billing/s1"});

  // Unregistering an extension removes its subscribers from the listing right away.
  registry_.unregister("h-audit");
  EXPECT_EQ(names_of(bus_->list_subscribers()), std::vector<std::string>{"billing/s1"});
}

TEST_F(OutboundBusSubscribersTest, SummariesAreWrittenWithTheirDeclaredPattern) {
  connect("h-audit", "audit", Json::array({Json{{"name", "s1"}, {"pattern", "orders.*"}, {"description", "orders"}},
                                           Json{{"name", "s2"}, {"pattern", "orders.**"}}}));
  std::vector<std::string> written;
  for (const auto& summary : bus_->list_subscribers()) {
    // The dumped to_json text puts its keys in alphabetical order and leaves out a description
    // that was not declared.
    written.push_back(agent_proto::json::dump(agent_proto::encoding::to_json(summary)));
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"description":"orders","extension_name":"audit","pattern":"orders.*","subscriber_name":"s1"})",
                         R"({"extension_name":"audit","pattern":"orders.**","subscriber_name":"s2"})"}));
  // The fields are extension, subscriber, pattern, no description, then tenant.
  SubscriberSummary with_tenant{"audit", "s3", "a.b", std::nullopt, "t1"};
  std::string text;
  agent_proto::json::TextWriter writer(text);
  // The Codec writer keeps field order, writes tenant_id, and leaves out the absent description.
  agent_proto::encoding::Codec<SubscriberSummary>::write(with_tenant, writer);
  EXPECT_EQ(text, R"({"extension_name":"audit","subscriber_name":"s3","pattern":"a.b","tenant_id":"t1"})");
}

TEST(StoredEventTest, RowsAndEnvelopesCarryTheSameEvent) {
  EventEnvelope envelope;
  envelope.id = "evt-1";
  envelope.name = "orders.created";
  envelope.payload = Json{{"n", 1}};
  envelope.tenant_id = "t1";
  envelope.emitted_at = emitted_at_text(kStart);
  envelope.scope.worker_name = "w";
  // The third argument is the payload's stored text. Here it is the compact form of the envelope's
  // payload.
  const auto row = event_row(envelope, kStart, R"({"n":1})");
  // An envelope with no key and empty scope parts stores them as absent, and only the set worker
  // is kept.
  EXPECT_EQ(row.data.idempotency_key, std::nullopt);
  EXPECT_EQ(row.data.scope_extension, std::nullopt);
  EXPECT_EQ(row.data.scope_worker, "w");
  EXPECT_EQ(row.data.scope_dag, std::nullopt);
  // Turning the row back gives an envelope equal to the original.
  EXPECT_EQ(record_to_envelope(row), envelope);

  auto bad = row;
  bad.data.payload = "{not json";
  // A row whose payload is not JSON yields no envelope. This is how the listing leaves such rows
  // out.
  EXPECT_EQ(record_to_envelope(bad), std::nullopt);
  // Whole seconds are written without a fraction.
  EXPECT_EQ(emitted_at_text(at("2030-01-02T03:04:05Z")), "2030-01-02T03:04:05+00:00");
  EXPECT_EQ(empty_to_none(""), std::nullopt);
  EXPECT_EQ(empty_to_none("x"), "x");
}

}  // namespace
}  // namespace agent_runtime::outbound_bus::bus_test
