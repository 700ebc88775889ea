#pragma once

// The parsed `config` command line: the one command that prints the effective configuration,
// with or without the source of each value.

#include <variant>

namespace quelmo {

namespace config_command {

struct Show {
  bool explain = false;
  friend bool operator==(const Show&, const Show&) = default;
};

}  // namespace config_command

// `config`: the effective configuration.
struct ConfigCommand : std::variant<config_command::Show> {
  using Show = config_command::Show;
  using variant::variant;
};

}  // namespace quelmo
