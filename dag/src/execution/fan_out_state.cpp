/*
 * Tracks one fan-out's outcomes per index: outputs in an index-sized vector of optionals, errors
 * in an index-ordered map, and recorded_, the count of distinct indexes, which alone decides
 * completeness.
 */
#include "fan_out_state.hpp"

#include <utility>

namespace agent_dag::execution {

using agent_proto::Json;

void FanOutState::record_success(std::uint64_t index, Json output) {
  // After the outputs were taken, nothing more is collected.
  if (index >= successes_.size()) return;
  // A repeat outcome for an index does not count again; e.g. a failure then a success at index 2
  // erases the failure and leaves recorded_ unchanged.
  const bool seen = successes_[index].has_value() || failures_.erase(index) > 0;
  if (!seen) ++recorded_;
  successes_[index] = std::move(output);
}

void FanOutState::record_failure(std::uint64_t index, agent_proto::FrameworkError error) {
  if (index >= successes_.size()) return;
  bool seen = failures_.contains(index);
  if (successes_[index]) {
    successes_[index].reset();
    seen = true;
  }
  if (!seen) ++recorded_;
  failures_.insert_or_assign(index, std::move(error));
}

const agent_proto::FrameworkError* FanOutState::lowest_failure() const {
  if (failures_.empty()) return nullptr;
  // The map is ordered by index, so its first entry is the lowest failure.
  return &failures_.begin()->second;
}

Json FanOutState::take_collected() {
  Json collected = Json::array();
  if (!successes_.empty()) collected.get_ref<Json::array_t&>().reserve(recorded_ - failures_.size());
  for (auto& output : successes_) {
    if (output) collected.push_back(std::move(*output));
  }
  successes_.clear();
  successes_.shrink_to_fit();
  return collected;
}

}  // namespace agent_dag::execution
