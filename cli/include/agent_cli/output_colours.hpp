#pragma once

// Whether the program styles what it writes (help screens, usage errors) with terminal colours:
// decided once per stream from whether the stream is a terminal and from the NO_COLOR, CLICOLOR
// and CLICOLOR_FORCE conventions. It decides only; the styling itself belongs to the writers.

#include "agent_cli/environment.hpp"

namespace quelmo {

// The decision for the two output streams.
struct OutputColours {
  bool standard_output = false;
  bool standard_error = false;
  friend bool operator==(const OutputColours&, const OutputColours&) = default;
};

// Whether a stream gets colours. A non-empty NO_COLOR turns them off; otherwise a CLICOLOR_FORCE
// that is set, not empty and not "0" turns them on even off a terminal; otherwise a CLICOLOR of
// "0" turns them off; otherwise a terminal gets colours and anything else does not. Reads the
// three variables through `environment`; cannot fail.
[[nodiscard]] bool colours_wanted(bool is_terminal, const EnvironmentLookup& environment);

// The decision for the process's standard output and standard error (file descriptors 1 and 2).
[[nodiscard]] OutputColours choose_output_colours(const EnvironmentLookup& environment);

}  // namespace quelmo
