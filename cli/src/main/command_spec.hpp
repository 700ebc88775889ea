#pragma once

// The command-line grammar as plain data: every command with its texts, its arguments and its
// subcommands, and for each leaf the conversion of the matched values into its record. The
// matcher turns it into the parser's own objects, the help screens are rendered from it, and the
// checks after matching (required arguments, repeats, value forms) read it. It holds no parser
// state; one tree is built per parse.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_cli/cli.hpp"

namespace quelmo::grammar {

// What an argument's values must be.
enum class ValueKind {
  text,         // UTF-8, the empty text included
  path,         // any bytes but the empty string
  flag,         // no value
  decimal_u16,  // digits only, at most 65535
  decimal_u64,  // digits only, at most 18446744073709551615
};

struct ArgSpec {
  // "--socket"; empty for a positional argument.
  std::string long_name;
  // The argument's identifier, which is also the name of the record field it fills.
  std::string id;
  // "SOCKET"; empty for a flag.
  std::string value_name;
  std::string help;
  // Shown as "[default: x]" and used when the argument is absent.
  std::optional<std::string> default_value;
  // The environment variable used when the argument is absent, with its value as read when the
  // grammar was built (nothing when it was not set) and the form of that value the help shows.
  std::optional<std::string> env_name;
  std::optional<std::string> env_value;
  std::string env_shown;
  bool required = false;
  bool repeatable = false;
  ValueKind kind = ValueKind::text;

  [[nodiscard]] bool is_positional() const noexcept { return long_name.empty(); }
  [[nodiscard]] bool is_flag() const noexcept { return kind == ValueKind::flag; }
  // How messages name it: "--socket <SOCKET>", "--dry-run", "<PATH>", "[COMMAND]...".
  [[nodiscard]] std::string label() const;

  // Declaration helpers; each returns the argument for chaining. `with_id` also renames the
  // value name after the new identifier.
  ArgSpec& with_help(std::string text);
  ArgSpec& with_default(std::string value);
  ArgSpec& with_id(std::string identifier);
  ArgSpec& with_env(std::string name, std::optional<std::string> value, std::string shown);
  ArgSpec& mark_required();
};

// What the command line gave one argument: one entry per occurrence, in order, holding the value
// it carried; a flag given bare carries nothing.
struct ArgMatch {
  std::vector<std::optional<std::string>> occurrences;
};

struct CommandSpec {
  enum class Role {
    leaf,   // runs a command
    group,  // requires one of its subcommands
    help,   // the parser's `help` subcommand of a group
  };

  std::string name;
  std::string about;
  // Shown by `--help` and `help` in place of the about; empty when the command has none.
  std::string long_about;
  std::vector<ArgSpec> args;
  // In the order of the help listing; a group's `help` subcommand comes last.
  std::vector<CommandSpec> subcommands;
  Role role = Role::leaf;
  // `-V`/`--version`: the top-level command only.
  bool has_version = false;
  // Leaves: the record of the matched values (one `ArgMatch` per entry of `args`), already
  // checked against the arguments' kinds and requirements.
  std::function<Commands(const std::vector<ArgMatch>&)> build;
  // The top-level command: fills the record's own fields from its matched values.
  std::function<void(Cli&, const std::vector<ArgMatch>&)> fill_top;

  // The subcommand named `name`, or null.
  [[nodiscard]] const CommandSpec* find_subcommand(const std::string& subcommand_name) const;
};

// `identifier` in ASCII upper case: the value name of an argument ("ws_port" -> "WS_PORT").
[[nodiscard]] std::string upper_identifier(std::string_view identifier);

// The value an argument takes: the first occurrence's, else the environment's, else the default;
// nothing when none of them exists.
[[nodiscard]] std::optional<std::string> effective_value(const ArgSpec& spec, const ArgMatch& match);

}  // namespace quelmo::grammar
