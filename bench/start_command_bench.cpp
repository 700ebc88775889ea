// `quelmo start` as an operator runs it, every store in memory, on a socket and approvals ledger
// in a temporary directory and the observability listener on a port the system chooses.
// BM_ExecToReady: from starting the program until its log says "Runtime ready".
// BM_SigtermToExit: from SIGTERM to a ready runtime until the process has exited (status 0).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/registration.hpp"

extern char** environ;

namespace start_command_bench {
namespace {

class Runtime {
 public:
  // Starts the program and waits for its "Runtime ready" line.
  explicit Runtime(const std::filesystem::path& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_text = {
        "HOME=" + dir.string(),
        "QUELMO_SOCKET_PATH=" + (dir / "quelmo.sock").string(),
        "QUELMO_OBSERVABILITY_PORT=0",
        "QUELMO_HITL_LEDGER_PATH=sqlite:" + (dir / "hitl.db").string(),
        "QUELMO_LOG_FORMAT=json",
    };
    if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = QUELMO_PROGRAM;
    std::string command = "start";
    char* argv[] = {program.data(), command.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err_ = fds[0];
    if (spawned != 0) throw std::runtime_error("spawn failed");
    std::string seen;
    char buffer[4096];
    while (seen.find("\"message\":\"Runtime ready\"") == std::string::npos) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the runtime ended before it was ready: " + seen);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ~Runtime() {
    if (pid_ > 0) static_cast<void>(stop());
    if (err_ >= 0) ::close(err_);
  }

  // Sends SIGTERM and waits for the exit; the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    // Keeps reading so that the runtime never waits on a full pipe.
    char buffer[4096];
    while (::read(err_, buffer, sizeof buffer) > 0) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

std::filesystem::path temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-start-cmd-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  return pattern;
}

void BM_ExecToReady(benchmark::State& state) {
  const auto dir = temporary_directory();
  for (auto _ : state) {
    Runtime runtime(dir);
    state.PauseTiming();
    if (runtime.stop() != 0) state.SkipWithError("the runtime did not stop with status 0");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
QUELMO_BENCHMARK(BM_ExecToReady)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SigtermToExit(benchmark::State& state) {
  const auto dir = temporary_directory();
  for (auto _ : state) {
    state.PauseTiming();
    Runtime runtime(dir);
    state.ResumeTiming();
    if (runtime.stop() != 0) state.SkipWithError("the runtime did not stop with status 0");
  }
  std::filesystem::remove_all(dir);
}
QUELMO_BENCHMARK(BM_SigtermToExit)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace start_command_bench
