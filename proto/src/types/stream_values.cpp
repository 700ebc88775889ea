/*
 * Describes SteerSignal's four alternatives (Cancel, Priority, Context, Enough) as struct variants
 * with one field each, and instantiates the tagged codec for SteerSignal.
 */
#include "agent_proto/types/stream_values.hpp"

#include "agent_proto/encoding/tagged_impl.hpp"

namespace agent_proto {

using encoding::field;
using encoding::struct_variant;

template <>
struct encoding::Fields<SteerSignal::Cancel> {
  static constexpr auto value = struct_variant("SteerSignal::Cancel", field("reason", &SteerSignal::Cancel::reason));
};

template <>
struct encoding::Fields<SteerSignal::Priority> {
  static constexpr auto value = struct_variant("SteerSignal::Priority", field("level", &SteerSignal::Priority::level));
};

template <>
struct encoding::Fields<SteerSignal::Context> {
  static constexpr auto value = struct_variant("SteerSignal::Context", field("data", &SteerSignal::Context::data));
};

template <>
struct encoding::Fields<SteerSignal::Enough> {
  static constexpr auto value = struct_variant("SteerSignal::Enough", field("message", &SteerSignal::Enough::message));
};

// Uses the default access argument, unlike StreamEvent's write_only tagged codec.
template struct encoding::TaggedCodec<SteerSignal>;

}  // namespace agent_proto
