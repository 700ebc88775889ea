#pragma once

// Test helpers for frames: raw frames around a given text, and envelopes whose JSON text has an
// exact length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/message/envelope.hpp"

namespace agent_proto::test_support {

// A length prefix announcing `n` bytes.
inline std::string prefix_of(std::uint32_t n) {
  const auto prefix = codec::encode_length_prefix(n);
  return std::string(prefix.begin(), prefix.end());
}

// A frame holding `text` as it stands.
inline std::string frame_of(std::string_view text) {
  return prefix_of(static_cast<std::uint32_t>(text.size())) + std::string(text);
}

// The compact JSON text of `envelope`.
inline std::string text_of(const Envelope& envelope) {
  std::string out;
  envelope.write_json(out);
  return out;
}

// An envelope whose JSON text is exactly `n` bytes long (n >= 64): a text payload of filler.
inline Envelope envelope_of_length(std::size_t n) {
  Envelope envelope{"x", "c", "t", "s", Json(std::string())};
  const std::size_t base = text_of(envelope).size();
  envelope.payload = Json(std::string(n - base, 'a'));
  return envelope;
}

// Nested arrays `depth` levels deep: "[[...]]".
inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The frame-size limit the boundary tests set, and the text lengths they try around it.
inline constexpr std::uint32_t kTestLimit = 100;

struct LimitCase {
  std::string_view name;
  std::size_t length;
  bool accepted;
};

inline std::vector<LimitCase> limit_cases() {
  return {{"Below", kTestLimit - 1, true}, {"AtTheLimit", kTestLimit, true}, {"Above", kTestLimit + 1, false}};
}

}  // namespace agent_proto::test_support
