#pragma once

// A loop between two nodes of a workflow: the node it runs from and the node it runs to, the
// condition that ends it, the most iterations it may run and what happens when that many ran
// without the condition holding (`OnMaxIterations`). The record carries the settings only; the
// workflow executor drives the loop and parses the condition.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

// With `fail` the executor reports the loop as exhausted; the other two end it without failure.
enum class OnMaxIterations : std::uint8_t { accept_last, fail, return_all };

template <>
struct encoding::EnumTexts<OnMaxIterations> {
  static constexpr std::array<std::string_view, 3> texts{"accept_last", "fail", "return_all"};
};

struct LoopConfig {
  // The node the loop runs from first and the node it runs to second.
  std::pair<std::string, std::string> between;
  // A condition expression; the loop ends when it holds.
  std::string condition;
  std::uint32_t max_iterations = 0;
  OnMaxIterations on_max = OnMaxIterations::accept_last;

  friend bool operator==(const LoopConfig&, const LoopConfig&) = default;
};

// `between` (an array of exactly two texts), `condition` and `max_iterations` are required;
// `on_max` is "accept_last" only when missing (null is refused) and is always written. Array
// form: three or four elements.
template <>
struct encoding::Codec<LoopConfig> : encoding::RecordCodec<LoopConfig> {};
extern template struct encoding::RecordCodec<LoopConfig>;

}  // namespace agent_proto
