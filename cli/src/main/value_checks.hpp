#pragma once

// The checks the grammar makes on what each argument received, after the parser has matched the
// line: a single-use argument given once, no value after a flag, text in UTF-8, no empty path,
// numbers as plain decimals in range (no sign, no prefix, no fraction, no white space), and every
// required argument present (a value from its environment variable counts).

#include <optional>
#include <vector>

#include "command_spec.hpp"
#include "usage_error.hpp"

namespace quelmo::grammar {

// The first fault of `match` against `arg`, or nothing. A value that the argument would take from
// its environment variable is checked as a command-line value would be.
[[nodiscard]] std::optional<UsageError> check_values(const ArgSpec& arg, const ArgMatch& match);

// The required arguments of `command` that `matches` (one per argument) leave without a value, in
// declaration order.
[[nodiscard]] std::vector<const ArgSpec*> missing_required(const CommandSpec& command,
                                                           const std::vector<ArgMatch>& matches);

}  // namespace quelmo::grammar
