#pragma once

// Runs a program whose standard output is a pipe, hands each line it prints to the caller, and
// kills it with SIGKILL when the caller says so (or at once). Reading goes on until the output
// ends, so every line written before the kill is seen; a child still running after 60 seconds
// is killed and reported as a test failure. The child is always reaped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_storage::test_support {

struct KilledChild {
  bool started = false;
  int wait_status = 0;  // as waitpid gives it; meaningful when `started`

  [[nodiscard]] bool killed_by_sigkill() const {
    return started && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
  }
};

// `on_line` gets each line without its newline and returns true when the child is to be killed
// now. With `kill_at_once` the child is killed before anything is read.
inline KilledChild run_until_killed(std::vector<std::string> argv, bool kill_at_once,
                                    const std::function<bool(std::string_view)>& on_line) {
  using Clock = std::chrono::steady_clock;
  KilledChild child;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return child;
  }
  child.started = true;
  bool killed = false;
  const auto kill_now = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  if (kill_at_once) kill_now();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill_now();
      ADD_FAILURE() << argv[0] << " did not end in time";
      break;
    }
    pollfd watch{fds[0], POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    if (got <= 0) break;  // the child is gone and everything it wrote has been read
    buffer.append(chunk, static_cast<std::size_t>(got));
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (on_line(line)) kill_now();
    }
  }
  ::close(fds[0]);
  if (::waitpid(pid, &child.wait_status, 0) != pid) ADD_FAILURE() << "cannot reap " << argv[0];
  return child;
}

}  // namespace agent_storage::test_support
