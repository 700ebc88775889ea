/*
 * Exercises Counter, FloatCounter, Gauge and Histogram on their own, reading each back through its
 * accessors and through sample(), whose variant alternative must match the type. The FloatCounter
 * cases pin which amounts are added and which are dropped. The Gauge test pins wraparound at the
 * int64 limits, and the Histogram cases pin where values land against the shared bounds in
 * kBounds. The last test drives all four from eight threads and expects every update to be kept.
 */
#include "agent_runtime/observability/metric_values.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::observability {
namespace {

// Six finite upper bounds, yet the histograms report seven cumulative counts: the last is the +Inf
// bucket, which every observation reaches.
constexpr double kBounds[] = {0.005, 0.05, 0.5, 5.0, 60.0, 600.0};

// std::get throws bad_variant_access if sample() returns another alternative, and that fails the
// test instead of reading wrong data.
std::vector<std::uint64_t> cumulative(const Histogram& histogram) {
  return std::get<HistogramValue>(histogram.sample()).cumulative_counts;
}

TEST(MetricValuesTest, CounterAddsOneAndAmounts) {
  Counter counter{Unshaped{}};
  EXPECT_EQ(counter.value(), 0u);
  counter.inc();
  counter.inc_by(41);
  EXPECT_EQ(counter.value(), 42u);
  EXPECT_EQ(std::get<std::uint64_t>(counter.sample()), 42u);
}

TEST(MetricValuesTest, FloatCounterAddsOnlyAmountsACounterCanTake) {
  struct Case {
    std::string_view name;
    std::vector<double> amounts;
    double expected;
  };
  // denorm_min is the smallest positive double; the Subnormal case requires it to be added, not
  // treated as zero.
  const double subnormal = std::numeric_limits<double>::denorm_min();
  // Only finite, non-negative amounts count: {1, -1} leaves 1, {2, NaN} leaves 2, {+inf, 3} leaves
  // 3, and -inf alone leaves 0.
  const std::vector<Case> cases = {
      {"QuarterTwice", {0.25, 0.25}, 0.5},
      {"Zero", {0.0}, 0.0},
      {"Negative", {1.0, -1.0}, 1.0},
      {"NaN", {2.0, std::nan("")}, 2.0},
      {"Infinity", {std::numeric_limits<double>::infinity(), 3.0}, 3.0},
      {"NegativeInfinity", {-std::numeric_limits<double>::infinity()}, 0.0},
      {"Subnormal", {subnormal}, subnormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatCounter counter{Unshaped{}};
    for (double amount : c.amounts) counter.inc_by(amount);
    EXPECT_EQ(counter.value(), c.expected);
    EXPECT_EQ(std::get<double>(counter.sample()), c.expected);
  }
}

TEST(MetricValuesTest, GaugeMovesBothWaysAndWraps) {
  Gauge gauge{Unshaped{}};
  gauge.dec();
  EXPECT_EQ(gauge.value(), -1);
  gauge.add(10);
  gauge.inc();
  EXPECT_EQ(gauge.value(), 10);
  // Setting INT64_MAX and then incrementing must wrap to INT64_MIN rather than saturate.
  gauge.set(std::numeric_limits<std::int64_t>::max());
  gauge.inc();
  EXPECT_EQ(gauge.value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::get<std::int64_t>(gauge.sample()), std::numeric_limits<std::int64_t>::min());
}

TEST(MetricValuesTest, HistogramPutsAnObservationInTheFirstBucketAtOrAboveIt) {
  struct Case {
    std::string_view name;
    double value;
    std::vector<std::uint64_t> cumulative;
  };
  // Bounds are inclusive upper limits: 0.005 lands in the first bucket and 0.0051 in the second.
  // 601, infinity and NaN pass every finite bound and count only in the +Inf slot.
  const std::vector<Case> cases = {
      {"Zero", 0.0, {1, 1, 1, 1, 1, 1, 1}},
      {"OnTheFirstBound", 0.005, {1, 1, 1, 1, 1, 1, 1}},
      {"JustAboveTheFirstBound", 0.0051, {0, 1, 1, 1, 1, 1, 1}},
      {"Five", 5.0, {0, 0, 0, 1, 1, 1, 1}},
      {"SixtyOne", 61.0, {0, 0, 0, 0, 0, 1, 1}},
      {"AboveTheLastBound", 601.0, {0, 0, 0, 0, 0, 0, 1}},
      {"Infinity", std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 1}},
      {"NaN", std::nan(""), {0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram histogram{kBounds};
    histogram.observe(c.value);
    EXPECT_EQ(cumulative(histogram), c.cumulative);
    EXPECT_EQ(histogram.count(), 1u);
  }
}

TEST(MetricValuesTest, HistogramSumsAndCountsEveryObservation) {
  Histogram histogram{kBounds};
  // One value per bucket makes the counts climb 1 to 7; 0.001+0.01+0.25+3+30+300+3000 is 3333.261,
  // compared with EXPECT_DOUBLE_EQ because of rounding.
  for (double value : {0.001, 0.01, 0.25, 3.0, 30.0, 300.0, 3000.0}) histogram.observe(value);
  EXPECT_EQ(cumulative(histogram), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(histogram.count(), 7u);
  EXPECT_DOUBLE_EQ(histogram.sum(), 3333.261);
  const auto sample = std::get<HistogramValue>(histogram.sample());
  // The sample points at the caller's own bound array rather than a copy, so kBounds has to
  // outlive the histogram.
  EXPECT_EQ(sample.bounds.data(), kBounds);
  EXPECT_DOUBLE_EQ(sample.sum, 3333.261);
}

TEST(MetricValuesTest, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  Counter counter{Unshaped{}};
  FloatCounter cost{Unshaped{}};
  Gauge gauge{Unshaped{}};
  Histogram histogram{kBounds};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.inc();
        cost.inc_by(0.5);
        // Even and odd threads make equal numbers of increments and decrements, so with an even
        // thread count the gauge ends at zero.
        if (t % 2 == 0) {
          gauge.inc();
        } else {
          gauge.dec();
        }
        histogram.observe(1.0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kEach);
  // Plain EXPECT_EQ holds for the float totals because 0.5 and every partial sum up to 80000 are
  // exact in binary, as are the 160000 sums of 1.0.
  EXPECT_EQ(cost.value(), 0.5 * kThreads * kEach);
  EXPECT_EQ(gauge.value(), 0);
  EXPECT_EQ(histogram.count(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(histogram.sum(), double{kThreads} * kEach);
}

}  // namespace
}  // namespace agent_runtime::observability
