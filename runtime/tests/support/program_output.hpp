#pragma once

// Runs a program for a test and collects what it printed: standard output and standard error
// together, through a temporary file, with standard input read from a file or from nothing.
// The call waits for the program to end; programs run this way bound their own time (curl's
// --max-time).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::test_support {

struct ProgramOutput {
  // The exit status, or -1 when the program could not be started or did not exit normally.
  int status = -1;
  std::string output;
};

// Runs `argv` (argv[0] a path, or a name looked up in PATH) with standard input from
// `input_path` ("/dev/null" by default).
inline ProgramOutput run_program(std::vector<std::string> argv, const std::string& input_path = "/dev/null") {
  static std::atomic<int> counter{0};
  const std::string output_path = ::testing::TempDir() + "quelmo_program_" + std::to_string(::getpid()) + "_" +
                                  std::to_string(counter.fetch_add(1)) + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The program gets none of the test's other descriptors: a listener it inherited would stay
  // open in it after the test has closed its own, and take connections nobody answers.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  ProgramOutput result;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int wait_status = 0;
    if (::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream output(output_path, std::ios::binary);
  result.output.assign(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
  std::remove(output_path.c_str());
  return result;
}

}  // namespace agent_runtime::test_support
