#pragma once

// A command line the grammar refuses, as the message that follows "error: " in the usage-error
// screen. Every such message is built here, so the wording of the parser's refusals lives in one
// place. Values from the command line are quoted in single quotes and shown as UTF-8 (bytes that
// are not become U+FFFD).

#include <span>
#include <string>
#include <string_view>

#include "command_spec.hpp"

namespace quelmo::grammar {

struct UsageError {
  std::string message;

  // An argument that no option, positional or subcommand of its level takes: "unexpected
  // argument '{argument}' found".
  [[nodiscard]] static UsageError unexpected_argument(std::string_view argument);
  // A word where a group expects one of its subcommands: "unrecognized subcommand '{name}'".
  [[nodiscard]] static UsageError unrecognized_subcommand(std::string_view name);
  // An option at the end of the line without its value, or a path given as the empty string:
  // "a value is required for '{label}' but none was supplied".
  [[nodiscard]] static UsageError missing_value(std::string_view label);
  // A single-use argument given more than once: "the argument '{label}' cannot be used multiple
  // times".
  [[nodiscard]] static UsageError repeated(const ArgSpec& arg);
  // `--flag=value`: "unexpected value '{value}' for '{flag}' found; no more were expected".
  [[nodiscard]] static UsageError flag_with_value(std::string_view flag, std::string_view value);
  // A number that is not a plain decimal in range: "invalid value '{value}' for '{label}':
  // expected a decimal integer in 0..={maximum}".
  [[nodiscard]] static UsageError invalid_decimal(const ArgSpec& arg, std::string_view value);
  // Text that is not UTF-8: "invalid UTF-8 was detected in one or more arguments".
  [[nodiscard]] static UsageError invalid_utf8();
  // Required arguments that were not given: "the following required arguments were not
  // provided:" and one line per argument, its label indented by two spaces.
  [[nodiscard]] static UsageError missing_required(std::span<const ArgSpec* const> args);
  // Any other refusal of the parser library, with its own message.
  [[nodiscard]] static UsageError refused(std::string_view parser_message);
  // A group given arguments but no subcommand: "'{command_path}' requires a subcommand but one
  // was not provided" and, indented by two spaces, "[subcommands: " with the group's
  // subcommands (its `help` included) separated by ", " and "]".
  [[nodiscard]] static UsageError missing_subcommand(std::string_view command_path, const CommandSpec& group);
};

}  // namespace quelmo::grammar
