#pragma once

// The latencies of the operations of one benchmark run, reported as the counters p50_us and
// p99_us (microseconds).

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

namespace quelmo_bench {

class Latencies {
 public:
  void add(std::chrono::steady_clock::duration elapsed) {
    samples_.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    state.counters["p50_us"] = samples_[samples_.size() / 2];
    state.counters["p99_us"] = samples_[std::min(samples_.size() - 1, samples_.size() * 99 / 100)];
  }

 private:
  std::vector<double> samples_;
};

}  // namespace quelmo_bench
