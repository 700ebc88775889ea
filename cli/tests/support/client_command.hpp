#pragma once

// Test helper: a client command of the built program (`status`, `run` ...) run to its end from a
// directory of the test's with only PATH set, and whatever else `extra_environment` adds.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/program_runner.hpp"

namespace quelmo::test_support {

inline ProgramResult run_client_command(const std::filesystem::path& directory, std::vector<std::string> args,
                                        const std::map<std::string, std::string>& extra_environment = {}) {
  ProgramRun run;
  run.program = QUELMO_PROGRAM;
  run.args = std::move(args);
  run.environment = minimal_environment();
  for (const auto& [name, value] : extra_environment) run.environment[name] = value;
  run.working_directory = directory;
  return run_program(run);
}

}  // namespace quelmo::test_support
