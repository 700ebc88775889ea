#pragma once

// The values of single metric series: the unsigned integer counter, the floating-point counter,
// the signed integer gauge and the histogram with fixed bucket bounds. Each is a few atomics, so
// any thread may change or read it at any time without a lock; a reader sees each atomic at some
// instant, never a torn value. These types do not know their names or labels (families hold
// those) and cannot be copied or moved: families hand out references that stay valid for the
// family's life.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "agent_runtime/observability/metric_snapshot.hpp"

namespace agent_runtime::observability {

// What a series needs to be built besides its family: nothing for counters and gauges.
struct Unshaped {};

// An unsigned 64-bit counter starting at 0. It wraps modulo 2^64, as unsigned arithmetic does.
class Counter {
 public:
  using Shape = Unshaped;
  static constexpr MetricKind kKind = MetricKind::counter;

  explicit Counter(Shape /*shape*/) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Adds 1. One relaxed atomic add; never blocks.
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }

  // Adds `amount`. One relaxed atomic add; never blocks.
  void inc_by(std::uint64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }

  // The current value.
  [[nodiscard]] std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

  // The value as a snapshot sample.
  [[nodiscard]] SampleValue sample() const { return value(); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A 64-bit floating-point counter starting at 0, kept as the bits of a double and changed by a
// compare-and-swap loop.
class FloatCounter {
 public:
  using Shape = Unshaped;
  static constexpr MetricKind kKind = MetricKind::counter;

  explicit FloatCounter(Shape /*shape*/) {}
  FloatCounter(const FloatCounter&) = delete;
  FloatCounter& operator=(const FloatCounter&) = delete;

  // Adds `amount` when it is finite and not negative; any other amount (negative, infinite, NaN)
  // is ignored, since a counter never goes down and a NaN or infinity would stay in it for good.
  // Lock-free; retries only while another thread changes the same series.
  void inc_by(double amount);

  // The current value.
  [[nodiscard]] double value() const;

  // The value as a snapshot sample.
  [[nodiscard]] SampleValue sample() const { return value(); }

 private:
  std::atomic<std::uint64_t> bits_{0};  // the bits of +0.0
};

// A signed 64-bit gauge starting at 0. Atomic arithmetic on it wraps modulo 2^64 (two's
// complement) rather than overflowing.
class Gauge {
 public:
  using Shape = Unshaped;
  static constexpr MetricKind kKind = MetricKind::gauge;

  explicit Gauge(Shape /*shape*/) {}
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  // Adds 1 / subtracts 1 / adds `amount` / replaces the value. One relaxed atomic operation each.
  void inc() { add(1); }
  void dec() { add(-1); }
  void add(std::int64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }

  // The current value.
  [[nodiscard]] std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

  // The value as a snapshot sample.
  [[nodiscard]] SampleValue sample() const { return value(); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// A histogram of floating-point observations over fixed upper bounds (ascending). An
// observation goes into the first bucket whose bound is at or above it, or past the last bound
// (the "+Inf" bucket); NaN lands there too. The count is the total of the buckets, so a rendering
// always has its "+Inf" bucket equal to its count.
class Histogram {
 public:
  // The bucket bounds, owned by the family and outliving every series built from them.
  using Shape = std::span<const double>;
  static constexpr MetricKind kKind = MetricKind::histogram;

  explicit Histogram(Shape bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Records one observation: one atomic add on its bucket and a compare-and-swap add on the sum.
  void observe(double value);

  // The number of observations so far.
  [[nodiscard]] std::uint64_t count() const;

  // The sum of the observations so far.
  [[nodiscard]] double sum() const;

  // The buckets as cumulative counts (one per bound, then the "+Inf" bucket), with the sum.
  [[nodiscard]] SampleValue sample() const;

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1 entries
  std::atomic<std::uint64_t> sum_bits_{0};
};

}  // namespace agent_runtime::observability
