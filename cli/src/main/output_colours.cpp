/*
 * Decides for each of standard output and standard error whether to colour it: a non-empty
 * NO_COLOR turns colour off, a CLICOLOR_FORCE that is neither empty nor "0" forces it on, CLICOLOR
 * "0" turns it off, and otherwise colour follows whether the stream is a terminal.
 */
#include "agent_cli/output_colours.hpp"

#include <unistd.h>

namespace quelmo {

bool colours_wanted(bool is_terminal, const EnvironmentLookup& environment) {
  const auto no_color = environment("NO_COLOR");
  if (no_color && !no_color->empty()) return false;
  const auto force = environment("CLICOLOR_FORCE");
  if (force && !force->empty() && *force != "0") return true;
  const auto clicolor = environment("CLICOLOR");
  if (clicolor && *clicolor == "0") return false;
  return is_terminal;
}

OutputColours choose_output_colours(const EnvironmentLookup& environment) {
  return OutputColours{colours_wanted(::isatty(STDOUT_FILENO) == 1, environment),
                       colours_wanted(::isatty(STDERR_FILENO) == 1, environment)};
}

}  // namespace quelmo
