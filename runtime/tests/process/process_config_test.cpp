/*
 * Checks that ProcessConfig::create fills in the name and command, leaves no working directory and
 * an empty environment, and sets the restart defaults, and that with_args replaces the arguments
 * instead of adding to them.
 */
#include "agent_runtime/process/process_config.hpp"

#include <gtest/gtest.h>

namespace agent_runtime::process {
namespace {

TEST(ProcessConfigTest, CreateGivesTheRestartDefaultsAndWithArgsReplacesTheArguments) {
  ProcessConfig config = ProcessConfig::create("weather", "/opt/weather").with_args({"--port", "0"});
  EXPECT_EQ(config.name, "weather");
  EXPECT_EQ(config.command, "/opt/weather");
  EXPECT_EQ(config.args, (std::vector<std::string>{"--port", "0"}));
  EXPECT_FALSE(config.working_dir.has_value());
  EXPECT_TRUE(config.env.empty());
  EXPECT_EQ(config.initial_backoff_ms, 100U);
  EXPECT_EQ(config.max_backoff_ms, 30000U);
  EXPECT_EQ(config.max_restarts, 5U);
  EXPECT_TRUE(config.restart_on_crash);
  // Calling with_args on the moved config and assigning the result back shows that a second call
  // drops the earlier two arguments.
  config = std::move(config).with_args({"again"});
  EXPECT_EQ(config.args, std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace agent_runtime::process
