/*
 * Tests metric families: Metric holds one unlabelled series from construction, while MetricVec
 * creates a series per distinct tuple of label values on the first with_label_values call and
 * returns that same series on later calls. collect produces a FamilySnapshot that points at the
 * family's descriptor and lists each series' label values with a variant value (int64 for gauges,
 * HistogramValue for histograms). The tests check that label tuples are compared element by
 * element, that snapshots are sorted by label values, and that series creation stays correct under
 * concurrent first use and concurrent collect.
 */
#include "agent_runtime/observability/metric_family.hpp"

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::observability {
namespace {

using Labels = std::vector<std::string>;

// The label values of each series of `snapshot`, in snapshot order.
std::vector<Labels> labels_of(const FamilySnapshot& snapshot) {
  std::vector<Labels> out;
  // Copies each series' label values into owned strings so that whole snapshots can be compared
  // with EXPECT_EQ against literal lists.
  for (const auto& series : snapshot.series) out.emplace_back(series.label_values.begin(), series.label_values.end());
  return out;
}

TEST(MetricFamilyTest, UnlabelledFamilyHasOneSeriesFromTheStart) {
  Metric<Gauge> family("quelmo_active_dags", "Currently-executing DAG workflows.");
  EXPECT_EQ(family.desc().name, "quelmo_active_dags");
  EXPECT_EQ(family.desc().kind, MetricKind::gauge);
  EXPECT_TRUE(family.desc().label_names.empty());
  family.series().set(3);
  const FamilySnapshot snapshot = family.collect();
  // The snapshot refers to the family's own descriptor by address rather than holding a copy of
  // it.
  EXPECT_EQ(snapshot.desc, &family.desc());
  ASSERT_EQ(snapshot.series.size(), 1u);
  EXPECT_TRUE(snapshot.series[0].label_values.empty());
  EXPECT_EQ(std::get<std::int64_t>(snapshot.series[0].value), 3);
}

TEST(MetricFamilyTest, LabelledFamilyStartsWithoutSeries) {
  MetricVec<Counter, 2> family("quelmo_webhooks_rejected_total", "help", {"name", "reason"});
  EXPECT_EQ(family.desc().kind, MetricKind::counter);
  EXPECT_EQ(family.desc().label_names, (Labels{"name", "reason"}));
  // A labelled family has no series until with_label_values is first called, so collect returns
  // nothing.
  EXPECT_EQ(family.series_count(), 0u);
  EXPECT_TRUE(family.collect().series.empty());
}

TEST(MetricFamilyTest, SameLabelValuesFindTheSameSeries) {
  MetricVec<Counter, 2> family("f_total", "help", {"a", "b"});
  Counter& first = family.with_label_values({"x", "y"});
  first.inc();
  const std::string owned_x = "x";
  // An owned string and a string_view with equal text select the same series, so the returned
  // reference is the very counter incremented above.
  Counter& again = family.with_label_values({owned_x, std::string_view("y")});
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.value(), 1u);
  EXPECT_EQ(family.series_count(), 1u);
}

TEST(MetricFamilyTest, DistinctLabelValuesAreDistinctSeries) {
  struct Case {
    std::string_view name;
    std::array<std::string_view, 2> first;
    std::array<std::string_view, 2> second;
  };
  // Each pair would collide under a careless key: joined text ("a"+"bc" and "ab"+"c" both give
  // "abc"), order-free matching, case folding, or cutting at the NUL byte.
  const std::vector<Case> cases = {
      {"SwappedValues", {"x", "y"}, {"y", "x"}},
      {"SameConcatenation", {"a", "bc"}, {"ab", "c"}},
      {"EmptyAgainstValue", {"", "x"}, {"x", ""}},
      {"CaseDiffers", {"A", "b"}, {"a", "b"}},
      {"EmbeddedNul", {std::string_view("a\0b", 3), "c"}, {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh family per case keeps counts from one case out of the next.
    MetricVec<Counter, 2> family("f_total", "help", {"a", "b"});
    family.with_label_values(c.first).inc();
    family.with_label_values(c.second).inc_by(5);
    EXPECT_EQ(family.series_count(), 2u);
    EXPECT_EQ(family.with_label_values(c.first).value(), 1u);
    EXPECT_EQ(family.with_label_values(c.second).value(), 5u);
  }
}

TEST(MetricFamilyTest, CollectSortsSeriesByLabelValues) {
  MetricVec<Gauge, 2> family("g", "help", {"a", "b"});
  for (const auto& values : std::vector<std::array<std::string_view, 2>>{
           {"b", "1"}, {"a", "2"}, {"\xC3\xA9", "0"}, {"B", "9"}, {"a", "10"}, {"", "z"}}) {
    family.with_label_values(values).inc();
  }
  // The order is lexicographic by bytes over the tuple: empty first, uppercase before lowercase,
  // "10" before "2" because values compare as text, and high bytes after all ASCII.
  const std::vector<Labels> expected = {
      {"", "z"}, {"B", "9"}, {"a", "10"}, {"a", "2"}, {"b", "1"}, {"\xC3\xA9", "0"},
  };
  EXPECT_EQ(labels_of(family.collect()), expected);
}

TEST(MetricFamilyTest, HistogramSeriesUseTheFamilyBounds) {
  MetricVec<Histogram, 1> family("h_seconds", "help", {"name"}, {1.0, 2.0});
  EXPECT_EQ(family.desc().kind, MetricKind::histogram);
  family.with_label_values({"n"}).observe(1.5);
  const FamilySnapshot snapshot = family.collect();
  ASSERT_EQ(snapshot.series.size(), 1u);
  const auto& value = std::get<HistogramValue>(snapshot.series[0].value);
  EXPECT_EQ(std::vector<double>(value.bounds.begin(), value.bounds.end()), (std::vector<double>{1.0, 2.0}));
  // There is one count per bound plus an overflow bucket. With 1.5 observed: it is not ≤1.0, so 0;
  // it is ≤2.0, so 1; the overflow bucket is cumulative, so 1.
  EXPECT_EQ(value.cumulative_counts, (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(value.sum, 1.5);
}

TEST(MetricFamilyTest, ConcurrentFirstUsesCreateOneSeries) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  MetricVec<Counter, 1> family("c_total", "help", {"name"});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&family, t] {
      const std::string own = "own-" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        // All eight threads race to create "shared"; the test needs exactly one series and no lost
        // increments, 8 × 5000 = 40000.
        family.with_label_values({"shared"}).inc();
        family.with_label_values({own}).inc();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // One series per thread's own label, plus the shared one: 8 + 1 = 9.
  EXPECT_EQ(family.series_count(), std::size_t{kThreads} + 1);
  EXPECT_EQ(family.with_label_values({"shared"}).value(), std::uint64_t{kThreads} * kEach);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(family.with_label_values({"own-" + std::to_string(t)}).value(), std::uint64_t{kEach});
  }
}

TEST(MetricFamilyTest, CollectRunsWhileSeriesAreCreated) {
  MetricVec<Counter, 1> family("c_total", "help", {"name"});
  std::thread writer([&family] {
    for (int i = 0; i < 2000; ++i) family.with_label_values({std::to_string(i)}).inc();
  });
  std::size_t last = 0;
  while (last < 2000) {
    const FamilySnapshot snapshot = family.collect();
    // Series are never removed, so successive snapshots taken while the writer adds series must
    // never shrink; the loop ends once all 2000 appear.
    EXPECT_GE(snapshot.series.size(), last);
    last = snapshot.series.size();
  }
  writer.join();
  EXPECT_EQ(family.collect().series.size(), 2000u);
}

}  // namespace
}  // namespace agent_runtime::observability
