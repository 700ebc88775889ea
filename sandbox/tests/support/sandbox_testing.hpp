#pragma once

// Test helpers of the sandbox library: environment variables set for the length of a test,
// executable files (scripts and stand-in programs), policies built from their lists, the log of
// the target "sandbox", running one asynchronous operation to its end under a bound, and the
// processes a test left behind. Temporary directories and files come from the sessions tests.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/task.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "agent_sandbox/policy/policy_resolver.hpp"
#include "agent_sandbox/spawn_request.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace agent_sandbox::test_support {

using agent_sessions::test_support::read_file;
using agent_sessions::test_support::TempDir;
using agent_sessions::test_support::write_file;

// Sets (or with no value unsets) one environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Writes `content` to an executable file (a script or a stand-in program).
inline void write_program(const std::filesystem::path& path, std::string_view content) {
  write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// A policy whose effective, declared and granted lists are the given ones.
inline policy::EffectivePolicy policy_of(agent_proto::Sandbox effective, agent_proto::Sandbox declared = {},
                                         agent_proto::Sandbox granted = {}) {
  policy::EffectivePolicy policy;
  policy.effective = std::move(effective);
  policy.declared = std::move(declared);
  policy.granted = std::move(granted);
  policy.scopes = {"global"};
  return policy;
}

// A request for "/usr/bin/sh -c {script}" in the scope skill.test, allowed to run "sh".
inline SpawnRequest shell_request(std::string script, policy::SandboxMode mode = policy::SandboxMode::enforce) {
  SpawnRequest request;
  request.scope = policy::ResolvedScope("skill", "test");
  agent_proto::Sandbox allowed;
  allowed.exec = {"sh"};
  request.policy = policy_of(allowed, allowed, allowed);
  request.program = "/usr/bin/sh";
  request.args = {"-c", std::move(script)};
  request.mode = mode;
  return request;
}

// The debug text a backend writes.
inline std::string debug_text(const backend::SandboxBackend& backend) {
  std::string out;
  backend.fmt(out);
  return out;
}

// Runs `task` on a fresh io_context for at most `bound` and returns its result; a task that does
// not finish in time fails the test and gives none.
template <class T>
std::optional<T> run_to_end(agent_async::Task<T> task, std::chrono::seconds bound = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) {
      ADD_FAILURE() << "the operation ended with an exception";
      return;
    }
    result = std::move(value);
  });
  io.run_for(bound);
  if (!result) ADD_FAILURE() << "the operation did not finish in time";
  return result;
}

// The result of a run, or INTERNAL_ERROR "unfinished" when it did not finish in time (the test
// has failed then).
inline SpawnResult spawn_to_end(agent_async::Task<SpawnResult> task) {
  auto result = run_to_end(std::move(task));
  if (!result) {
    return std::unexpected(agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::InternalError, "unfinished"));
  }
  return std::move(*result);
}

// The events of the target "sandbox" logged while alive, of `most_verbose` and the less verbose
// levels, as text: each line "[level] text" (`bracketed`).
class SandboxLog {
 public:
  explicit SandboxLog(agent_log::Level most_verbose = agent_log::Level::info) : capture_(most_verbose) {}

  std::string text() const {
    auto lines = capture_.lines();
    std::erase_if(lines, [](const auto& line) { return line.target != "sandbox"; });
    return agent_sessions::test_support::bracketed(lines);
  }

 private:
  agent_proto::test_support::LogCapture capture_;
};

}  // namespace agent_sandbox::test_support

namespace agent_sandbox::test_support {

// A number that no other test run uses, to mark the processes a test starts ("sleep {marker}").
inline std::string process_marker(int index = 0) {
  return "3000." + std::to_string(::getpid()) + std::to_string(index) + "7";
}

// How many live processes run with `marker` as an argument (zombies have no arguments left).
inline int count_marked_processes(std::string_view marker) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    std::size_t start = 0;
    while (start < cmdline.size()) {
      std::size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      if (std::string_view(cmdline).substr(start, end - start) == marker) {
        ++count;
        break;
      }
      start = end + 1;
    }
  }
  return count;
}

// Waits, for at most `bound`, until no live process carries `marker`; returns how many are left.
// Killed processes need a moment to go; this polls /proc and yields, it does not sleep.
inline int marked_processes_left(std::string_view marker, std::chrono::seconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int left = count_marked_processes(marker);
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    left = count_marked_processes(marker);
  }
  return left;
}

}  // namespace agent_sandbox::test_support
