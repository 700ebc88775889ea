#pragma once

// Captures what the code under test logs through spdlog's default logger while a scope lives:
// each line's level and its message text. spdlog's free functions log through a raw pointer to
// the default logger, so a thread of the code under test may still be inside the capture's logger
// when the scope ends: the logger is kept (emptied) for the rest of the process, never freed
// under that thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace agent_proto::test_support {

class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture()
      : sink_(std::make_shared<Sink>()),
        logger_(std::make_shared<spdlog::logger>("capture", sink_)),
        previous_(spdlog::default_logger()) {
    logger_->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    {
      std::lock_guard lock(sink_->lines_mutex);
      std::vector<Line>().swap(sink_->lines);
    }
    static std::mutex retired_mutex;
    static std::vector<std::shared_ptr<spdlog::logger>> retired;
    std::lock_guard lock(retired_mutex);
    retired.push_back(std::move(logger_));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& message) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<Line> lines;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace agent_proto::test_support
