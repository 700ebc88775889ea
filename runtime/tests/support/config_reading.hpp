#pragma once

// Test helpers for the runtime configuration: read a TOML text that must read, or must fail, and
// tables of such texts.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/config/runtime_config.hpp"

namespace agent_runtime::test_support {

// The configuration of `text`; a text that does not read fails the calling test and gives the
// defaults.
inline config::RuntimeConfig read_config(std::string_view text) {
  auto read = config::RuntimeConfig::from_toml(text);
  if (!read) {
    ADD_FAILURE() << "configuration does not read:\n" << read.error().message();
    return config::RuntimeConfig{};
  }
  return std::move(*read);
}

// The report of a text that must fail to read; empty (and a failed test) when it reads.
inline std::string config_failure(std::string_view text) {
  auto read = config::RuntimeConfig::from_toml(text);
  if (read) {
    ADD_FAILURE() << "configuration reads: " << *read;
    return {};
  }
  return read.error().message();
}

// A configuration text that must fail with exactly `report`.
struct RefusedConfig {
  std::string_view name;
  std::string_view text;
  std::string_view report;
};

inline void expect_refused(const std::vector<RefusedConfig>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_failure(c.text), c.report);
  }
}

// A configuration text whose reason for failing (the report's last line) is exactly `reason`.
struct RefusedReason {
  std::string_view name;
  std::string_view text;
  std::string_view reason;
};

inline void expect_reasons(const std::vector<RefusedReason>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = config::RuntimeConfig::from_toml(c.text);
    ASSERT_FALSE(read.has_value()) << "configuration reads: " << *read;
    EXPECT_EQ(read.error().reason(), c.reason) << read.error().message();
  }
}

}  // namespace agent_runtime::test_support
