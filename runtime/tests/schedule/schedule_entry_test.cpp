/*
 * Checks the schedule entry types on their own, without storage or JSON views: the values a
 * default spec starts with, the text form of the source enum, and that a copied entry owns all of
 * its data.
 */
#include "agent_runtime/schedule/schedule_entry.hpp"

#include <gtest/gtest.h>

#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "support/instants.hpp"

namespace agent_runtime::schedule {
namespace {

// The JSON view tests rely on these defaults, for example "max_inflight":1 and "worker_list":[]
// for an entry that never sets them.
TEST(ScheduleEntryTest, SpecDefaults) {
  const ScheduleSpec spec;
  EXPECT_EQ(spec.tz, "UTC");
  EXPECT_EQ(spec.max_inflight, 1U);
  EXPECT_EQ(spec.missed_fire_policy, MissedFirePolicy::skip);
  EXPECT_TRUE(agent_proto::json::exact_equal(spec.input, agent_proto::Json::object()));
  EXPECT_FALSE(spec.target.has_value());
  EXPECT_TRUE(spec.worker_list.empty());
  EXPECT_FALSE(spec.description.has_value());
}

TEST(ScheduleEntryTest, SourceTexts) {
  EXPECT_EQ(agent_proto::encoding::text_of(ScheduleSource::declared), "declared");
  EXPECT_EQ(agent_proto::encoding::text_of(ScheduleSource::dynamic), "dynamic");
  EXPECT_EQ(agent_proto::encoding::enum_from_text<ScheduleSource>("dynamic"), ScheduleSource::dynamic);
  // Text lookup is case-sensitive, so "Declared" yields no value instead of being folded to
  // declared.
  EXPECT_EQ(agent_proto::encoding::enum_from_text<ScheduleSource>("Declared"), std::nullopt);
}

TEST(ScheduleEntryTest, CopiesShareNothing) {
  ScheduleEntry entry;
  entry.name = "nightly";
  entry.tenant_id = "acme";
  entry.source = ScheduleSource::declared;
  entry.spec.cron_expr = "0 3 * * *";
  entry.spec.worker_list = {"a", "b"};
  entry.spec.input = agent_proto::Json::object({{"k", agent_proto::Json::array({1, 2})}});
  entry.owning_extension = "ext-1";
  entry.created_at = test_support::at("2025-01-01T00:00:00Z");

  // Each field the copy changes below is a container, a JSON value or an optional, so this checks
  // that none of them share storage with the original.
  ScheduleEntry copy = entry;
  copy.spec.worker_list.push_back("c");
  // If the two entries shared JSON storage, the original's array would grow to [1,2,3] here and
  // the check on entry.spec.input would fail.
  copy.spec.input["k"].push_back(3);
  copy.owning_extension.reset();
  copy.last_fired_at = test_support::at("2025-01-02T03:00:00Z");

  EXPECT_EQ(entry.spec.worker_list.size(), 2U);
  EXPECT_TRUE(agent_proto::json::exact_equal(entry.spec.input["k"], agent_proto::Json::array({1, 2})));
  EXPECT_EQ(entry.owning_extension, "ext-1");
  EXPECT_FALSE(entry.last_fired_at.has_value());
}

}  // namespace
}  // namespace agent_runtime::schedule
