/*
 * Tests the mapping between a schedule entry and its storage record. A spec goes into a create
 * request with enums written as text and the input written as compact JSON with sorted keys. A
 * stored record reads back into an entry, with the owning extension supplied by the caller.
 * Reading never fails: unknown source or policy text falls back to dynamic and skip, and input
 * text that is not exactly one JSON value falls back to an empty object.
 */
#include "agent_runtime/schedule/schedule_record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "support/instants.hpp"

namespace agent_runtime::schedule {
namespace {

using agent_storage::dag_schedules::DagScheduleRecord;
using test_support::at;

// For example, nested_arrays(3) gives "[[[]]]". The input tests use it to show that 128 levels of
// nesting are read and 129 are not.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ScheduleRecordTest, CreateRequestWritesTheEntryFields) {
  ScheduleSpec spec;
  spec.cron_expr = "*/5 * * * *";
  spec.tz = "America/Sao_Paulo";
  spec.target = "team";
  spec.worker_list = {"w2", "w1"};
  spec.input = agent_proto::Json::object({{"z", 1.5}, {"a", agent_proto::Json::array({true, nullptr})}});
  spec.max_inflight = 7;
  spec.missed_fire_policy = MissedFirePolicy::run_all;
  spec.description = "d";
  // The name, tenant and creating API key id travel beside the data, so the comparison below
  // covers only the schedule body.
  const auto request = to_create_request("acme", "n", ScheduleSource::declared, spec, "key");
  EXPECT_EQ(request.name, "n");
  EXPECT_EQ(request.tenant_id, "acme");
  EXPECT_EQ(request.created_by_api_key_id, "key");
  agent_storage::dag_schedules::DagScheduleData expected;
  expected.source = "declared";
  expected.cron_expr = "*/5 * * * *";
  expected.tz = "America/Sao_Paulo";
  expected.target = "team";
  expected.worker_list = {"w2", "w1"};
  // The input was built with "z" before "a", and the stored text has its keys sorted, with 1.5
  // unchanged.
  expected.input_json = R"({"a":[true,null],"z":1.5})";
  expected.max_inflight = 7;
  expected.missed_fire_policy = "run_all";
  expected.description = "d";
  EXPECT_EQ(request.data, expected);
  // A default spec with no API key can still be converted, and its source is written from the
  // argument.
  EXPECT_EQ(to_create_request("t", "n", ScheduleSource::dynamic, ScheduleSpec{}, std::nullopt).data.source, "dynamic");
}

TEST(ScheduleRecordTest, EveryPolicyAndSourceIsWrittenAsItsText) {
  struct Case {
    MissedFirePolicy policy;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{MissedFirePolicy::skip, "skip"},
                                         {MissedFirePolicy::run_one, "run_one"},
                                         {MissedFirePolicy::run_all, "run_all"}}) {
    SCOPED_TRACE(c.text);
    ScheduleSpec spec;
    spec.missed_fire_policy = c.policy;
    EXPECT_EQ(to_create_request("t", "n", ScheduleSource::dynamic, spec, std::nullopt).data.missed_fire_policy, c.text);
  }
}

TEST(ScheduleRecordTest, RecordToEntryKeepsEveryFieldAndTakesTheOwner) {
  DagScheduleRecord record;
  record.name = "n";
  record.tenant_id = "acme";
  record.data.source = "declared";
  // A February 29 cron, an unusual zone and leap-day instants are carried across unchanged, which
  // shows that reading a record does not check them.
  record.data.cron_expr = "0 0 29 2 *";
  record.data.tz = "Pacific/Apia";
  record.data.target = "t";
  record.data.worker_list = {"a"};
  // The stored number 3.0 is read back as a float, and exact_equal compares it with the float 3.0.
  record.data.input_json = R"({"k":3.0})";
  record.data.max_inflight = 2;
  record.data.missed_fire_policy = "run_one";
  record.data.description = "leap";
  record.created_by_api_key_id = "key";
  record.created_at = at("2024-02-29T12:00:00.5Z");
  record.last_fired_at = at("2028-02-29T00:00:00Z");
  // The owning extension comes from this argument, not from the record.
  const ScheduleEntry entry = record_to_entry(record, "ext");
  EXPECT_EQ(entry.name, "n");
  EXPECT_EQ(entry.tenant_id, "acme");
  EXPECT_EQ(entry.source, ScheduleSource::declared);
  EXPECT_EQ(entry.spec.cron_expr, "0 0 29 2 *");
  EXPECT_EQ(entry.spec.tz, "Pacific/Apia");
  EXPECT_EQ(entry.spec.target, "t");
  EXPECT_EQ(entry.spec.worker_list, std::vector<std::string>{"a"});
  EXPECT_TRUE(agent_proto::json::exact_equal(entry.spec.input, agent_proto::Json::object({{"k", 3.0}})));
  EXPECT_EQ(entry.spec.max_inflight, 2U);
  EXPECT_EQ(entry.spec.missed_fire_policy, MissedFirePolicy::run_one);
  EXPECT_EQ(entry.spec.description, "leap");
  EXPECT_EQ(entry.owning_extension, "ext");
  EXPECT_EQ(entry.created_by_api_key_id, "key");
  EXPECT_EQ(entry.created_at, at("2024-02-29T12:00:00.5Z"));
  EXPECT_EQ(entry.last_fired_at, at("2028-02-29T00:00:00Z"));
  EXPECT_EQ(record_to_entry(record, std::nullopt).owning_extension, std::nullopt);
}

// Source and policy are read separately, so "Declared" falls back to dynamic while "run_all" in
// the same case still reads correctly. Only exact lower-case text matches: wrong case, a trailing
// space, a dash, an empty string or an unknown word give dynamic and skip.
TEST(ScheduleRecordTest, SourceAndPolicyAreReadLeniently) {
  struct Case {
    std::string source;
    std::string policy;
    ScheduleSource read_source;
    MissedFirePolicy read_policy;
  };
  const std::vector<Case> cases = {
      {"declared", "skip", ScheduleSource::declared, MissedFirePolicy::skip},
      {"dynamic", "run_one", ScheduleSource::dynamic, MissedFirePolicy::run_one},
      {"Declared", "run_all", ScheduleSource::dynamic, MissedFirePolicy::run_all},
      {"", "", ScheduleSource::dynamic, MissedFirePolicy::skip},
      {"DECLARED", "RUN_ALL", ScheduleSource::dynamic, MissedFirePolicy::skip},
      {"declared ", "run-one", ScheduleSource::dynamic, MissedFirePolicy::skip},
      {"static", "run_one ", ScheduleSource::dynamic, MissedFirePolicy::skip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.source + "' '" + c.policy + "'");
    DagScheduleRecord record;
    record.data.source = c.source;
    record.data.missed_fire_policy = c.policy;
    const ScheduleEntry entry = record_to_entry(record, std::nullopt);
    EXPECT_EQ(entry.source, c.read_source);
    EXPECT_EQ(entry.spec.missed_fire_policy, c.read_policy);
  }
}

// Surrounding whitespace is allowed, but the whole text must be one JSON value. The text "null"
// reads as JSON null, not as the empty-object fallback, and so does a bare number.
TEST(ScheduleRecordTest, InputTextReadsAsOneValueOrAnEmptyObject) {
  struct Case {
    std::string name;
    std::string text;
    agent_proto::Json value;
  };
  // Every case that cannot be read (empty, blank, broken, two values, too deep, invalid UTF-8)
  // expects this same value.
  const auto empty = agent_proto::Json::object();
  const std::vector<Case> cases = {
      {"Object", R"({"b":1,"a":2})", agent_proto::Json::object({{"a", 2}, {"b", 1}})},
      {"Null", "null", agent_proto::Json(nullptr)},
      {"Number", "3", agent_proto::Json(3)},
      {"FloatStaysFloat", "3.0", agent_proto::Json(3.0)},
      {"SurroundingSpace", " \n{\"a\":[]}\t", agent_proto::Json::object({{"a", agent_proto::Json::array()}})},
      {"Depth128", nested_arrays(128), agent_proto::json::parse(nested_arrays(128)).value()},
      {"Empty", "", empty},
      {"Blank", "   ", empty},
      {"NotJson", "{not json", empty},
      {"TwoValues", R"({"a":1} {"b":2})", empty},
      {"TwoNumbers", "1 2", empty},
      {"Truncated", R"({"a":)", empty},
      {"Depth129", nested_arrays(129), empty},
      {"InvalidUtf8", "\"\xff\"", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(agent_proto::json::exact_equal(read_input_json(c.text), c.value)) << read_input_json(c.text).dump();
  }
}

// Keys are sorted by their bytes, so "B" comes before "a" and "b". The float 3.0 is written as
// "3.0", not "3".
TEST(ScheduleRecordTest, InputIsWrittenCompactWithSortedKeys) {
  struct Case {
    std::string name;
    agent_proto::Json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Null", agent_proto::Json(nullptr), "null"},
      {"EmptyObject", agent_proto::Json::object(), "{}"},
      {"Sorted", agent_proto::Json::object({{"b", agent_proto::Json::array({1, 2})}, {"a", "x y"}, {"B", 0}}),
       R"({"B":0,"a":"x y","b":[1,2]})"},
      {"Float", agent_proto::Json::object({{"k", 3.0}}), R"({"k":3.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_input_json(c.value), c.text);
    // Each written text must read back to a value exactly equal to the original, keeping null,
    // empty objects and float numbers.
    EXPECT_TRUE(agent_proto::json::exact_equal(read_input_json(write_input_json(c.value)), c.value));
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
