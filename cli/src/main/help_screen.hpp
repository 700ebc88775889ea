#pragma once

// The screens the parser shows: a command's help (about, usage line, "Commands:", "Arguments:",
// "Options:"), the usage-error screen and the version line. Everything is rendered from the
// grammar's data; nothing is wrapped to the terminal width. With colours on, headings are bold
// and underlined, names of commands and options are bold and "error:" is bold red; without them
// the text carries no escape sequence.

#include <string>
#include <string_view>

#include "command_spec.hpp"
#include "usage_error.hpp"

namespace quelmo::grammar {

// Terminal styling of a screen: on when the stream it goes to gets colours.
struct Style {
  bool colour = false;

  [[nodiscard]] std::string heading(std::string_view text) const;
  [[nodiscard]] std::string literal(std::string_view text) const;
  [[nodiscard]] std::string error(std::string_view text) const;
};

// The help of `command`, reached as `path` (the program name followed by the subcommand names,
// separated by spaces). `long_form` shows the long about where the command has one. Ends with a
// line feed.
[[nodiscard]] std::string render_help(const CommandSpec& command, std::string_view path, bool long_form, Style style);

// "Usage: " with `path`, "[OPTIONS]" when the command has optional options, its required options,
// its positional arguments and "<COMMAND>" for a group. No line feed.
[[nodiscard]] std::string render_usage(const CommandSpec& command, std::string_view path, Style style);

// The usage-error screen: "error: " with the message, a blank line, the usage line of `command`,
// a blank line and "For more information, try '--help'.". Ends with a line feed.
[[nodiscard]] std::string render_usage_error(const UsageError& error, const CommandSpec& command, std::string_view path,
                                             Style style);

// "quelmo 0.1.6" and a line feed: the program's name and version, whatever name it was started
// under.
[[nodiscard]] std::string render_version();

}  // namespace quelmo::grammar
