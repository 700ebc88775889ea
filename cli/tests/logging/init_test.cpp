#include "agent_cli/logging/init.hpp"

#include <map>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_log/dispatch.hpp"

namespace agent_cli::logging {
namespace {

using agent_log::Level;

quelmo::EnvironmentLookup lookup(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Another test of this program may have set logging up before; either way the first
// installation is the one that stays, and nothing in it passes TRACE events.
TEST(InitTest, ASecondCallKeepsTheFirstInstallation) {
  boost::asio::io_context io;
  const boost::asio::any_io_executor executor(io.get_executor());
  init("warn", lookup({{"QUELMO_LOG_FORMAT", "json"}}), executor);
  const auto* first = agent_log::global_subscriber();
  ASSERT_NE(first, nullptr);
  const bool debug_passed = agent_log::enabled(Level::debug, "quelmo");

  init("trace", lookup({{"SPDLOG_LEVEL", "trace"}, {"QUELMO_OTLP_ENDPOINT", "http://127.0.0.1:9"}}), executor);
  EXPECT_EQ(agent_log::global_subscriber(), first);
  EXPECT_EQ(agent_log::enabled(Level::debug, "quelmo"), debug_passed);
  EXPECT_FALSE(agent_log::enabled(Level::trace, "quelmo"));
  // No trace export task was started on the executor.
  EXPECT_EQ(io.poll(), 0U);
}

}  // namespace
}  // namespace agent_cli::logging
