#pragma once

// The gate of a workflow node: one condition expression in the workflow condition language. A
// worker declaration and a submitted node hold at most one. The record carries the text only;
// graph derivation checks it and the executor decides it.

#include <string>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct Condition {
  std::string expression;

  friend bool operator==(const Condition&, const Condition&) = default;
};

// An object with the one required key `expression`, or the array of that one text; errors name
// "struct Condition" and "struct Condition with 1 element".
template <>
struct encoding::Codec<Condition> : encoding::RecordCodec<Condition> {};
extern template struct encoding::RecordCodec<Condition>;

}  // namespace agent_proto
