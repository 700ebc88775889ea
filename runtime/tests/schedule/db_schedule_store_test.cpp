// What only the database form of the schedule store does: what it writes, how it reads rows it
// did not write, owners that live no longer than the process, and neutral answers with one
// error line each when the database fails.

#include "agent_runtime/schedule/db_schedule_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedule/store_forms.hpp"
#include "support/instants.hpp"

namespace agent_runtime::schedule {
namespace {

using agent_storage::dag_schedules::CreateDagScheduleRequest;
using agent_storage::dag_schedules::DagScheduleData;
using agent_storage::dag_schedules::DagScheduleRecord;
using test_support::at;
using test_support::error_lines;
using test_support::run_task;
using test_support::spec_of;

// Every test below runs once per database form, and the fixture's storage, database, log capture
// and calls() are shared by the store under test and the helpers in this class.
class DbScheduleStoreTest : public test_support::StoreFormTest {
 protected:
  // Reads the raw record straight from storage, bypassing the schedule store. The outer check
  // catches a failed call and the inner one a missing row; both add a non-fatal failure and return
  // nullopt, so callers must still ASSERT on the result. The double dereference unwraps both
  // layers.
  std::optional<DagScheduleRecord> stored_row(std::string tenant_id, std::string name) {
    auto row = run_task(storage_->get_dag_schedule(std::move(tenant_id), std::move(name)));
    if (!row || !row->has_value()) {
      ADD_FAILURE() << "the row cannot be read";
      return std::nullopt;
    }
    return **row;
  }

  // Writes a row as the storage takes it, texts unchecked.
  void plant_row(std::string name, DagScheduleData data) {
    // Every planted row goes under tenant "t", which is where the tests later read it through the
    // store, and the request's last field is left empty.
    CreateDagScheduleRequest request{std::move(name), "t", std::move(data), std::nullopt};
    auto created = run_task(storage_->create_dag_schedule(std::move(request)));
    // This ASSERT only leaves the helper, so a failed plant does not stop the calling test.
    ASSERT_TRUE(created && created->has_value());
  }

  // The log line of a failed operation that names a pair.
  std::string failure_line(std::string_view operation, std::string_view tenant_id, std::string_view name) const {
    // For example, failure_line("get", "t", "a") gives "dag schedule get failed error=<the
    // database's query-failed text> tenant_id=t name=a".
    return "dag schedule " + std::string(operation) + " failed error=" +
           database_->query_failed_text() + " tenant_id=" + std::string(tenant_id) + " name=" + std::string(name);
  }
};

// Fixes the stored form: source and policy as lowercase names, and input as JSON text with object
// keys sorted at every level. A worker list keeps its given order and a JSON null input stays
// null.
TEST_P(DbScheduleStoreTest, WritesTheEntryAsItsRow) {
  ScheduleSpec spec;
  spec.cron_expr = "0 3 * * *";
  spec.tz = "Asia/Tokyo";
  spec.target = "report_team";
  spec.input = agent_proto::Json::object(
      {{"b", 1}, {"a", agent_proto::Json::object({{"d", agent_proto::Json::array({1, 2.0})}, {"c", "x y"}})}});
  spec.max_inflight = 3;
  spec.missed_fire_policy = MissedFirePolicy::run_one;
  spec.description = "morning";
  // The declared entry carries both an owner ("ext") and a creating key ("key"); only the key is
  // expected to reach the row.
  ASSERT_TRUE(calls().create("t", "declared-one", ScheduleSource::declared, spec, "ext", "key").has_value());
  ScheduleSpec listed = spec_of("@every 90s");
  listed.worker_list = {"b", "a"};
  listed.input = agent_proto::Json(nullptr);
  // No owner or key here, so the row's key id must come out empty.
  ASSERT_TRUE(calls().create("t", "dynamic-one", ScheduleSource::dynamic, listed).has_value());

  auto row = stored_row("t", "declared-one");
  ASSERT_TRUE(row.has_value());
  DagScheduleData expected;
  expected.source = "declared";
  expected.cron_expr = "0 3 * * *";
  expected.tz = "Asia/Tokyo";
  expected.target = "report_team";
  // Keys sort as "a" before "b" and "c" before "d" inside, while the array keeps its order and 2.0
  // is written as 2.0, not 2.
  expected.input_json = R"({"a":{"c":"x y","d":[1,2.0]},"b":1})";
  expected.max_inflight = 3;
  expected.missed_fire_policy = "run_one";
  expected.description = "morning";
  EXPECT_EQ(row->data, expected);
  EXPECT_EQ(row->created_by_api_key_id, "key");
  EXPECT_FALSE(row->last_fired_at.has_value());

  row = stored_row("t", "dynamic-one");
  ASSERT_TRUE(row.has_value());
  // Starting from a default-built value asserts that every field the spec did not set lands as the
  // data's default.
  expected = DagScheduleData{};
  expected.source = "dynamic";
  expected.cron_expr = "@every 90s";
  expected.worker_list = {"b", "a"};
  expected.input_json = "null";
  EXPECT_EQ(row->data, expected);
  EXPECT_EQ(row->created_by_api_key_id, std::nullopt);
  // The text "null" reads back as JSON null, not as the empty object that other unreadable inputs
  // become.
  EXPECT_TRUE(agent_proto::json::exact_equal(calls().get("t", "dynamic-one")->spec.input, agent_proto::Json(nullptr)));
}

// Only exact lowercase names are honoured. A source other than "declared" reads as dynamic, and an
// unknown policy (empty, upper-case or space-led) reads as skip. Input that is not exactly one
// JSON value reads as an empty object, though surrounding spaces are allowed.
TEST_P(DbScheduleStoreTest, ReadsRowsLeniently) {
  struct Case {
    std::string name;
    std::string source;
    std::string policy;
    std::string input_json;
    ScheduleSource read_source;
    MissedFirePolicy read_policy;
    agent_proto::Json read_input;
  };
  const auto empty = agent_proto::Json::object();
  const std::vector<Case> cases = {
      {"capital-source", "Declared", "skip", "{}", ScheduleSource::dynamic, MissedFirePolicy::skip, empty},
      {"empty-source", "", "run_one", "{}", ScheduleSource::dynamic, MissedFirePolicy::run_one, empty},
      {"declared", "declared", "run_all", "{}", ScheduleSource::declared, MissedFirePolicy::run_all, empty},
      {"empty-policy", "dynamic", "", "{}", ScheduleSource::dynamic, MissedFirePolicy::skip, empty},
      {"capital-policy", "dynamic", "RUN_ALL", "{}", ScheduleSource::dynamic, MissedFirePolicy::skip, empty},
      {"spaced-policy", "dynamic", " run_one", "{}", ScheduleSource::dynamic, MissedFirePolicy::skip, empty},
      {"invalid-input", "dynamic", "skip", "{not json", ScheduleSource::dynamic, MissedFirePolicy::skip, empty},
      {"two-values", "dynamic", "skip", R"({"a":1} {"b":2})", ScheduleSource::dynamic, MissedFirePolicy::skip, empty},
      {"empty-input", "dynamic", "skip", "", ScheduleSource::dynamic, MissedFirePolicy::skip, empty},
      {"null-input", "dynamic", "skip", "null", ScheduleSource::dynamic, MissedFirePolicy::skip,
       agent_proto::Json(nullptr)},
      {"spaced-input", "dynamic", "skip", " [1, 2] ", ScheduleSource::dynamic, MissedFirePolicy::skip,
       agent_proto::Json::array({1, 2})},
  };
  // Rows are planted through storage so their texts skip the store's own checks.
  for (const auto& c : cases) {
    DagScheduleData data;
    data.source = c.source;
    data.cron_expr = "* * * * *";
    data.missed_fire_policy = c.policy;
    data.input_json = c.input_json;
    plant_row(c.name, std::move(data));
  }
  // The same row must read the same way through list and get, so both paths are checked against
  // each case.
  const auto listed = calls().list("t");
  ASSERT_EQ(listed.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = calls().get("t", c.name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->source, c.read_source);
    EXPECT_EQ(entry->spec.missed_fire_policy, c.read_policy);
    EXPECT_TRUE(agent_proto::json::exact_equal(entry->spec.input, c.read_input)) << entry->spec.input.dump();
    // Entries are found by name because the list's order is not part of the contract.
    const auto in_list = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.name == c.name; });
    ASSERT_NE(in_list, listed.end());
    EXPECT_EQ(in_list->source, c.read_source);
    EXPECT_TRUE(agent_proto::json::exact_equal(in_list->spec.input, c.read_input));
  }
}

// A NULL column, unlike the text "null" in the previous test, reads as an empty object.
TEST_P(DbScheduleStoreTest, ReadsANullInputColumnAsAnEmptyObject) {
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::dynamic, spec_of("* * * * *")).has_value());
  database_->execute_directly("UPDATE dag_schedules SET input_json = NULL");
  auto entry = calls().get("t", "a");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(agent_proto::json::exact_equal(entry->spec.input, agent_proto::Json::object()));
}

// The owning extension lives only in the store object's memory, while source and last_fired_at are
// in the row. A second store over the same database therefore sees no owner anywhere: get,
// snapshot and list.
TEST_P(DbScheduleStoreTest, OwnersAreLostWhenANewStoreOpensTheDatabase) {
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::declared, spec_of("* * * * *"), "ext-a").has_value());
  ASSERT_TRUE(calls().touch("t", "a", at("2030-01-01T00:00:00Z")));
  // A fresh storage handle over the same database stands for a restarted process.
  test_support::StoreCalls restarted(std::make_shared<DbScheduleStore>(database_->open_storage()));
  auto entry = restarted.get("t", "a");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->source, ScheduleSource::declared);
  EXPECT_EQ(entry->owning_extension, std::nullopt);
  EXPECT_EQ(entry->last_fired_at, at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(restarted.snapshot().at(0).owning_extension, std::nullopt);
  EXPECT_EQ(restarted.list("t").at(0).owning_extension, std::nullopt);
  // The row exists, so the new store cannot create the pair again to take the owner back.
  EXPECT_FALSE(restarted.create("t", "a", ScheduleSource::declared, spec_of("* * * * *"), "ext-a").has_value());
  EXPECT_EQ(restarted.get("t", "a")->owning_extension, std::nullopt);
  // The first store still knows the owner it recorded.
  EXPECT_EQ(calls().get("t", "a")->owning_extension, "ext-a");
  // Losing owners and refusing a duplicate create are normal outcomes, so nothing is logged as an
  // error.
  EXPECT_EQ(error_lines(logs_.lines()), std::vector<std::string>{});
}

// Dropping the table makes every query fail. Each operation must then give its neutral answer and
// log exactly one error line under the store's log target.
TEST_P(DbScheduleStoreTest, AnswersNeutrallyWhenTheTableIsDropped) {
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::dynamic, spec_of("* * * * *")).has_value());
  database_->execute_directly("DROP TABLE dag_schedules");
  // List and snapshot take no pair, so they share this line without tenant or name.
  const std::string list_line =
      "dag schedule list failed error=" + database_->query_failed_text();
  const std::vector<test_support::NeutralCase> cases = {
      {"create", [&] { return !calls().create("t", "b", ScheduleSource::dynamic, spec_of("* * * * *"), "x"); },
       failure_line("create", "t", "b")},
      {"get", [&] { return !calls().get("t", "a"); }, failure_line("get", "t", "a")},
      {"list", [&] { return calls().list("t").empty(); }, list_line},
      {"snapshot", [&] { return calls().snapshot().empty(); }, list_line},
      {"delete", [&] { return calls().remove("t", "a") == false; }, failure_line("delete", "t", "a")},
      {"touch", [&] { return calls().touch("t", "a", at("2030-01-01T00:00:00Z")); },
       failure_line("touch last_fired", "t", "a")},
  };
  test_support::expect_neutral_answers(cases, logs_, "agent_runtime::schedule::store");
}

// Renaming the table away makes operations fail for a while; renaming it back lets the later reads
// succeed.
TEST_P(DbScheduleStoreTest, OwnersOutliveFailedOperations) {
  ASSERT_TRUE(calls().create("t", "a", ScheduleSource::declared, spec_of("* * * * *"), "ext-a").has_value());
  database_->execute_directly("ALTER TABLE dag_schedules RENAME TO dag_schedules_away");
  EXPECT_EQ(calls().remove("t", "a"), false);
  EXPECT_FALSE(calls().create("t", "b", ScheduleSource::declared, spec_of("* * * * *"), "ext-b").has_value());
  database_->execute_directly("ALTER TABLE dag_schedules_away RENAME TO dag_schedules");
  // Exactly two error lines, in call order, one per failed operation.
  EXPECT_EQ(error_lines(logs_.lines()),
            (std::vector<std::string>{failure_line("delete", "t", "a"), failure_line("create", "t", "b")}));
  // The failed delete kept the owner; the failed create recorded none.
  EXPECT_EQ(calls().get("t", "a")->owning_extension, "ext-a");
  // Creating "b" without an owner shows that the failed create left no owner behind to be picked
  // up.
  ASSERT_TRUE(calls().create("t", "b", ScheduleSource::declared, spec_of("* * * * *")).has_value());
  EXPECT_EQ(calls().get("t", "b")->owning_extension, std::nullopt);
}

// The whole suite runs against both SQLite and Postgres, with each instance named by form_name.
INSTANTIATE_TEST_SUITE_P(Databases, DbScheduleStoreTest,
                         testing::Values(test_support::sqlite_form(), test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::schedule
