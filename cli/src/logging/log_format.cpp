/*
 * Chooses JSON or human log lines from an optional setting, falling back on whether standard error
 * is a terminal.
 */
#include "agent_cli/logging/log_format.hpp"

#include <string>

#include "agent_proto/text/case.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_cli::logging {

LogFormat select_format(std::optional<std::string_view> value, bool stderr_is_terminal) {
  if (value) {
    // The match is trimmed and ignores case, so " JSON " gives Json, while an unknown word such as
    // "yaml" falls through to the terminal default.
    const std::string word = agent_proto::text::lower_ascii(agent_proto::text::trim_white_space(*value));
    if (word == "json") return LogFormat::Json;
    if (word == "text" || word == "human" || word == "pretty") return LogFormat::Human;
  }
  return stderr_is_terminal ? LogFormat::Human : LogFormat::Json;
}

}  // namespace agent_cli::logging
