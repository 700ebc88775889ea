#pragma once

// Routes records logged through spdlog (`spdlog::info(...)` and the like, with their fields
// written into the message as key=value) into a log subscriber, so they reach the same output as
// events of the event API. A record's target is its logger's name, or "quelmo" for a logger
// without one; its message is spdlog's formatted text, and it belongs to the innermost span of
// the thread's span scope.

#include <memory>

#include "agent_log/subscriber.hpp"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace agent_cli::logging {

// The target of records of spdlog's default logger.
inline constexpr std::string_view kSpdlogTarget = "quelmo";

// An spdlog sink that hands every record that `subscriber` passes to it as an event. Thread-safe.
[[nodiscard]] std::shared_ptr<spdlog::sinks::sink> make_spdlog_bridge(std::shared_ptr<agent_log::Subscriber> subscriber);

// Makes a logger named "quelmo" over the bridge into `subscriber` spdlog's default logger, with
// the lowest spdlog level the subscriber can pass. Call it before other threads log.
void route_spdlog_into(std::shared_ptr<agent_log::Subscriber> subscriber);

}  // namespace agent_cli::logging
