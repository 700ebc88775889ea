#pragma once

// Test helpers for the command-line parse: run `Cli::parse` on arguments with an environment
// given as a table, and read the first line of what it would print.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_cli/cli.hpp"

namespace quelmo::test_support {

using Environment = std::map<std::string, std::string>;

// The lookup over `environment` (a copy is kept).
inline EnvironmentLookup lookup(Environment environment) {
  return [environment = std::move(environment)](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

// `Cli::parse` of "quelmo" followed by `args`, without colours.
inline std::expected<Cli, ParseExit> parse(const std::vector<std::string>& args, Environment environment = {},
                                           OutputColours colours = {}) {
  std::vector<std::string> argv{"quelmo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Cli::parse(argv, lookup(std::move(environment)), colours);
}

inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace quelmo::test_support
