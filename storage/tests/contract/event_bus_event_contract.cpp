// Contract: events of the outbound event bus. Each is stored once as given, found again by id or
// as a replay (same tenant, name and key within a window), listed oldest first within a limit,
// and pruned by age.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "contract/expectations.hpp"
#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using event_bus_events::CreateEventBusEventRequest;
using event_bus_events::EventBusEventRecord;

// Builds a create request in which only id, tenant, name, emission time and key vary, with a fixed
// small JSON payload. The time text goes through instant, which records a test failure for
// unreadable text, so a typo in a case fails the test instead of passing unnoticed. Without a key
// argument the event has no idempotency key, and the replay cases rely on that.
CreateEventBusEventRequest event(std::string id, std::string tenant, std::string name, std::string_view at,
                                 std::optional<std::string> key = std::nullopt) {
  CreateEventBusEventRequest request;
  request.id = std::move(id);
  request.data.name = std::move(name);
  request.data.tenant_id = std::move(tenant);
  request.data.payload = R"({"n":1})";
  request.data.idempotency_key = std::move(key);
  request.data.emitted_at = instant(at);
  return request;
}

// Ids in the order the store returned them, so comparing this vector checks order as well as
// membership.
std::vector<std::string> ids(const std::vector<EventBusEventRecord>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e.id);
  }
  return out;
}

}  // namespace

// Two shapes must round-trip. One is full, with scope fields, a nanosecond fraction and a payload
// that is not JSON. The other is bare, with an empty tenant, no key and a whole-second time. Both
// the record that create returns and the one read back must equal the request.
TEST_P(EventBusEventContractTest, EventsAreStoredUnchanged) {
  auto full = event("e1", "tenant", "order.created", "2025-03-04T05:06:07.000000001+00:00", "key-1");
  full.data.payload = "not json {";
  full.data.scope_extension = "ext";
  full.data.scope_worker = "worker";
  full.data.scope_dag = "run-9";
  const auto bare = event("e2", "", "tick", "2025-03-04T05:06:07+00:00");
  for (const auto& request : {full, bare}) {
    SCOPED_TRACE(request.id);
    auto created = await(store().create_event_bus_event(request));
    ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
    EXPECT_EQ(*created, request);
    auto read = await(store().get_event_bus_event(request.id));
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, request);
  }
  // An unknown id is a successful lookup holding an empty optional, not a NotFound error.
  auto missing = await(store().get_event_bus_event("missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// The second create reuses id e1 with a different name and time. It must fail as Conflict carrying
// the id, and the later read still sees name a, so the first write is never overwritten.
TEST_P(EventBusEventContractTest, TakenIdIsAConflictAndKeepsTheStoredEvent) {
  ASSERT_TRUE(await(store().create_event_bus_event(event("e1", "t", "a", "2025-03-04T05:06:07+00:00"))).has_value());
  expect_error(await(store().create_event_bus_event(event("e1", "t", "b", "2025-03-04T05:06:08+00:00"))),
               StorageErrorCode::Conflict, "event-bus event id already exists", {{"id", "e1"}});
  auto read = await(store().get_event_bus_event("e1"));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->data.name, "a");
}

// The two t1 events share tenant, name and key and differ only in time; each other event differs
// from them in exactly one of tenant, name or key. A replay must match all three and pick the
// newest event at or after earliest.
TEST_P(EventBusEventContractTest, ReplayIsTheNewestEventOfTheTenantNameAndKeySinceTheEarliestTime) {
  for (const auto& request : {
           event("t1-early", "t", "paid", "2025-03-04T05:00:00+00:00", "k"),
           event("t1-late", "t", "paid", "2025-03-04T06:00:00+00:00", "k"),
           event("other-tenant", "u", "paid", "2025-03-04T07:00:00+00:00", "k"),
           event("other-name", "t", "refunded", "2025-03-04T07:00:00+00:00", "k"),
           event("no-key", "t", "paid", "2025-03-04T07:00:00+00:00"),
       }) {
    ASSERT_TRUE(await(store().create_event_bus_event(request)).has_value());
  }
  struct Case {
    std::string_view name;
    std::string tenant;
    std::string event_name;
    std::string key;
    std::string_view earliest;
    std::optional<std::string> expected;
  };
  // Earliest 04:00 admits t1-early at 05:00 and t1-late at 06:00, and the newer one wins. Earliest
  // exactly 06:00 still finds t1-late, so the bound is inclusive, and one nanosecond later finds
  // nothing. Key K differs from k only in case and matches nothing. An empty key does not match
  // no-key, whose key is absent.
  const std::vector<Case> cases = {
      {"SinceBeforeBothFindsTheNewer", "t", "paid", "k", "2025-03-04T04:00:00+00:00", "t1-late"},
      {"SinceExactlyAtAnEventFindsIt", "t", "paid", "k", "2025-03-04T06:00:00+00:00", "t1-late"},
      {"SinceAfterEveryEventFindsNothing", "t", "paid", "k", "2025-03-04T06:00:00.000000001+00:00", std::nullopt},
      {"AnotherTenantsEventIsNoReplay", "v", "paid", "k", "2025-03-04T00:00:00+00:00", std::nullopt},
      {"OwnTenantOnly", "u", "paid", "k", "2025-03-04T00:00:00+00:00", "other-tenant"},
      {"KeyComparedExactly", "t", "paid", "K", "2025-03-04T00:00:00+00:00", std::nullopt},
      {"EmptyKeyNeverMatchesAnEventWithoutKey", "t", "paid", "", "2025-03-04T00:00:00+00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = await(store().find_event_bus_event_by_idempotency(c.tenant, c.event_name, c.key, instant(c.earliest)));
    ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
    // Only the id of the found event is compared; no result maps to nullopt, so both outcomes fit
    // one expectation.
    EXPECT_EQ(found->has_value() ? std::optional<std::string>((*found)->id) : std::nullopt, c.expected);
  }
}

// Creation runs newest first, so an oldest-first result must come from emission time, not
// insertion order. The extra events at 00:00:30, :40 and :50 fall between tick-000 and tick-001,
// which is where unfiltered listings place them. With the ticks they make 108 events.
TEST_P(EventBusEventContractTest, ListingFiltersAndReturnsTheOldestWithinTheLimit) {
  // 105 events of tenant "t" named "tick", one a minute, created newest first; then one event
  // each of another name and another tenant, and one of the empty tenant.
  for (int i = 104; i >= 0; --i) {
    // Minute i becomes hour i / 60 and minute i % 60: i = 104 gives 01:44 and i = 0 gives 00:00,
    // so ids and times rise together.
    const std::string at = fmt::format("2025-03-04T{:02}:{:02}:00+00:00", i / 60, i % 60);
    const auto tick = event(fmt::format("tick-{:03}", i), "t", "tick", at);
    ASSERT_TRUE(await(store().create_event_bus_event(tick)).has_value());
  }
  for (const auto& request : {event("tock", "t", "tock", "2025-03-04T00:00:30+00:00"),
                              event("u-tick", "u", "tick", "2025-03-04T00:00:40+00:00"),
                              event("blank", "", "tick", "2025-03-04T00:00:50+00:00")}) {
    ASSERT_TRUE(await(store().create_event_bus_event(request)).has_value());
  }
  struct Case {
    std::string_view name;
    std::optional<std::string> tenant;
    std::optional<std::string> event_name;
    std::int64_t limit;
    std::vector<std::string> expected_first;
    std::size_t expected_count;
  };
  // A limit of zero or below means 100, while 1000 returns all 108 events. An empty tenant text is
  // a real filter that matches only blank, unlike an absent tenant.
  const std::vector<Case> cases = {
      {"ThreeOldestOfTenantAndName", "t", "tick", 3, {"tick-000", "tick-001", "tick-002"}, 3},
      {"ZeroLimitMeansOneHundred", "t", "tick", 0, {"tick-000", "tick-001"}, 100},
      {"NegativeLimitMeansOneHundred", "t", "tick", -5, {"tick-000"}, 100},
      {"TenantOnly", "t", std::nullopt, 3, {"tick-000", "tock", "tick-001"}, 3},
      {"NameOnlyCrossesTenants", std::nullopt, "tick", 4, {"tick-000", "u-tick", "blank", "tick-001"}, 4},
      {"NoFilters", std::nullopt, std::nullopt, 1000, {"tick-000", "tock", "u-tick", "blank", "tick-001"}, 108},
      {"EmptyTenantTextIsAFilter", "", std::nullopt, 10, {"blank"}, 1},
      {"NoMatch", "t", "missing", 10, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = await(store().list_event_bus_events(c.tenant, c.event_name, c.limit));
    ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
    const auto got = ids(*listed);
    EXPECT_EQ(got.size(), c.expected_count);
    // Compares only as many leading ids as expected_first lists; a shorter result gives a shorter
    // prefix and also fails the count check.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + std::min(got.size(), c.expected_first.size())),
              c.expected_first);
  }
}

// An empty store prunes nothing and reports 0. With cutoff 06:00, old at 05:59:59.999 and older a
// year earlier go, whatever their tenant. at, exactly on the cutoff, and new stay, so 2 are
// removed.
TEST_P(EventBusEventContractTest, PruningKeepsEventsAtOrAfterTheCutoff) {
  auto empty = await(store().prune_event_bus_events_before(agent_proto::time::now()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0U);
  for (const auto& request : {event("old", "t", "a", "2025-03-04T05:59:59.999+00:00"),
                              event("older", "u", "b", "2024-03-04T05:00:00+00:00"),
                              event("at", "t", "a", "2025-03-04T06:00:00+00:00"),
                              event("new", "t", "a", "2025-03-04T06:00:01+00:00")}) {
    ASSERT_TRUE(await(store().create_event_bus_event(request)).has_value());
  }
  auto pruned = await(store().prune_event_bus_events_before(instant("2025-03-04T06:00:00+00:00")));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().diagnostic();
  EXPECT_EQ(*pruned, 2U);
  auto left = await(store().list_event_bus_events(std::nullopt, std::nullopt, 10));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(ids(*left), (std::vector<std::string>{"at", "new"}));
}

}  // namespace agent_storage::contract
