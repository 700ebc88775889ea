#pragma once

// Generated JSON documents for the benchmarks: an event log as the runtime keeps for agent
// actions, with texts in several scripts, escaped fragments, integers, floats in both written
// forms, nulls and nesting. Documents come from a fixed seed per size, so every run measures the
// same bytes.

#include <cstddef>

#include "agent_proto/json/json.hpp"

namespace agent_proto::bench_support {

// A document whose compact text is as close to `target` bytes as whole events allow: a small
// header object and an array of events.
Json event_log(std::size_t target);

}  // namespace agent_proto::bench_support
