#include "agent_async/log_completion.hpp"

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "agent_async/task.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Routes the default logger into a string for one test and restores it afterwards.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink));
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  [[nodiscard]] std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

Task<int> throwing_task() {
  throw std::runtime_error("boom");
  co_return 1;
}

Task<void> quiet_task() { co_return; }

TEST(LogCompletionTest, LogsTheExceptionOfASpawnedTask) {
  CapturedLog log;
  asio::io_context io;
  asio::co_spawn(io, throwing_task(), LogCompletion{"pruner"});
  io.run_for(5s);
  EXPECT_EQ(log.text(), "error task 'pruner' ended with an exception: boom\n");
}

TEST(LogCompletionTest, StaysSilentWhenTheTaskEndsNormally) {
  CapturedLog log;
  asio::io_context io;
  asio::co_spawn(io, quiet_task(), LogCompletion{"quiet"});
  io.run_for(5s);
  EXPECT_EQ(log.text(), "");
}

TEST(LogCompletionTest, DescribesExceptions) {
  EXPECT_EQ(describe_exception(nullptr), "no exception");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::logic_error("bad"))), "bad");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace agent_async
