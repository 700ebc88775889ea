#pragma once

// The values that describe streams: what an opened stream carries (`StreamPurpose`), how it
// ended (`StreamStatus`), and an instruction sent to the producer of an open stream while it
// runs (`SteerSignal`). What a producer does on each signal belongs to the producer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/encoding/tagged.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

enum class StreamPurpose : std::uint8_t { llm_response, tool_output, worker_partial, peer_message, dag_events };

template <>
struct encoding::EnumTexts<StreamPurpose> {
  static constexpr std::array<std::string_view, 5> texts{"llm_response", "tool_output", "worker_partial", "peer_message",
                                                         "dag_events"};
};

enum class StreamStatus : std::uint8_t { completed, cancelled, error };

template <>
struct encoding::EnumTexts<StreamStatus> {
  static constexpr std::array<std::string_view, 3> texts{"completed", "cancelled", "error"};
};

namespace steer_signal {

struct Cancel {
  std::string reason;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

struct Priority {
  std::uint8_t level = 0;
  friend bool operator==(const Priority&, const Priority&) = default;
};

struct Context {
  Json data;
  friend bool operator==(const Context&, const Context&) = default;
};

struct Enough {
  std::string message;
  friend bool operator==(const Enough&, const Enough&) = default;
};

}  // namespace steer_signal

// Tagged by "kind"; each kind has one required field. In buffered content the kind may be given
// by its position (0 cancel, 1 priority, 2 context, 3 enough).
struct SteerSignal : std::variant<steer_signal::Cancel, steer_signal::Priority, steer_signal::Context,
                                  steer_signal::Enough> {
  using Cancel = steer_signal::Cancel;
  using Priority = steer_signal::Priority;
  using Context = steer_signal::Context;
  using Enough = steer_signal::Enough;
  using variant::variant;
};

template <>
struct encoding::Tagged<SteerSignal> {
  static constexpr std::string_view name = "SteerSignal";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> texts{"cancel", "priority", "context", "enough"};
};

template <>
struct encoding::Codec<SteerSignal> : encoding::TaggedCodec<SteerSignal> {};
extern template struct encoding::TaggedCodec<SteerSignal>;

}  // namespace agent_proto
