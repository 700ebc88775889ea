#include "agent_cli/logging/spdlog_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "agent_cli/logging/filter.hpp"
#include "agent_cli/logging/log_subscriber.hpp"
#include "agent_log/span.hpp"

namespace agent_cli::logging {
namespace {

// Routes spdlog's default logger into a subscriber writing JSON lines into a pipe, for the
// test's lifetime.
class RoutedOutput {
 public:
  explicit RoutedOutput(std::string_view filter) : previous_(spdlog::default_logger()) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    subscriber_ = std::make_shared<LogSubscriber>(*parse_strict(filter), LogFormat::Json, false, pipe_[1], nullptr);
    route_spdlog_into(subscriber_);
  }
  ~RoutedOutput() {
    spdlog::set_default_logger(previous_);
    subscriber_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  RoutedOutput(const RoutedOutput&) = delete;
  RoutedOutput& operator=(const RoutedOutput&) = delete;

  // Every line written so far (the pipe holds them: far less than its capacity).
  [[nodiscard]] std::string lines() {
    EXPECT_TRUE(subscriber_->flush(std::chrono::seconds(30)));
    std::string text;
    char buffer[4096];
    for (;;) {
      pollfd readable{pipe_[0], POLLIN, 0};
      if (::poll(&readable, 1, 0) != 1) break;
      const ssize_t n = ::read(pipe_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  [[nodiscard]] LogSubscriber& subscriber() { return *subscriber_; }

 private:
  int pipe_[2] = {-1, -1};
  std::shared_ptr<LogSubscriber> subscriber_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Keeps only what follows the timestamp, which changes with every run.
std::string lines_without_timestamps(std::string lines) {
  std::string out;
  std::size_t start = 0;
  while (start < lines.size()) {
    const auto end = lines.find('\n', start);
    const auto line = lines.substr(start, end - start);
    const auto level = line.find("\"level\"");
    out += (level == std::string::npos ? line : "{" + line.substr(level)) + "\n";
    start = end == std::string::npos ? lines.size() : end + 1;
  }
  return out;
}

TEST(SpdlogBridgeTest, ALibraryLineThroughSpdlogReachesTheSameOutputAsEvents) {
  RoutedOutput output("info");
  // A line of code that still logs through spdlog, its fields pasted into the text.
  spdlog::error("task 'pruner' ended with an exception: {}", "disk full");
  const std::vector<agent_log::Field> fields = {{"rows", 3}};
  output.subscriber().on_event(agent_log::Event{agent_log::Level::info, "agent_runtime", "pruned", fields, nullptr, {}});
  EXPECT_EQ(lines_without_timestamps(output.lines()),
            R"({"level":"ERROR","message":"task 'pruner' ended with an exception: disk full","target":"quelmo"})"
            "\n"
            R"({"level":"INFO","message":"pruned","rows":3,"target":"agent_runtime"})"
            "\n");
}

TEST(SpdlogBridgeTest, TheFilterAppliesToSpdlogRecordsAndTheyJoinTheThreadsSpan) {
  RoutedOutput output("warn");
  spdlog::info("hidden by the filter");
  spdlog::debug("hidden by the logger's level");
  auto run = std::make_shared<agent_log::SpanData>();
  run->name = "run";
  run->fields.push_back({"dag_id", std::string("d1")});
  {
    const agent_log::SpanScope scope{agent_log::SpanContext(run)};
    spdlog::warn("Condition evaluation failed node={}", "a");
  }
  spdlog::critical("critical is an error");
  EXPECT_EQ(lines_without_timestamps(output.lines()),
            R"({"level":"WARN","message":"Condition evaluation failed node=a","target":"quelmo",)"
            R"("span":{"name":"run","dag_id":"d1"},"spans":[{"name":"run","dag_id":"d1"}]})"
            "\n"
            R"({"level":"ERROR","message":"critical is an error","target":"quelmo"})"
            "\n");
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::warn);
}

}  // namespace
}  // namespace agent_cli::logging
