// The runtime logs through agent_log. While the log capture reads spdlog's default logger only,
// this test program's one log subscriber hands every event to that logger as its message
// followed by " name=value" for each field in order, so that a capture sees a line of the
// runtime as it sees an spdlog record. A capture that reads the events itself (its lines carry
// the event's target) needs no such subscriber, and none is installed.

#include <charconv>
#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "agent_log/dispatch.hpp"
#include "support/log_capture.hpp"

namespace agent_runtime {
namespace {

using agent_proto::test_support::LogCapture;

// Whether a captured line carries its event's target: then the capture reads the events itself.
template <class Line>
constexpr bool kLinesCarryTheTarget = requires(const Line& line) { line.target; };
constexpr bool kLogCaptureReadsEvents = kLinesCarryTheTarget<LogCapture::Line>;

spdlog::level::level_enum bridged_level(agent_log::Level level) {
  switch (level) {
    case agent_log::Level::error: return spdlog::level::err;
    case agent_log::Level::warn: return spdlog::level::warn;
    case agent_log::Level::info: return spdlog::level::info;
    case agent_log::Level::debug: return spdlog::level::debug;
    case agent_log::Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::err;
}

// A text as it is, an integer in decimal, a floating-point number in its shortest form, a
// boolean as "true" or "false".
void append_field_value(std::string& out, const agent_log::FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<T, std::string_view>) {
          out.append(v);
        } else if constexpr (std::same_as<T, bool>) {
          out.append(v ? "true" : "false");
        } else {
          char buffer[64];
          const auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
          out.append(buffer, written.ptr);
        }
      },
      value);
}

class EventsIntoSpdlog final : public agent_log::Subscriber {
 public:
  [[nodiscard]] std::uint8_t max_verbosity() const noexcept override { return 5; }

  [[nodiscard]] bool enabled(agent_log::Level level, std::string_view /*target*/) const noexcept override {
    return spdlog::default_logger_raw()->should_log(bridged_level(level));
  }

  void on_event(const agent_log::Event& event) override {
    std::string text(event.message);
    for (const agent_log::Field& field : event.fields) {
      text.append(" ").append(field.name).append("=");
      append_field_value(text, field.value);
    }
    spdlog::default_logger_raw()->log(bridged_level(event.level), spdlog::string_view_t(text.data(), text.size()));
  }

  void on_span_end(const std::shared_ptr<const agent_log::SpanData>& /*span*/, agent_log::Timestamp /*end*/) override {}
};

// Installed before the first test runs.
const bool kEventsBridgeInstalled = [] {
  if constexpr (kLogCaptureReadsEvents) {
    return false;
  } else {
    return agent_log::install_global(std::make_shared<EventsIntoSpdlog>());
  }
}();

TEST(LogBridgeTest, EventsReachTheCaptureAsTheirMessageAndFieldsInOrder) {
  if constexpr (!kLogCaptureReadsEvents) {
    ASSERT_TRUE(kEventsBridgeInstalled);
  }
  LogCapture log;
  agent_log::warn("agent_runtime::server", "Extension registering",
                  {{"extension", "ext-a"}, {"count", std::size_t{3}}, {"delta", -2}, {"ratio", 0.5}, {"done", true}});
  agent_log::debug("agent_runtime::ws", "Ignoring text WS frame");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].text, "Extension registering extension=ext-a count=3 delta=-2 ratio=0.5 done=true");
  EXPECT_TRUE(lines[0].level == spdlog::level::warn);
  EXPECT_EQ(lines[1].text, "Ignoring text WS frame");
  EXPECT_TRUE(lines[1].level == spdlog::level::debug);
}

}  // namespace
}  // namespace agent_runtime
