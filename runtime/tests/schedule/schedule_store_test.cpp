// The contract of every schedule store form: in memory, over SQLite and over PostgreSQL (when
// QUELMO_TEST_PG_URL names a test server).

#include "agent_runtime/schedule/schedule_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedule/store_forms.hpp"
#include "support/instants.hpp"

namespace agent_runtime::schedule {
namespace {

using test_support::at;
using test_support::expect_same_spec;
using test_support::keys_of;
using test_support::spec_of;

// Each case runs once per store form, on a fresh store made in StoreFormTest's SetUp. calls()
// awaits one operation at a time. A run that yields no value reads as an empty optional or an
// empty list, so a failed operation looks like a refusal in these checks.
class ScheduleStoreTest : public test_support::StoreFormTest {
 protected:
  void TearDown() override {
    // Every operation of these cases succeeds or meets the refusal its operation expects
    // (Conflict on create, NotFound on delete), neither of which is logged.
    EXPECT_EQ(test_support::error_lines(logs_.lines()), std::vector<std::string>{});
    // This runs after the log check because it resets calls_ and drops the store together with its
    // database.
    StoreFormTest::TearDown();
  }
};

// Every field except target is set to a value that a lossy form could change. The input has keys
// out of order, an integer beside a float, a null and an empty object. max_inflight is 4294967295,
// the largest unsigned 32-bit value, which is beyond the signed 32-bit range.
ScheduleSpec full_spec() {
  ScheduleSpec spec;
  spec.cron_expr = "30 2 * * 1-5";
  spec.tz = "Europe/Berlin";
  spec.worker_list = {"fetch", "report"};
  spec.input = agent_proto::Json::object(
      {{"b", 3}, {"a", agent_proto::Json::array({1, 2.5, "x", nullptr})}, {"c", agent_proto::Json::object()}});
  spec.max_inflight = 4294967295U;
  spec.missed_fire_policy = MissedFirePolicy::run_all;
  spec.description = "nightly report";
  return spec;
}

// create hands back the stored entry, with no last_fired_at and with created_at stamped by the
// store. A stamp up to one second outside the call's span is tolerated.
TEST_P(ScheduleStoreTest, CreateReturnsTheEntryAsGiven) {
  const auto before = agent_proto::time::now();
  auto entry = calls().create("acme", "nightly", ScheduleSource::dynamic, full_spec(), "ext-1", "key-1");
  const auto after = agent_proto::time::now();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->tenant_id, "acme");
  EXPECT_EQ(entry->name, "nightly");
  EXPECT_EQ(entry->source, ScheduleSource::dynamic);
  expect_same_spec(entry->spec, full_spec());
  EXPECT_EQ(entry->owning_extension, "ext-1");
  EXPECT_EQ(entry->created_by_api_key_id, "key-1");
  EXPECT_GE(entry->created_at, before - std::chrono::seconds(1));
  EXPECT_LE(entry->created_at, after + std::chrono::seconds(1));
  EXPECT_FALSE(entry->last_fired_at.has_value());

  auto read = calls().get("acme", "nightly");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->source, ScheduleSource::dynamic);
  expect_same_spec(read->spec, full_spec());
  EXPECT_EQ(read->owning_extension, "ext-1");
  EXPECT_EQ(read->created_by_api_key_id, "key-1");
  EXPECT_FALSE(read->last_fired_at.has_value());
  // Lookup is exact on both keys. A name that differs only in case finds nothing, and so does the
  // same name under another tenant.
  EXPECT_FALSE(calls().get("acme", "Nightly").has_value());
  EXPECT_FALSE(calls().get("other", "nightly").has_value());
}

// exact_equal tells 3 from 3.0, so the Integer and Float cases fail a form that normalizes
// numbers. The Null, Array and Text cases show that input need not be an object.
TEST_P(ScheduleStoreTest, KeepsEveryInputExactly) {
  struct Case {
    std::string name;
    agent_proto::Json input;
  };
  const std::vector<Case> cases = {
      {"Integer", agent_proto::Json::object({{"k", 3}})},
      {"Float", agent_proto::Json::object({{"k", 3.0}})},
      {"Null", agent_proto::Json(nullptr)},
      {"Array", agent_proto::Json::array({"a", false, -7})},
      {"Text", agent_proto::Json("plain")},
      {"Nested", agent_proto::Json::object({{"z", agent_proto::Json::object({{"y", agent_proto::Json::array()}})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleSpec spec = spec_of("@every 1m");
    spec.input = c.input;
    // Each case has its own name under tenant t, so no create collides with an earlier one.
    ASSERT_TRUE(calls().create("t", c.name, ScheduleSource::dynamic, spec).has_value());
    auto read = calls().get("t", c.name);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(agent_proto::json::exact_equal(read->spec.input, c.input)) << read->spec.input.dump();
  }
}

// A create of an existing (tenant, name) pair returns nothing. It leaves the first entry's source,
// spec, created_at and owner untouched, whichever source either call uses.
TEST_P(ScheduleStoreTest, SecondCreateOfAPairGivesNothingWhateverTheSource) {
  struct Case {
    std::string tenant;
    ScheduleSource first;
    ScheduleSource second;
  };
  const std::vector<Case> cases = {
      {"dynamic-then-dynamic", ScheduleSource::dynamic, ScheduleSource::dynamic},
      {"dynamic-then-declared", ScheduleSource::dynamic, ScheduleSource::declared},
      {"declared-then-dynamic", ScheduleSource::declared, ScheduleSource::dynamic},
      {"declared-then-declared", ScheduleSource::declared, ScheduleSource::declared},
  };
  for (const auto& c : cases) {
    // The case label doubles as the tenant, so the four cases never share a pair.
    SCOPED_TRACE(c.tenant);
    auto first = calls().create(c.tenant, "a", c.first, spec_of("0 * * * *", "first"), "ext-first");
    ASSERT_TRUE(first.has_value());
    auto stored = calls().get(c.tenant, "a");
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(calls().create(c.tenant, "a", c.second, spec_of("5 * * * *", "second"), "ext-second").has_value());
    auto kept = calls().get(c.tenant, "a");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->source, c.first);
    expect_same_spec(kept->spec, spec_of("0 * * * *", "first"));
    // Exact equality of created_at shows the refused create did not rewrite the stored entry.
    EXPECT_EQ(kept->created_at, stored->created_at);
    EXPECT_EQ(kept->owning_extension, "ext-first");
  }
}

// The same name under two tenants makes two entries. list(nullopt) and snapshot both return them
// with t1 before t2, even though t2 was created first.
TEST_P(ScheduleStoreTest, OneNameUnderTwoTenants) {
  ASSERT_TRUE(calls().create("t2", "a", ScheduleSource::dynamic, spec_of("* * * * *", "two")).has_value());
  ASSERT_TRUE(calls().create("t1", "a", ScheduleSource::declared, spec_of("* * * * *", "one")).has_value());
  const std::vector<std::string> both = {"t1/a", "t2/a"};
  EXPECT_EQ(keys_of(calls().list(std::nullopt)), both);
  EXPECT_EQ(keys_of(calls().snapshot()), both);
  auto only_t2 = calls().list("t2");
  ASSERT_EQ(keys_of(only_t2), std::vector<std::string>{"t2/a"});
  EXPECT_EQ(only_t2[0].spec.description, "two");
  EXPECT_EQ(only_t2[0].source, ScheduleSource::dynamic);
  EXPECT_EQ(calls().list("t3").size(), 0U);
  // An empty tenant matches nothing; only nullopt means every tenant.
  EXPECT_EQ(calls().list("").size(), 0U);
}

// Uppercase 'T' (0x54) sorts before lowercase 't' (0x74), so T9 comes first. The order compares
// raw bytes and never folds case.
TEST_P(ScheduleStoreTest, ListsInByteOrderOfTenantThenName) {
  // Created out of order; "B" (0x42) sorts before "_" (0x5F), "a" and the two bytes of "é".
  for (const auto& [tenant, name] : std::vector<std::pair<std::string, std::string>>{
           {"t2", "a"}, {"t1", "\xc3\xa9t\xc3\xa9"}, {"t1", "a"}, {"t2", "B"}, {"t1", "_x"}, {"t1", "B"}, {"T9", "z"}}) {
    ASSERT_TRUE(calls().create(tenant, name, ScheduleSource::dynamic, spec_of("* * * * *")).has_value());
  }
  const std::vector<std::string> all = {"T9/z", "t1/B", "t1/_x", "t1/a", "t1/\xc3\xa9t\xc3\xa9", "t2/B", "t2/a"};
  EXPECT_EQ(keys_of(calls().list(std::nullopt)), all);
  EXPECT_EQ(keys_of(calls().snapshot()), all);
  // Filtering by tenant keeps the same byte order within that tenant.
  EXPECT_EQ(keys_of(calls().list("t1")), (std::vector<std::string>{"t1/B", "t1/_x", "t1/a", "t1/\xc3\xa9t\xc3\xa9"}));
}

// remove answers true only when it removed an entry: false before the create, true once, then
// false again. The entry under the same name in tenant u stays.
TEST_P(ScheduleStoreTest, DeleteAnswersWhetherAnEntryWasRemoved) {
  EXPECT_EQ(calls().remove("t", "a"), false);
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::dynamic, spec_of("* * * * *", "old")).has_value());
  ASSERT_TRUE(calls().create("u", "a", ScheduleSource::dynamic, spec_of("* * * * *")).has_value());
  EXPECT_EQ(calls().remove("t", "a"), true);
  EXPECT_EQ(calls().remove("t", "a"), false);
  EXPECT_FALSE(calls().get("t", "a").has_value());
  EXPECT_EQ(keys_of(calls().snapshot()), std::vector<std::string>{"u/a"});
  // The pair is free again.
  auto again = calls().create("t", "a", ScheduleSource::declared, spec_of("1 * * * *", "new"));
  ASSERT_TRUE(again.has_value());
  // The recreated entry carries the second create's spec, not the removed one's.
  EXPECT_EQ(calls().get("t", "a")->spec.description, "new");
}

// touch_last_fired changes last_fired_at and nothing else. It keeps the millisecond part (.123) of
// the given time.
TEST_P(ScheduleStoreTest, TouchSetsOnlyLastFiredAt) {
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::dynamic, full_spec(), "ext", "key").has_value());
  auto created = calls().get("t", "a");
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(calls().touch("t", "a", at("2030-05-06T07:08:09.123Z")));
  auto touched = calls().get("t", "a");
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->last_fired_at, at("2030-05-06T07:08:09.123Z"));
  EXPECT_EQ(touched->created_at, created->created_at);
  EXPECT_EQ(touched->source, ScheduleSource::dynamic);
  expect_same_spec(touched->spec, full_spec());
  EXPECT_EQ(touched->owning_extension, "ext");
  EXPECT_EQ(touched->created_by_api_key_id, "key");
  // A later touch may move the mark back.
  ASSERT_TRUE(calls().touch("t", "a", at("2001-01-01T00:00:00Z")));
  EXPECT_EQ(calls().get("t", "a")->last_fired_at, at("2001-01-01T00:00:00Z"));
  // list reads the same mark that get returns.
  EXPECT_EQ(calls().list("t").at(0).last_fired_at, at("2001-01-01T00:00:00Z"));
}

// touch on a pair with no entry still completes without error. It neither creates that entry nor
// marks the existing t/a.
TEST_P(ScheduleStoreTest, TouchOfAnUnknownPairChangesNothing) {
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::dynamic, spec_of("* * * * *")).has_value());
  ASSERT_TRUE(calls().touch("t", "b", at("2030-01-01T00:00:00Z")));
  ASSERT_TRUE(calls().touch("u", "a", at("2030-01-01T00:00:00Z")));
  EXPECT_FALSE(calls().get("t", "b").has_value());
  EXPECT_FALSE(calls().get("u", "a").has_value());
  const auto all = calls().snapshot();
  ASSERT_EQ(keys_of(all), std::vector<std::string>{"t/a"});
  EXPECT_FALSE(all[0].last_fired_at.has_value());
}

// The 32 create tasks go straight to store(), because calls() would await each one before starting
// the next. run_concurrently runs them together. Every task must finish, exactly one must return
// an entry, and the stored description must name that winner.
TEST_P(ScheduleStoreTest, ConcurrentCreatesOfOnePairHaveOneWinner) {
  constexpr int kCreates = 32;
  std::vector<agent_async::Task<std::optional<ScheduleEntry>>> creates;
  for (int i = 0; i < kCreates; ++i) {
    creates.push_back(calls().store()->create("t", "race", ScheduleSource::dynamic,
                                              spec_of("* * * * *", "caller " + std::to_string(i)), std::nullopt,
                                              std::nullopt));
  }
  const auto results = test_support::run_concurrently(std::move(creates), 4);
  std::vector<std::string> winners;
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    // The outer optional says the task finished; the inner one says its create won.
    if (*result) winners.push_back(*(*result)->spec.description);
  }
  ASSERT_EQ(winners.size(), 1U);
  auto stored = calls().get("t", "race");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->spec.description, winners[0]);
  EXPECT_EQ(calls().snapshot().size(), 1U);
}

// Creates of distinct pairs all succeed when run together. i % 2 splits the 32 names, s100 to
// s131, into 16 under even and 16 under odd.
TEST_P(ScheduleStoreTest, ConcurrentCreatesOfDistinctPairsAllSucceed) {
  constexpr int kCreates = 32;
  std::vector<agent_async::Task<std::optional<ScheduleEntry>>> creates;
  for (int i = 0; i < kCreates; ++i) {
    creates.push_back(calls().store()->create(i % 2 == 0 ? "even" : "odd", "s" + std::to_string(100 + i),
                                              ScheduleSource::declared, spec_of("* * * * *"), std::nullopt,
                                              std::nullopt));
  }
  for (const auto& result : test_support::run_concurrently(std::move(creates), 4)) {
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
  }
  EXPECT_EQ(calls().snapshot().size(), static_cast<std::size_t>(kCreates));
  EXPECT_EQ(calls().list("odd").size(), static_cast<std::size_t>(kCreates / 2));
}

// owning_extension is stored as given or left empty, and get, list and snapshot all show it the
// same way. A refused create does not change it. A pair that is removed and created again takes
// only the new create's owner.
TEST_P(ScheduleStoreTest, OwnersAreKeptAndForgotten) {
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::declared, spec_of("* * * * *"), "ext-a").has_value());
  ASSERT_TRUE(calls().create("t", "b", ScheduleSource::declared, spec_of("* * * * *")).has_value());
  EXPECT_EQ(calls().get("t", "a")->owning_extension, "ext-a");
  EXPECT_EQ(calls().get("t", "b")->owning_extension, std::nullopt);
  // Byte order puts a before b, so index 0 is the owned entry in every read.
  for (const auto& entries : {calls().list("t"), calls().list(std::nullopt), calls().snapshot()}) {
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].owning_extension, "ext-a");
    EXPECT_EQ(entries[1].owning_extension, std::nullopt);
  }
  // A refused create leaves the owner as it was.
  EXPECT_FALSE(calls().create("t", "a", ScheduleSource::declared, spec_of("* * * * *"), "ext-other").has_value());
  EXPECT_EQ(calls().get("t", "a")->owning_extension, "ext-a");
  // Deleted and created again without an owner, the entry has none.
  ASSERT_EQ(calls().remove("t", "a"), true);
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::dynamic, spec_of("* * * * *")).has_value());
  EXPECT_EQ(calls().get("t", "a")->owning_extension, std::nullopt);
  EXPECT_EQ(calls().snapshot().at(0).owning_extension, std::nullopt);
  // And created again with another owner, it has that one.
  ASSERT_EQ(calls().remove("t", "a"), true);
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::declared, spec_of("* * * * *"), "ext-b").has_value());
  EXPECT_EQ(calls().get("t", "a")->owning_extension, "ext-b");
}

// Entries returned by create, get and list belong to the caller. Changing their worker list,
// input, owner or description leaves what the next get reads unchanged.
TEST_P(ScheduleStoreTest, CopiesShareNothingWithTheStore) {
  auto created = calls().create("t", "a", ScheduleSource::dynamic, full_spec(), "ext");
  ASSERT_TRUE(created.has_value());
  created->spec.worker_list.push_back("changed");
  created->spec.input["b"] = 4;
  created->owning_extension.reset();
  auto read = calls().get("t", "a");
  ASSERT_TRUE(read.has_value());
  read->spec.input["added"] = true;
  auto listed = calls().list("t");
  listed.at(0).spec.description = "changed";
  auto again = calls().get("t", "a");
  ASSERT_TRUE(again.has_value());
  expect_same_spec(again->spec, full_spec());
  EXPECT_EQ(again->owning_extension, "ext");
}

// Every case runs against the in-memory, SQLite and PostgreSQL forms. form_name names each
// instance, and the fixture skips a database form whose backend is not available.
INSTANTIATE_TEST_SUITE_P(Forms, ScheduleStoreTest,
                         testing::Values(test_support::in_memory_form(), test_support::sqlite_form(),
                                         test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::schedule
