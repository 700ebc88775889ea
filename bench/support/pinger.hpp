#pragma once

// A client that asks the runtime "runtime.status" at a fixed period on a connection of its own
// and times every answer, for the benchmarks of how long the rest of the runtime can stall one
// client. It sends on schedule whatever the answers do (one thread sends, another reads), and an
// answer's latency counts from the moment its request was due, not from when it went out: a
// stall of the runtime shows as the whole run of late answers it causes, not as one slow sample.
// The caller marks phases (begin_phase, end_phase) and gets the latencies of the requests due in
// each. It does not look inside the answers beyond their correlation ids and their kind.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "support/frame_client.hpp"

namespace quelmo_bench {

// The latencies of one phase, in milliseconds: the median, the 99th percentile (nearest rank),
// the worst, and how many answers they come from.
struct LatencySummary {
  double p50_ms = 0;
  double p99_ms = 0;
  double worst_ms = 0;
  std::size_t answers = 0;
};

class Pinger {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the runtime at `socket_path`, registers, and starts asking every `period`.
  // Throws std::runtime_error when it cannot register.
  Pinger(const std::filesystem::path& socket_path, std::chrono::microseconds period)
      : client_(socket_path, "bench-pinger"), period_(period) {
    frame_template_ = client_.request_frame("runtime.status", agent_proto::Json::object(), std::string(kIdTemplate));
    id_at_ = frame_template_.find(kIdTemplate);
    reader_ = std::thread([this] { read_answers(); });
    writer_ = std::thread([this] { send_on_schedule(); });
  }
  ~Pinger() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    client_.shut_down();
    if (reader_.joinable()) reader_.join();
  }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Starts a phase: the requests due from now on belong to it.
  void begin_phase() {
    std::lock_guard lock(mutex_);
    phase_start_ = Clock::now();
  }

  // Ends the phase: waits (at most `limit`) until every request due before now has its answer,
  // and summarises the answers of the requests due since begin_phase. Throws when the
  // connection has ended, an answer is not a Response, or the wait runs out.
  LatencySummary end_phase(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    const Clock::time_point end = Clock::now();
    const std::size_t due = std::upper_bound(due_.begin(), due_.end(), end) - due_.begin();
    if (!changed_.wait_for(lock, limit, [&] { return leading_answered_ >= due || failure_; })) {
      throw std::runtime_error("the pinger's requests were not answered within " + std::to_string(limit.count()) +
                               " s");
    }
    if (failure_) throw std::runtime_error(*failure_);
    std::vector<double> phase;
    for (std::size_t i = 0; i < due; ++i) {
      if (due_[i] >= phase_start_) phase.push_back(latency_ms_[i]);
    }
    return summarise(std::move(phase));
  }

 private:
  // A correlation id of fixed length, so that each request's frame is the template with its own
  // number written over the digits.
  static constexpr std::string_view kIdTemplate = "ping-0000000000";
  static constexpr std::size_t kDigits = 10;

  static LatencySummary summarise(std::vector<double> samples) {
    LatencySummary summary;
    summary.answers = samples.size();
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    const auto rank = [&](double fraction) {
      const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size()) + 0.999999);
      return samples[std::min(samples.size(), std::max<std::size_t>(index, 1)) - 1];
    };
    summary.p50_ms = rank(0.50);
    summary.p99_ms = rank(0.99);
    summary.worst_ms = samples.back();
    return summary;
  }

  void send_on_schedule() {
    Clock::time_point due = Clock::now();
    std::string frame = frame_template_;
    for (std::uint64_t number = 0; !stop_; ++number) {
      std::this_thread::sleep_until(due);
      std::string digits = std::to_string(number);
      digits.insert(0, kDigits - digits.size(), '0');
      frame.replace(id_at_ + kIdTemplate.size() - kDigits, kDigits, digits);
      {
        std::lock_guard lock(mutex_);
        due_.push_back(due);
        latency_ms_.push_back(-1);
      }
      try {
        client_.write(frame);
      } catch (const std::runtime_error& error) {
        fail(error.what());
        return;
      }
      due += period_;
    }
  }

  void read_answers() {
    try {
      while (std::optional<agent_proto::Envelope> answer = client_.next()) {
        const Clock::time_point now = Clock::now();
        if (answer->type != "response" || response_result(*answer) == nullptr) {
          fail("the pinger got an answer that is not a result: " + answer->payload.dump());
          return;
        }
        const std::uint64_t number = std::stoull(answer->correlation_id.substr(kIdTemplate.size() - kDigits));
        std::lock_guard lock(mutex_);
        if (number >= due_.size()) {
          failure_ = "the pinger got an answer to a request it did not send";
          changed_.notify_all();
          return;
        }
        latency_ms_[number] = std::chrono::duration<double, std::milli>(now - due_[number]).count();
        while (leading_answered_ < latency_ms_.size() && latency_ms_[leading_answered_] >= 0) ++leading_answered_;
        changed_.notify_all();
      }
    } catch (const std::exception& error) {
      fail(error.what());
      return;
    }
    if (!stop_) fail("the runtime closed the pinger's connection");
  }

  void fail(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(reason);
    changed_.notify_all();
  }

  FrameClient client_;
  std::chrono::microseconds period_;
  std::string frame_template_;
  std::size_t id_at_ = 0;
  std::atomic<bool> stop_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Request n was due at due_[n] and its answer came latency_ms_[n] later (-1 while none has
  // come). Answers come in any order; requests 0 ... leading_answered_ - 1 all have theirs.
  std::vector<Clock::time_point> due_;
  std::vector<double> latency_ms_;
  std::size_t leading_answered_ = 0;
  Clock::time_point phase_start_ = Clock::now();
  std::optional<std::string> failure_;

  std::thread reader_;
  std::thread writer_;
};

}  // namespace quelmo_bench
