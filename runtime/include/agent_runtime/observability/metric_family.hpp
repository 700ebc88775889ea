#pragma once

// Metric families: a name, a help text, a kind and label names, with the series that carry
// values. `Metric` is a family without labels, whose one series exists from construction.
// `MetricVec` is a labelled family: each distinct combination of label values is its own series,
// created at 0 on first use and kept for the family's life (series are never removed). Families
// are the units a registry gathers for rendering; they do not render themselves.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_runtime/observability/metric_snapshot.hpp"
#include "agent_runtime/observability/metric_values.hpp"

namespace agent_runtime::observability {

// The common face of every family: its descriptor and a snapshot of its series.
class MetricFamily {
 public:
  virtual ~MetricFamily() = default;
  MetricFamily(const MetricFamily&) = delete;
  MetricFamily& operator=(const MetricFamily&) = delete;

  // The family's fixed descriptor.
  [[nodiscard]] const MetricDesc& desc() const { return desc_; }

  // The family's series at this instant, sorted by their label values (byte order, first label
  // first) so that renderings of the same series come out in the same order. Each value is read
  // at some instant during the call. Thread-safe against concurrent recording; the snapshot
  // refers to this family and must not outlive it.
  [[nodiscard]] virtual FamilySnapshot collect() const = 0;

 protected:
  MetricFamily(MetricDesc desc, std::vector<double> bounds) : desc_(std::move(desc)), bounds_(std::move(bounds)) {}

  // What a new series of `Value` is built from: the histogram bounds, or nothing.
  template <class Value>
  [[nodiscard]] typename Value::Shape shape() const {
    if constexpr (std::is_same_v<typename Value::Shape, Unshaped>) {
      return Unshaped{};
    } else {
      return std::span<const double>(bounds_);
    }
  }

 private:
  MetricDesc desc_;
  std::vector<double> bounds_;  // histogram bucket bounds, ascending; empty for other kinds
};

// A family without labels: one series, present from construction.
template <class Value>
class Metric final : public MetricFamily {
 public:
  // `bounds` are the ascending bucket bounds of a histogram and must be empty for other kinds.
  Metric(std::string name, std::string help, std::vector<double> bounds = {})
      : MetricFamily(MetricDesc{std::move(name), std::move(help), Value::kKind, {}}, std::move(bounds)),
        value_(shape<Value>()) {}

  // The one series. The reference lives as long as the family.
  [[nodiscard]] Value& series() { return value_; }
  [[nodiscard]] const Value& series() const { return value_; }

  [[nodiscard]] FamilySnapshot collect() const override {
    FamilySnapshot out{&desc(), {}};
    out.series.push_back(SeriesSnapshot{{}, value_.sample()});
    return out;
  }

 private:
  Value value_;
};

// A labelled family with `N` label names. Finding an existing series takes a shared lock, one
// hash of the label values and no allocation; creating a series takes the lock exclusively.
template <class Value, std::size_t N>
class MetricVec final : public MetricFamily {
  static_assert(N > 0, "a family without labels is a Metric");

 public:
  using LabelValues = std::array<std::string_view, N>;

  // `label_names` name the labels in the order values are given. `bounds` are the ascending
  // bucket bounds of a histogram and must be empty for other kinds.
  MetricVec(std::string name, std::string help, std::array<std::string, N> label_names,
            std::vector<double> bounds = {})
      : MetricFamily(MetricDesc{std::move(name), std::move(help), Value::kKind,
                                std::vector<std::string>(label_names.begin(), label_names.end())},
                     std::move(bounds)) {}

  // The series for `values` (in label-name order, used verbatim), created at 0 when it does not
  // exist yet. The reference lives as long as the family. Thread-safe; allocates only when the
  // series is new.
  [[nodiscard]] Value& with_label_values(const LabelValues& values) {
    {
      std::shared_lock lock(mutex_);
      if (auto found = series_.find(values); found != series_.end()) return found->second;
    }
    Key key;
    std::copy(values.begin(), values.end(), key.begin());
    std::unique_lock lock(mutex_);
    return series_.try_emplace(std::move(key), shape<Value>()).first->second;
  }

  // The number of series created so far. Thread-safe.
  [[nodiscard]] std::size_t series_count() const {
    std::shared_lock lock(mutex_);
    return series_.size();
  }

  [[nodiscard]] FamilySnapshot collect() const override {
    // Series are never removed and the map's nodes never move, so the entries found under the
    // lock stay valid after it is released; values are read without holding it.
    std::vector<const Entry*> entries;
    {
      std::shared_lock lock(mutex_);
      entries.reserve(series_.size());
      for (const auto& entry : series_) entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
    FamilySnapshot out{&desc(), {}};
    out.series.reserve(entries.size());
    for (const Entry* entry : entries) {
      out.series.push_back(SeriesSnapshot{std::span<const std::string>(entry->first), entry->second.sample()});
    }
    return out;
  }

 private:
  using Key = std::array<std::string, N>;

  // Hashes stored keys and looked-up label values alike, so a lookup needs no owned key.
  struct KeyHash {
    using is_transparent = void;
    template <class Values>
    std::size_t operator()(const Values& values) const {
      std::size_t seed = N;
      for (const auto& value : values) {
        seed ^= std::hash<std::string_view>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
      }
      return seed;
    }
  };

  struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::equal(a.begin(), a.end(), b.begin(),
                        [](std::string_view x, std::string_view y) { return x == y; });
    }
  };

  using Map = std::unordered_map<Key, Value, KeyHash, KeyEqual>;
  using Entry = typename Map::value_type;

  mutable std::shared_mutex mutex_;
  Map series_;
};

}  // namespace agent_runtime::observability
