/*
 * Holds metric values that many threads update without locks. Doubles are stored as bit patterns
 * in 64-bit atomics and changed by a compare-and-swap loop. A histogram keeps one atomic count per
 * bound plus an overflow bucket, and a running sum.
 */
#include "agent_runtime/observability/metric_values.hpp"

#include <bit>
#include <cmath>

namespace agent_runtime::observability {
namespace {

// Adds `amount` to the double held as bits in `bits`.
void add_to_double_bits(std::atomic<std::uint64_t>& bits, double amount) {
  // On a failed exchange, compare_exchange_weak reloads current, so the sum is recomputed from the
  // latest value. Spurious failures simply go round again.
  std::uint64_t current = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(current, std::bit_cast<std::uint64_t>(std::bit_cast<double>(current) + amount),
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace

void FloatCounter::inc_by(double amount) {
  // Negative, NaN and infinite amounts are dropped, so the counter never decreases.
  if (!std::isfinite(amount) || amount < 0.0) return;
  add_to_double_bits(bits_, amount);
}

double FloatCounter::value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

// One bucket more than there are bounds; the extra one takes values above the last bound.
Histogram::Histogram(Shape bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double value) {
  std::size_t index = 0;
  while (index < bounds_.size() && !(value <= bounds_[index])) ++index;
  buckets_[index].fetch_add(1, std::memory_order_relaxed);
  add_to_double_bits(sum_bits_, value);
}

std::uint64_t Histogram::count() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) total += buckets_[i].load(std::memory_order_relaxed);
  return total;
}

double Histogram::sum() const { return std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed)); }

// Buckets are turned into running totals. Counts {2, 3, 1} become {2, 5, 6}, and the last entry
// equals count(). Each bucket is loaded separately, so observations made during the call may be
// partly included.
SampleValue Histogram::sample() const {
  HistogramValue out;
  out.bounds = bounds_;
  out.cumulative_counts.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    out.cumulative_counts.push_back(running);
  }
  out.sum = sum();
  return out;
}

}  // namespace agent_runtime::observability
