#pragma once

// Captures what the code under test logs while a scope lives: each event's level, target,
// message and fields. Events reach the captures through the test program's one log subscriber,
// installed before the first test runs (a later installation by the code under test keeps it);
// it lets an event through only while a capture that accepts its level lives, and hands it to
// every such capture. A thread of the code under test may still log when a scope ends: the
// subscriber holds its captures under a mutex, so an event after the end reaches no capture.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent_log/dispatch.hpp"

namespace agent_proto::test_support {

class LogCapture;

namespace log_capture_detail {

// A field's value as text: a text as it is, an integer in decimal, a floating-point number in its
// shortest form, a boolean as "true" or "false".
inline std::string value_text(const agent_log::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<T, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::same_as<T, bool>) {
          return v ? "true" : "false";
        } else {
          char buffer[64];
          const auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
          return std::string(buffer, written.ptr);
        }
      },
      value);
}

struct Sink;
class Forwarder;

}  // namespace log_capture_detail

class LogCapture {
 public:
  struct Line {
    agent_log::Level level = agent_log::Level::info;
    // The message followed by " name=value" for each field, in order.
    std::string text;
    std::string message;
    std::string target;
    // The fields by name, their values as text.
    std::map<std::string, std::string, std::less<>> fields;
    // The fields in order, with their values as logged.
    std::vector<agent_log::OwnedField> values;
  };

  // Captures the events of `most_verbose` and every less verbose level.
  explicit LogCapture(agent_log::Level most_verbose = agent_log::Level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What was captured so far, in the order it was logged.
  [[nodiscard]] std::vector<Line> lines() const;

 private:
  std::unique_ptr<log_capture_detail::Sink> sink_;
};

namespace log_capture_detail {

struct Sink {
  std::uint8_t most_verbose = 5;
  std::vector<LogCapture::Line> lines;
};

class Forwarder final : public agent_log::Subscriber {
 public:
  [[nodiscard]] std::uint8_t max_verbosity() const noexcept override { return 5; }

  [[nodiscard]] bool enabled(agent_log::Level level, std::string_view target) const noexcept override {
    if (agent_log::verbosity(level) <= widest_.load(std::memory_order_acquire)) return true;
    const agent_log::Subscriber* also = chained_.load(std::memory_order_acquire);
    return also != nullptr && also->enabled(level, target);
  }

  // Hands every event and every span end to `also` as well, for the rest of the process: the one
  // way for a test of its own subscriber (one that records spans) to see them, since this one is
  // the program's subscriber. A later call replaces the earlier subscriber, which stays alive.
  void chain(std::shared_ptr<agent_log::Subscriber> also) {
    std::lock_guard lock(mutex_);
    chained_.store(also.get(), std::memory_order_release);
    kept_.push_back(std::move(also));
  }

  void on_event(const agent_log::Event& event) override {
    if (agent_log::Subscriber* also = chained_.load(std::memory_order_acquire)) {
      if (also->enabled(event.level, event.target)) also->on_event(event);
    }
    if (agent_log::verbosity(event.level) > widest_.load(std::memory_order_acquire)) return;
    LogCapture::Line line{event.level, std::string(event.message), std::string(event.message),
                          std::string(event.target), {}, {}};
    for (const auto& field : event.fields) {
      std::string value = value_text(field.value);
      if (!line.text.empty()) line.text.push_back(' ');
      line.text.append(field.name).append("=").append(value);
      line.fields.insert_or_assign(std::string(field.name), std::move(value));
      line.values.push_back(agent_log::to_owned(field));
    }
    append(std::move(line));
  }

  void on_span_end(const std::shared_ptr<const agent_log::SpanData>& span, agent_log::Timestamp end) override {
    if (agent_log::Subscriber* also = chained_.load(std::memory_order_acquire)) also->on_span_end(span, end);
  }

  // Hands `line` to every capture that accepts its level.
  void append(const LogCapture::Line& line) {
    std::lock_guard lock(mutex_);
    for (Sink* sink : sinks_) {
      if (agent_log::verbosity(line.level) <= sink->most_verbose) sink->lines.push_back(line);
    }
  }

  void add(Sink* sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
    refresh_widest();
  }

  void remove(Sink* sink) {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
    refresh_widest();
  }

  [[nodiscard]] std::vector<LogCapture::Line> lines_of(const Sink* sink) const {
    std::lock_guard lock(mutex_);
    return sink->lines;
  }

 private:
  void refresh_widest() {
    std::uint8_t widest = 0;
    for (const Sink* sink : sinks_) widest = std::max(widest, sink->most_verbose);
    widest_.store(widest, std::memory_order_release);
  }

  mutable std::mutex mutex_;
  std::vector<Sink*> sinks_;
  // The most verbose level any living capture accepts; 0 while none lives.
  std::atomic<std::uint8_t> widest_{0};
  std::atomic<agent_log::Subscriber*> chained_{nullptr};
  std::vector<std::shared_ptr<agent_log::Subscriber>> kept_;
};

// The test program's subscriber, installed at its first use. Never destroyed: the dispatcher
// keeps it for the rest of the process.
inline Forwarder& forwarder() {
  static Forwarder* const installed = [] {
    auto made = std::make_shared<Forwarder>();
    agent_log::install_global(made);
    return made.get();
  }();
  return *installed;
}

// Installs the subscriber before the first test runs, so that it is the program's one subscriber
// whatever a test installs later.
inline Forwarder& installed_forwarder = forwarder();

}  // namespace log_capture_detail

inline LogCapture::LogCapture(agent_log::Level most_verbose)
    : sink_(std::make_unique<log_capture_detail::Sink>(
          log_capture_detail::Sink{agent_log::verbosity(most_verbose), {}})) {
  auto& forwarder = log_capture_detail::forwarder();
  if (agent_log::global_subscriber() != &forwarder) {
    ADD_FAILURE() << "another log subscriber was installed before the capture's: nothing is captured";
  }
  forwarder.add(sink_.get());
}

inline LogCapture::~LogCapture() {
  log_capture_detail::forwarder().remove(sink_.get());
}

inline std::vector<LogCapture::Line> LogCapture::lines() const { return log_capture_detail::forwarder().lines_of(sink_.get()); }

}  // namespace agent_proto::test_support

