// One tick of the audit-log pruner: its cut-off, what it removes, its log line, and retentions
// of 0 and beyond the representable range.

#include "agent_runtime/audit/audit_pruner.hpp"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/audit/in_memory_audit_store.hpp"
#include "support/instants.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::audit {
namespace {

using agent_proto::time::Timestamp;
using test_support::at;
using test_support::run_task;

// retention_cutoff gives `now` minus whole days, or none, in two cases: a retention of 0, and a
// cut-off that would fall before the earliest representable instant. For example, 30 days back
// from 2030-01-01 gives 2029-12-02 at the same time of day. 128667 days lands on 1677-09-21 at
// 12:30, after that day's earliest instant of 00:12:43, so it is kept. One day more falls before
// it. The two maximum counts check that a huge count also gives none.
TEST(AuditPrunerTest, CutsOffRetentionDaysBeforeNow) {
  struct Case {
    std::uint64_t retention_days;
    // An empty string expectation means no cut-off at all.
    std::optional<std::string> cutoff;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {1, "2029-12-31T12:30:00.5Z"},
      {30, "2029-12-02T12:30:00.5Z"},
      {36500, "1930-01-26T12:30:00.5Z"},
      // The earliest representable instant is 1677-09-21T00:12:43.145224192Z.
      {128667, "1677-09-21T12:30:00.5Z"},
      {128668, std::nullopt},
      {std::numeric_limits<std::uint32_t>::max(), std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  // The half second checks that the fraction of a second survives the subtraction.
  const Timestamp now = at("2030-01-01T12:30:00.5Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention_days);
    const auto cutoff = retention_cutoff(now, c.retention_days);
    // The presence must match before the value may be compared; ASSERT stops the case before it
    // dereferences an absent cut-off.
    ASSERT_EQ(cutoff.has_value(), c.cutoff.has_value());
    if (cutoff) {
      EXPECT_EQ(*cutoff, at(*c.cutoff));
    }
  }
}

// The ticks run in order against one store, so each tick sees what the ticks before it removed.
// EverythingOldEnough removes all three entries, and NothingLeft then finds none.
TEST(AuditPrunerTest, ATickRemovesExpiredEntriesAndLogsOnlyWhenItRemovedSome) {
  agent_proto::test_support::LogCapture logs;
  auto store = std::make_shared<InMemoryAuditStore>(10);
  for (const char* method : {"a", "b", "c"}) {
    ASSERT_TRUE(test_support::run_void_task(
        store->record(AuditEntry{"org", std::nullopt, std::nullopt, method, "{}", "ok", 0})));
  }
  const Timestamp now = agent_proto::time::now();
  // The entries are recorded at the real `now`, so from `in_two_days` they are about two days old.
  // A retention of 3 puts the cut-off before them, and a retention of 1 puts it after them.
  const Timestamp in_two_days = now + std::chrono::hours(48);
  struct Tick {
    std::string name;
    Timestamp now;
    std::uint32_t retention_days;
    std::uint64_t removed;
  };
  // A retention of 0 keeps everything even a year later. A retention of uint32 max pushes the
  // cut-off out of range, and that also removes nothing.
  const std::vector<Tick> ticks = {
      {"RetentionZeroKeepsEverything", in_two_days + std::chrono::hours(24 * 365), 0, 0},
      {"NothingOldEnough", in_two_days, 3, 0},
      {"CutOffBeyondTheRange", in_two_days, std::numeric_limits<std::uint32_t>::max(), 0},
      {"EverythingOldEnough", in_two_days, 1, 3},
      {"NothingLeft", in_two_days, 1, 0},
  };
  for (const auto& tick : ticks) {
    SCOPED_TRACE(tick.name);
    EXPECT_EQ(run_task(prune_expired(store, tick.now, tick.retention_days)), tick.removed);
  }
  const auto lines = logs.lines();
  // Only the tick that removed rows logs, so exactly one line appears. It comes from
  // EverythingOldEnough with its count of 3 and its retention of 1.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, agent_log::Level::info);
  EXPECT_EQ(lines[0].target, "agent_runtime::server");
  EXPECT_EQ(lines[0].text, "audit-log pruner removed expired rows rows_removed=3 retention_days=1");
}

}  // namespace
}  // namespace agent_runtime::audit
