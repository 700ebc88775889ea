#pragma once

// Matching the arguments against the grammar with the command-line parser library: which
// subcommand was chosen at each level and what each argument received. It reports the parser's
// own refusals (unknown options and subcommands, surplus positional values, an option without its
// value, an option followed by a name of its own command's options or flags) and nothing else:
// requirements, repeats and the form of values are checked afterwards on what it matched. It also
// renders help screens through the parser's formatter. This is the only unit that sees the parser
// library.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_spec.hpp"
#include "help_screen.hpp"
#include "usage_error.hpp"

namespace quelmo::grammar {

// What one level of the command line received: the command, one match per argument of it (in the
// order of `command->args`), and its help and version flags.
struct MatchedLevel {
  const CommandSpec* command = nullptr;
  std::vector<ArgMatch> args;
  ArgMatch short_help;
  ArgMatch long_help;
  // The top level only.
  ArgMatch version;
};

// A command line the parser refused: the commands chosen before it stopped (the top first) and
// why.
struct MatchRefusal {
  std::vector<const CommandSpec*> levels;
  UsageError error;
};

class CommandLineMatcher {
 public:
  // Builds the parser's objects for the grammar rooted at `top`, which must outlive the matcher.
  explicit CommandLineMatcher(const CommandSpec& top);
  ~CommandLineMatcher();
  CommandLineMatcher(const CommandLineMatcher&) = delete;
  CommandLineMatcher& operator=(const CommandLineMatcher&) = delete;

  // Matches `args` (the arguments after the program path) and returns the levels from the top to
  // the deepest chosen subcommand. Tokens after the first "--" are positional values whatever
  // they look like. Call at most once per matcher.
  [[nodiscard]] std::expected<std::vector<MatchedLevel>, MatchRefusal> match(std::span<const std::string> args);

  // The help of `command` (a command of the grammar) reached as `path`, rendered by the parser's
  // formatter.
  [[nodiscard]] std::string help(const CommandSpec& command, std::string_view path, bool long_form, Style style) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelmo::grammar
