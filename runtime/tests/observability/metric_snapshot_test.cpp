/*
 * Checks that to_text gives the word a TYPE line uses for each of the three kinds counter, gauge
 * and histogram, with SCOPED_TRACE naming the case that fails.
 */
#include "agent_runtime/observability/metric_snapshot.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::observability {
namespace {

TEST(MetricSnapshotTest, KindsHaveTheirTypeLineText) {
  struct Case {
    MetricKind kind;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {MetricKind::counter, "counter"},
      {MetricKind::gauge, "gauge"},
      {MetricKind::histogram, "histogram"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_text(c.kind), c.text);
  }
}

}  // namespace
}  // namespace agent_runtime::observability
