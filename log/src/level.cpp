/*
 * Gives the upper-case name of each log level.
 */
#include "agent_log/level.hpp"

namespace agent_log {

std::string_view upper_case_name(Level level) noexcept {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  // Reached only for a value outside the five named levels; it falls back to TRACE.
  return "TRACE";
}

}  // namespace agent_log
