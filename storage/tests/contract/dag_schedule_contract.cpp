// Contract: workflow schedules, keyed by (tenant, name). The store keeps the definition as
// given, lists by tenant then name, and changes nothing after creation but the last firing.

#include <string>
#include <vector>

#include "contract/expectations.hpp"
#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using dag_schedules::CreateDagScheduleRequest;
using dag_schedules::DagScheduleData;

// Sets a source, a six-field cron expression and a target, and leaves the other data fields at
// their defaults. It serves tests that only care about the (tenant, name) key.
CreateDagScheduleRequest schedule(std::string tenant, std::string name) {
  CreateDagScheduleRequest request;
  request.name = std::move(name);
  request.tenant_id = std::move(tenant);
  request.data.source = "dynamic";
  request.data.cron_expr = "0 */5 * * * *";
  request.data.target = "nightly";
  return request;
}

}  // namespace

// Each case's data is stored and read back unchanged, including the text "not json", an empty
// string kept apart from an absent value, and 4294967295, the largest 32-bit unsigned value.
TEST_P(DagScheduleContractTest, SchedulesReadBackAsStored) {
  struct Case {
    std::string_view name;
    DagScheduleData data;
    std::optional<std::string> created_by;
  };
  const std::vector<Case> cases = {
      {"TargetWithDefaults", {"declared", "0 0 * * * *", "UTC", "nightly", {}, "{}", 1, "skip", std::nullopt},
       std::nullopt},
      {"WorkersInOrder",
       {"dynamic", "*/10 * * * * *", "Europe/Berlin", std::nullopt, {"zeta", "alpha"}, R"({"k":[1,2]})", 4, "run_all",
        "every ten seconds"},
       "key-1"},
      {"LargestInflightLimit", {"dynamic", "@hourly", "UTC", "t", {}, "not json", 4294967295U, "run_one", ""},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the schedule name, so every case creates its own row under the one
    // tenant "tenant".
    CreateDagScheduleRequest request{std::string(c.name), "tenant", c.data, c.created_by};
    const Timestamp before = agent_proto::time::now();
    auto created = await(store().create_dag_schedule(request));
    ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
    // The data is compared as a whole, so the worker list must keep the order it was given in:
    // "zeta" before "alpha".
    EXPECT_EQ(created->data, c.data);
    EXPECT_EQ(created->created_by_api_key_id, c.created_by);
    EXPECT_GE(created->created_at, before);
    EXPECT_FALSE(created->last_fired_at.has_value());
    auto read = await(store().get_dag_schedule("tenant", std::string(c.name)));
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, *created);
  }
}

// The key is (tenant, name): reusing it under t1 is a Conflict whose context names both parts,
// while the same name under t2 succeeds.
TEST_P(DagScheduleContractTest, TakenTenantAndNameIsAConflictAnotherTenantIsNot) {
  ASSERT_TRUE(await(store().create_dag_schedule(schedule("t1", "nightly"))).has_value());
  expect_error(await(store().create_dag_schedule(schedule("t1", "nightly"))), StorageErrorCode::Conflict,
               "dag schedule already exists", {{"name", "nightly"}, {"tenant_id", "t1"}});
  ASSERT_TRUE(await(store().create_dag_schedule(schedule("t2", "nightly"))).has_value());
}

// Schedules are created out of order, so the listed order can only come from sorting by tenant and
// then by name.
TEST_P(DagScheduleContractTest, ListingOrdersByTenantThenName) {
  for (const auto& [tenant, name] : std::vector<std::pair<std::string, std::string>>{
           {"b", "two"}, {"a", "zulu"}, {"b", "one"}, {"a", "alpha"}}) {
    ASSERT_TRUE(await(store().create_dag_schedule(schedule(tenant, name))).has_value());
  }
  struct Case {
    std::string_view name;
    std::optional<std::string> tenant;
    TenantNames expected;
  };
  const std::vector<Case> cases = {
      {"AllTenants", std::nullopt, {{"a", "alpha"}, {"a", "zulu"}, {"b", "one"}, {"b", "two"}}},
      {"OneTenant", "a", {{"a", "alpha"}, {"a", "zulu"}}},
      {"TenantWithoutSchedules", "c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = await(store().list_dag_schedules(c.tenant));
    ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
    EXPECT_EQ(tenant_names(*listed), c.expected);
  }
}

// Deleting an existing schedule succeeds. Deleting it again is NotFound, and a read afterwards is
// a successful empty result.
TEST_P(DagScheduleContractTest, DeleteTwiceReportsNotFoundTheSecondTime) {
  ASSERT_TRUE(await(store().create_dag_schedule(schedule("t1", "nightly"))).has_value());
  ASSERT_TRUE(await(store().delete_dag_schedule("t1", "nightly")).has_value());
  expect_error(await(store().delete_dag_schedule("t1", "nightly")), StorageErrorCode::NotFound,
               "dag schedule not found for delete", {{"name", "nightly"}, {"tenant_id", "t1"}});
  auto read = await(store().get_dag_schedule("t1", "nightly"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

TEST_P(DagScheduleContractTest, TouchSetsTheLastFiringAndIgnoresMissingSchedules) {
  ASSERT_TRUE(await(store().create_dag_schedule(schedule("t1", "nightly"))).has_value());
  // The second instant is half a second earlier than the first and still replaces it. The last
  // firing is therefore set as given, not kept at the latest value.
  for (const auto* at : {"2025-03-04T05:06:07+00:00", "2025-03-04T05:06:06.5+00:00"}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(await(store().touch_dag_schedule_last_fired("t1", "nightly", instant(at))).has_value());
    auto read = await(store().get_dag_schedule("t1", "nightly"));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->last_fired_at, instant(at));
  }
  // Touching a schedule that does not exist succeeds, and the read below shows it created no row.
  ASSERT_TRUE(await(store().touch_dag_schedule_last_fired("t1", "missing", agent_proto::time::now())).has_value());
  auto missing = await(store().get_dag_schedule("t1", "missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace agent_storage::contract
