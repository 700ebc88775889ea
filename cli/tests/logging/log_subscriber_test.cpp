#include "agent_cli/logging/log_subscriber.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace agent_cli::logging {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for standard error: the subscriber writes into one end, the test reads the
// other, or does not.
class ErrorPipe {
 public:
  // With `small`, the pipe holds one page, so that it fills after a few lines.
  explicit ErrorPipe(bool small) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    if (small) {
      EXPECT_GT(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
    }
  }
  ~ErrorPipe() {
    close_writing_end();
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  ErrorPipe(const ErrorPipe&) = delete;
  ErrorPipe& operator=(const ErrorPipe&) = delete;

  [[nodiscard]] int writing_end() const { return fds_[1]; }

  // Starts reading everything that comes, until the writing end is closed.
  void start_reading() {
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
        if (n <= 0) return;
        read_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  // Closes the writing end (the subscriber must be gone) and returns everything read.
  std::string finish() {
    close_writing_end();
    if (reader_.joinable()) reader_.join();
    return read_;
  }

 private:
  void close_writing_end() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string read_;
};

// Logs `count` events "line" with the field `index` from 0 on, at `level`.
void log_lines(LogSubscriber& subscriber, std::size_t count, agent_log::Level level) {
  const std::string padding(60, '.');
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<agent_log::Field> fields = {{"index", i}, {"padding", padding}};
    subscriber.on_event(agent_log::Event{level, "agent_runtime::server", "line", fields, nullptr, {}});
  }
}

// What came out: each line's record, in order.
std::vector<agent_proto::Json> line_records(const std::string& text) {
  std::vector<agent_proto::Json> records;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    auto record = agent_proto::json::parse(text.substr(start, end - start));
    EXPECT_TRUE(record.has_value()) << text.substr(start, end - start);
    if (record) records.push_back(std::move(*record));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return records;
}

struct DropCase {
  std::string_view name;
  std::string_view filter;
  agent_log::Level level;
  bool notice;
};

TEST(LogSubscriberTest, AStandardErrorNobodyReadsLosesLinesCountedExactlyAndTheCountFollowsThem) {
  const std::vector<DropCase> cases = {
      {"NoticePassesTheFilter", "info", agent_log::Level::info, true},
      {"NoticeStoppedByTheFilter", "error", agent_log::Level::error, false},
  };
  constexpr std::size_t kLines = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorPipe pipe(true);
    auto subscriber = std::make_unique<LogSubscriber>(*parse_strict(c.filter), LogFormat::Json, false,
                                                      pipe.writing_end(), nullptr, 4096);
    // Nobody reads: the calls still return.
    auto logged = std::async(std::launch::async, [&] { log_lines(*subscriber, kLines, c.level); });
    EXPECT_EQ(logged.wait_for(60s), std::future_status::ready);
    pipe.start_reading();
    logged.get();
    const std::uint64_t dropped = subscriber->dropped_lines();
    EXPECT_GT(dropped, 0U);
    EXPECT_TRUE(subscriber->flush(60s));
    subscriber.reset();

    // The lines that arrived are in order; each notice stands where lines are missing and counts
    // them, and the counts add up to the lines dropped.
    std::uint64_t next = 0;
    std::uint64_t arrived = 0;
    std::uint64_t noticed = 0;
    for (const auto& record : line_records(pipe.finish())) {
      if (record.value("message", "") == kDroppedLinesMessage) {
        EXPECT_EQ(record.value("level", ""), "WARN");
        EXPECT_EQ(record.value("target", ""), "agent_cli::logging");
        const auto count = record.value("dropped", std::uint64_t{0});
        EXPECT_GT(count, 0U);
        next += count;
        noticed += count;
        continue;
      }
      EXPECT_EQ(record.value("message", ""), "line");
      const auto index = record.value("index", std::uint64_t{kLines});
      if (c.notice) {
        EXPECT_EQ(index, next);
      } else {
        EXPECT_GE(index, next);
      }
      next = index + 1;
      ++arrived;
    }
    EXPECT_EQ(arrived + dropped, kLines);
    EXPECT_EQ(noticed, c.notice ? dropped : 0U);
  }
}

TEST(LogSubscriberTest, LinesOfAReadStandardErrorAllArriveInOrder) {
  ErrorPipe pipe(false);
  pipe.start_reading();
  auto subscriber =
      std::make_unique<LogSubscriber>(*parse_strict("info"), LogFormat::Json, false, pipe.writing_end(), nullptr);
  constexpr std::size_t kLines = 2000;
  log_lines(*subscriber, kLines, agent_log::Level::info);
  EXPECT_TRUE(subscriber->flush(60s));
  EXPECT_EQ(subscriber->dropped_lines(), 0U);
  subscriber.reset();
  const auto records = line_records(pipe.finish());
  ASSERT_EQ(records.size(), kLines);
  for (std::size_t i = 0; i < kLines; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].value("index", std::uint64_t{kLines}), i);
  }
}

}  // namespace
}  // namespace agent_cli::logging
