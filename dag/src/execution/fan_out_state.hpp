#pragma once

// The collection state of one fan-out node: how many instances it has, which of them succeeded
// (with their outputs) and which failed (with their errors). Completion handling records every
// instance's outcome here; once every instance is accounted for, the node ends, with the outputs
// of the successful instances gathered in index order (the fan-in), and, when any instance
// failed, the error of the lowest failed index. It knows nothing of events or node states. Lives
// on the run's strand; no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::execution {

class FanOutState {
 public:
  // The state of a fan-out over `total` instances, none of them accounted for.
  explicit FanOutState(std::uint64_t total) : successes_(total), total_(total) {}

  // Records instance `index`'s output (replacing an earlier outcome of that index, which then
  // does not count twice). An index not below the total, and any output once the outputs were
  // taken, is dropped. Cannot fail.
  void record_success(std::uint64_t index, agent_proto::Json output);
  // Records instance `index`'s error, likewise (also dropped once the outputs were taken).
  void record_failure(std::uint64_t index, agent_proto::FrameworkError error);

  // True when as many instances are accounted for as there are.
  [[nodiscard]] bool is_complete() const noexcept { return recorded_ >= total_; }
  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
  [[nodiscard]] std::size_t failure_count() const noexcept { return failures_.size(); }

  // The error of the lowest failed index, or null when no instance failed.
  [[nodiscard]] const agent_proto::FrameworkError* lowest_failure() const;

  // The outputs of the successful instances in ascending index order, moved out of the state (a
  // second call gives an empty array). Failed and unrecorded indexes contribute nothing.
  [[nodiscard]] agent_proto::Json take_collected();

  // Marks the node ended; returns false when it had been marked before.
  bool mark_ended() {
    const bool first = !ended_;
    ended_ = true;
    return first;
  }

 private:
  // By index: the output of a successful instance, none otherwise.
  std::vector<std::optional<agent_proto::Json>> successes_;
  std::map<std::uint64_t, agent_proto::FrameworkError> failures_;
  std::uint64_t total_ = 0;
  // The number of distinct indexes recorded.
  std::uint64_t recorded_ = 0;
  bool ended_ = false;
};

}  // namespace agent_dag::execution
