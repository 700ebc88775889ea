#pragma once

// The whole command-line grammar of `quelmo`: the top-level command with its options and every
// subcommand in help order, each argument bound to the field of the record it fills. Built anew
// for every parse, because `--database-url` takes its fallback from the environment as it is
// when the grammar is built.

#include "agent_cli/environment.hpp"
#include "command_spec.hpp"

namespace quelmo::grammar {

// The grammar's root. Reads QUELMO_DATABASE_URL through `environment` once; the help of every
// `--database-url` shows that value with its passwords hidden.
[[nodiscard]] CommandSpec build_grammar(const EnvironmentLookup& environment);

}  // namespace quelmo::grammar
