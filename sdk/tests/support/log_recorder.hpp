#pragma once

// Test support: the test program's one log subscriber, installed at first use. It lets every
// event through and keeps its level, target, message and fields; a test takes what was logged
// since it last looked.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent_log/dispatch.hpp"

namespace agent_sdk::test_support {

struct LoggedEvent {
  agent_log::Level level;
  std::string target;
  std::string message;
  // The text fields, by name and value, in order.
  std::vector<std::pair<std::string, std::string>> fields;
};

class LogRecorder final : public agent_log::Subscriber {
 public:
  // The installed recorder, emptied.
  static LogRecorder& fresh() {
    static const std::shared_ptr<LogRecorder> installed = [] {
      auto made = std::make_shared<LogRecorder>();
      agent_log::install_global(made);
      return made;
    }();
    installed->take();
    return *installed;
  }

  std::uint8_t max_verbosity() const noexcept override { return 5; }
  bool enabled(agent_log::Level, std::string_view) const noexcept override { return true; }
  void on_event(const agent_log::Event& event) override {
    LoggedEvent seen{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& field : event.fields) {
      if (const auto* text = std::get_if<std::string_view>(&field.value)) {
        seen.fields.emplace_back(std::string(field.name), std::string(*text));
      }
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(seen));
  }
  void on_span_end(const std::shared_ptr<const agent_log::SpanData>&, agent_log::Timestamp) override {}

  std::vector<LoggedEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // The events of target "agent_sdk" at WARN, taken.
  std::vector<LoggedEvent> take_warnings() {
    std::vector<LoggedEvent> warnings;
    for (auto& event : take()) {
      if (event.target == "agent_sdk" && event.level == agent_log::Level::warn) warnings.push_back(std::move(event));
    }
    return warnings;
  }

 private:
  std::mutex mutex_;
  std::vector<LoggedEvent> events_;
};

}  // namespace agent_sdk::test_support
