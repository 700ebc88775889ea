#pragma once

// Test helper: the values a cron field allows, in ascending order.

#include <vector>

#include "agent_runtime/schedule/cron_field.hpp"

namespace agent_runtime::test_support {

inline std::vector<unsigned> values_of(const schedule::CronField& field) {
  std::vector<unsigned> values;
  for (unsigned v = 0; v < 128; ++v) {
    if (field.allowed[v]) values.push_back(v);
  }
  return values;
}

}  // namespace agent_runtime::test_support
