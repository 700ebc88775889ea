#pragma once

// The one mapping between the event API's levels and spdlog's, used by the line sink and by the
// bridge from spdlog.

#include <optional>

#include <spdlog/common.h>

#include "agent_log/level.hpp"

namespace agent_cli::logging {

[[nodiscard]] inline spdlog::level::level_enum spdlog_level(agent_log::Level level) {
  switch (level) {
    case agent_log::Level::error:
      return spdlog::level::err;
    case agent_log::Level::warn:
      return spdlog::level::warn;
    case agent_log::Level::info:
      return spdlog::level::info;
    case agent_log::Level::debug:
      return spdlog::level::debug;
    case agent_log::Level::trace:
      return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

// The event level of an spdlog level; critical counts as error, and "off" has none.
[[nodiscard]] inline std::optional<agent_log::Level> event_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return agent_log::Level::trace;
    case spdlog::level::debug:
      return agent_log::Level::debug;
    case spdlog::level::info:
      return agent_log::Level::info;
    case spdlog::level::warn:
      return agent_log::Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return agent_log::Level::error;
    default:
      return std::nullopt;
  }
}

}  // namespace agent_cli::logging
