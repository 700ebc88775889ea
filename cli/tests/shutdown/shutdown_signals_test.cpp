// The shutdown signals as the process receives them: which one is reported, and that a further
// signal ends the second wait instead of the process.

#include "agent_cli/shutdown/shutdown_signals.hpp"

#include <signal.h>

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_task.hpp"

namespace agent_cli::shutdown {
namespace {

using agent_runtime::test_support::run_task;

// Installs the listener, raises `signals` in order, then waits for the first one and, when
// `then` is given, raises it and waits for the force signal. The first wait's outcome.
agent_async::Task<std::expected<ShutdownSignal, std::error_code>> first_then_force(std::vector<int> signals,
                                                                                  std::optional<int> then) {
  ShutdownSignals listener = co_await ShutdownSignals::install();
  for (const int number : signals) ::raise(number);
  auto first = co_await listener.wait_for_shutdown_signal();
  if (then) {
    ::raise(*then);
    co_await listener.wait_for_force_shutdown();
  }
  co_return first;
}

TEST(ShutdownSignalsTest, ReportsTheSignalThatArrived) {
  struct Case {
    std::string name;
    std::vector<int> raised;
    ShutdownSignal reported;
  };
  const std::vector<Case> cases = {
      {"Terminate", {SIGTERM}, ShutdownSignal::Sigterm},
      {"Interrupt", {SIGINT}, ShutdownSignal::CtrlC},
      {"InterruptBeforeTerminate", {SIGINT, SIGTERM}, ShutdownSignal::CtrlC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = run_task(first_then_force(c.raised, std::nullopt));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, c.reported);
  }
}

TEST(ShutdownSignalsTest, ASecondSignalEndsTheForceWait) {
  for (const int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    auto first = run_task(first_then_force({SIGTERM}, second));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, ShutdownSignal::Sigterm);
  }
}

TEST(ShutdownSignalsTest, NamesTheSignalsAsTheLogShowsThem) {
  EXPECT_EQ(debug_name(ShutdownSignal::CtrlC), "CtrlC");
  EXPECT_EQ(debug_name(ShutdownSignal::Sigterm), "Sigterm");
}

}  // namespace
}  // namespace agent_cli::shutdown
