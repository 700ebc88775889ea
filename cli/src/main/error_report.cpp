#include "agent_cli/error_report.hpp"

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "agent_cli/control_escape.hpp"

namespace quelmo {

namespace {

// Appends `cause` with `first_prefix` before its first line and `continuation` before each
// further one (empty lines included, so a cause keeps its shape under its number).
void append_cause(std::string& out, std::string_view cause, std::string_view first_prefix,
                  std::string_view continuation) {
  out += first_prefix;
  std::size_t start = 0;
  while (true) {
    const auto end = cause.find('\n', start);
    agent_cli::append_escaped_controls(out, cause.substr(start, end - start));
    if (end == std::string_view::npos) return;
    out += '\n';
    out += continuation;
    start = end + 1;
  }
}

}  // namespace

std::string format_error_report(const agent_cli::CommandError& error) {
  std::string out = "Error: ";
  agent_cli::append_escaped_controls(out, error.message(), agent_cli::LineFeeds::kept);
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += '\n';
      if (causes.size() == 1) {
        append_cause(out, causes[i], "    ", "    ");
      } else {
        append_cause(out, causes[i], fmt::format("{:>5}: ", i), "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace quelmo
