#pragma once

// How conversation values become the texts and numbers of the database's columns: counts pinned
// to the signed 64-bit range, and JSON texts that keep every byte or are not written at all.
// Shared by the stored configuration and the stored turn and lifecycle rows.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_runtime::conversation {

inline constexpr std::uint64_t kLargestColumnValue = std::numeric_limits<std::int64_t>::max();

// `value` in a signed 64-bit column: values beyond its range are pinned to its largest, never
// wrapped to a negative one.
inline std::int64_t saturated_column(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min(value, kLargestColumnValue));
}

// The compact JSON text of `value`, or `fallback` when a text in it is not UTF-8: the writer would
// replace such bytes, and a stored text is kept exactly or not at all.
template <class T>
std::string json_text_or(const T& value, std::string_view fallback) {
  std::string out;
  agent_proto::json::TextWriter writer(out);
  agent_proto::encoding::Codec<T>::write(value, writer);
  if (writer.replaced() != 0) return std::string(fallback);
  return out;
}

}  // namespace agent_runtime::conversation
