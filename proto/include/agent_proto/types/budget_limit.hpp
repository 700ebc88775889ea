#pragma once

// How much one workflow run may spend: a most cost in US dollars and a most number of
// language-model tokens, each optional. The record carries the limits; budget tracking and the
// executor enforce them.

#include <cstdint>
#include <optional>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct BudgetLimit {
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_tokens;

  friend bool operator==(const BudgetLimit&, const BudgetLimit&) = default;
};

// Both keys are absent when missing or null and are always written, as null when absent (a cost
// that is not finite is written as null too). Array form: exactly two elements, null allowed.
template <>
struct encoding::Codec<BudgetLimit> : encoding::RecordCodec<BudgetLimit> {};
extern template struct encoding::RecordCodec<BudgetLimit>;

}  // namespace agent_proto
