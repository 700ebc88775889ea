#pragma once

// Test helpers: instants from and to their RFC 3339 text, and zones by name.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/schedule/time_zone.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::test_support {

using agent_proto::test_support::at;
using agent_proto::time::Timestamp;

// "Z" form with a fraction only when there is one.
inline std::string text_of(Timestamp t) {
  return agent_proto::time::format_rfc3339(t, agent_proto::time::Fraction::when_nonzero, agent_proto::time::UtcMark::z);
}

inline schedule::TimeZone zone(std::string_view name) {
  auto tz = schedule::TimeZone::find(name);
  if (!tz) {
    ADD_FAILURE() << "zone not found: " << name;
    tz = schedule::TimeZone::find("UTC");
  }
  return *tz;
}

}  // namespace agent_runtime::test_support
