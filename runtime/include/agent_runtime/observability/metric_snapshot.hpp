#pragma once

// What a metric family looks like at one instant of a render: its descriptor (name, help text,
// kind, label names) and the values of its series, each with its label values. Families produce
// snapshots; the text encoder reads them. A snapshot refers to names and label values held by
// the live family, so it must not outlive the family it was gathered from. Snapshots do not record
// anything and are not kept between renders.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent_runtime::observability {

// The exposition type of a family, written on its "# TYPE" line.
enum class MetricKind : std::uint8_t {
  counter,
  gauge,
  histogram,
};

// The text of a kind on a "# TYPE" line: "counter", "gauge" or "histogram".
[[nodiscard]] std::string_view to_text(MetricKind kind);

// The fixed description of one family.
struct MetricDesc {
  std::string name;
  std::string help;
  MetricKind kind = MetricKind::counter;
  std::vector<std::string> label_names;
};

// A histogram series at one instant. `cumulative_counts[i]` is the number of observations at or
// below `bounds[i]`; the last entry, one past the bounds, counts every observation (the "+Inf"
// bucket and the count).
struct HistogramValue {
  std::span<const double> bounds;
  std::vector<std::uint64_t> cumulative_counts;
  double sum = 0.0;
};

// The value of one series: an integer counter, an integer gauge, a floating-point counter, or a
// histogram.
using SampleValue = std::variant<std::uint64_t, std::int64_t, double, HistogramValue>;

// One series: its label values (in the order of the family's label names) and its value.
struct SeriesSnapshot {
  std::span<const std::string> label_values;
  SampleValue value;
};

// One family: its descriptor and its series, in the order they are to be written.
struct FamilySnapshot {
  const MetricDesc* desc = nullptr;
  std::vector<SeriesSnapshot> series;
};

}  // namespace agent_runtime::observability
