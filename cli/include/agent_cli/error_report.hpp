#pragma once

// The text the program entry writes to standard error when a command fails: "Error: " and the
// error's message, then, when the error has causes, a blank line, "Caused by:" and the causes
// outermost first. It only renders; the entry writes it and ends with status 1.

#include <string>

#include "agent_cli/command_error.hpp"

namespace quelmo {

// The report of `error`, ending with a line feed. One cause stands on a line indented by four
// spaces; two or more are numbered from 0, each number right-aligned in five columns and followed
// by ": ". Every further line of a cause that spans several lines is indented by seven spaces
// under a numbered cause and by four under a single one. The message itself is written as it is,
// its further lines not indented. Messages and causes often carry texts of a runtime or an
// extension, so every control character in them but the line feed is escaped
// (control_escape.hpp). Pure; cannot fail.
[[nodiscard]] std::string format_error_report(const agent_cli::CommandError& error);

}  // namespace quelmo
