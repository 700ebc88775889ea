/*
 * Feeds spdlog messages into an agent_log subscriber. Bridge is an spdlog sink: it turns each
 * record's level, logger name, payload and time into an event tagged with the current span, then
 * hands that event to the subscriber. route_spdlog_into installs a default logger built on this
 * sink, set to the subscriber's maximum verbosity, so spdlog drops quieter messages before the
 * sink ever sees them.
 */
#include "agent_cli/logging/spdlog_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "agent_log/span.hpp"
#include "spdlog_levels.hpp"

namespace agent_cli::logging {

namespace {

// The subscriber is thread-safe, so the sink takes no lock of its own.
class Bridge final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit Bridge(std::shared_ptr<agent_log::Subscriber> subscriber) : subscriber_(std::move(subscriber)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const auto level = event_level(message.level);
    // Messages at spdlog's "off" level have no event level and are dropped.
    if (!level) return;
    const std::string_view target =
        message.logger_name.size() == 0 ? kSpdlogTarget : std::string_view(message.logger_name.data(), message.logger_name.size());
    // The filter runs before the event is built, so a disabled target costs only this call.
    if (!subscriber_->enabled(*level, target)) return;
    // The event borrows this span's data, so the span is held until on_event returns.
    const auto span = agent_log::current_span();
    const agent_log::Event event{*level,
                                 target,
                                 std::string_view(message.payload.data(), message.payload.size()),
                                 {},
                                 span.data(),
                                 std::chrono::time_point_cast<std::chrono::nanoseconds>(message.time)};
    subscriber_->on_event(event);
  }
  // Nothing is buffered here, so there is nothing to flush.
  void flush_() override {}

 private:
  std::shared_ptr<agent_log::Subscriber> subscriber_;
};

spdlog::level::level_enum lowest_level(std::uint8_t max_verbosity) {
  if (max_verbosity == 0) return spdlog::level::off;
  // Verbosity 0 turns the logger off; anything above 5 is capped at 5 before it is taken as a
  // level.
  return spdlog_level(static_cast<agent_log::Level>(std::min<std::uint8_t>(max_verbosity, 5)));
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_spdlog_bridge(std::shared_ptr<agent_log::Subscriber> subscriber) {
  return std::make_shared<Bridge>(std::move(subscriber));
}

void route_spdlog_into(std::shared_ptr<agent_log::Subscriber> subscriber) {
  const auto level = lowest_level(subscriber->max_verbosity());
  auto logger = std::make_shared<spdlog::logger>(std::string(kSpdlogTarget), make_spdlog_bridge(std::move(subscriber)));
  // The level set here makes spdlog discard quieter messages before they reach the sink.
  logger->set_level(level);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace agent_cli::logging
