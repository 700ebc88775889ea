#pragma once

// The parsed command line of the `quelmo` program and the parse that produces it. The parse
// matches the arguments against the whole grammar (every subcommand with its options, defaults
// and help texts) and converts them into typed records; when it produces no record it says what
// to print, where, and with which exit status: help and version text (status 0), a usage error
// or the help of a command given without its subcommand (status 2). It prints nothing itself and
// ends nothing: the main body writes the text and ends with the status.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "agent_cli/commands.hpp"
#include "agent_cli/environment.hpp"
#include "agent_cli/output_colours.hpp"

namespace quelmo {

// Where the text of a parse that ended without a record goes.
enum class OutputStream { standard_output, standard_error };

// A parse that ended without a record: `text` (complete, ending with a line feed) goes to
// `stream` and the program ends with `status`.
struct ParseExit {
  int status = 0;
  OutputStream stream = OutputStream::standard_output;
  std::string text;
  friend bool operator==(const ParseExit&, const ParseExit&) = default;
};

struct Cli {
  Commands command;
  // `--config`; "framework.toml" when not given. Taken as given (any bytes), never empty.
  std::filesystem::path config;
  // `--env-file`; absent when not given. Never empty.
  std::optional<std::filesystem::path> env_file;
  // `--log-level`; "info" when not given.
  std::string log_level;

  friend bool operator==(const Cli&, const Cli&) = default;

  // Parses `argv` (the program's argument vector, the program path first) into the record.
  // `environment` is read while the grammar is built: QUELMO_DATABASE_URL, the fallback of every
  // administrator command's `--database-url` (an empty value counts as given). `colours` says
  // which stream may be styled. The program name in usage lines is the last component of
  // `argv[0]` ("quelmo" when that is not UTF-8 or there is none).
  //
  // Ends without a record:
  // - `-h`/`--help` at any level, or `help` followed by subcommand names: status 0, the help on
  //   standard output (`-h` shows the short about, `--help` and `help` the long one);
  // - `-V`/`--version` before the subcommand: status 0, "quelmo 0.1.6" on standard output;
  // - no argument at all, or a group command given nothing after its name: status 2, the help
  //   of that level on standard error;
  // - any other rejected line: status 2, "error: " with the message, the usage line and a hint
  //   to try `--help` on standard error. Rejected are unknown options and subcommands, options
  //   after the subcommand that belong to a level above, options without their value, options
  //   given twice (except a repeatable `--tag`), values given to flags, missing required
  //   arguments or subcommands, text that is not UTF-8, empty paths, and numbers that are not
  //   plain decimals in range.
  // Pure apart from the environment lookup; builds the grammar anew on every call.
  [[nodiscard]] static std::expected<Cli, ParseExit> parse(std::span<const std::string> argv,
                                                           const EnvironmentLookup& environment, OutputColours colours);
};

}  // namespace quelmo
