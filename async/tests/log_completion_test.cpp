/*
 * Tests LogCompletion and describe_exception. A task spawned with a LogCompletion tag that throws
 * logs exactly one error line, under the agent_async::log_completion target, with the tag and the
 * exception's message. A task that returns normally logs nothing. describe_exception gives three
 * distinct texts: one for a null pointer, the message for a std::exception, and a fallback for any
 * other thrown value.
 */
#include "agent_async/log_completion.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/task.hpp"
#include "support/log_capture.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using agent_proto::test_support::LogCapture;

Task<int> throwing_task() {
  // The throw comes before the co_return, so this task always ends with this exception; the
  // co_return is only there to make the function a coroutine.
  throw std::runtime_error("boom");
  co_return 1;
}

Task<void> quiet_task() { co_return; }

TEST(LogCompletionTest, LogsTheExceptionOfASpawnedTask) {
  LogCapture log;
  asio::io_context io;
  asio::co_spawn(io, throwing_task(), LogCompletion{"pruner"});
  io.run_for(5s);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, agent_log::Level::error);
  EXPECT_EQ(lines[0].target, "agent_async::log_completion");
  EXPECT_EQ(lines[0].text, "task ended with an exception task=pruner error=boom");
}

TEST(LogCompletionTest, StaysSilentWhenTheTaskEndsNormally) {
  LogCapture log;
  asio::io_context io;
  asio::co_spawn(io, quiet_task(), LogCompletion{"quiet"});
  io.run_for(5s);
  EXPECT_TRUE(log.lines().empty());
}

TEST(LogCompletionTest, DescribesExceptions) {
  EXPECT_EQ(describe_exception(nullptr), "no exception");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::logic_error("bad"))), "bad");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace agent_async
