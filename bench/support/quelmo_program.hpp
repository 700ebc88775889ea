#pragma once

// `quelmo start` as an operator runs it, as a child process of a benchmark: every store in
// memory, its socket and approvals ledger in a directory the caller gives, the observability
// listener on a port the system chooses and JSON log lines on its standard error, which the
// benchmark reads. QUELMO_OTLP_ENDPOINT and the OTEL_* variables of the benchmark's own
// environment go to the program too, so that a benchmark run measures trace export when asked.
// Construction returns once the log says "Runtime ready" and keeps the log up to there; from then
// on a thread reads and drops the log, so that the runtime never waits on a full pipe however long
// it runs.
// The program is QUELMO_PROGRAM, defined by the benchmark's build.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quelmo_bench {

class QuelmoProgram {
 public:
  // Starts the program in `dir` with `extra_env` ("NAME=value" entries) added to its
  // environment, and waits for its "Runtime ready" line.
  explicit QuelmoProgram(const std::filesystem::path& dir, std::vector<std::string> extra_env = {})
      : socket_path_(dir / "quelmo.sock") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_text = {
        "HOME=" + dir.string(),
        "QUELMO_SOCKET_PATH=" + socket_path_.string(),
        "QUELMO_OBSERVABILITY_PORT=0",
        "QUELMO_HITL_LEDGER_PATH=sqlite:" + (dir / "hitl.db").string(),
        "QUELMO_LOG_FORMAT=json",
    };
    if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("QUELMO_OTLP_ENDPOINT=") || text.starts_with("OTEL_")) env_text.emplace_back(text);
    }
    for (std::string& entry : extra_env) env_text.push_back(std::move(entry));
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
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn failed");
    }
    std::string& seen = startup_log_;
    char buffer[4096];
    while (seen.find("\"message\":\"Runtime ready\"") == std::string::npos) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the runtime ended before it was ready: " + seen);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    drain_ = std::thread([fd = err_] {
      char dropped[65536];
      while (::read(fd, dropped, sizeof dropped) > 0) {
      }
    });
  }
  ~QuelmoProgram() {
    if (pid_ > 0) static_cast<void>(stop());
    if (drain_.joinable()) drain_.join();
    if (err_ >= 0) ::close(err_);
  }
  QuelmoProgram(const QuelmoProgram&) = delete;
  QuelmoProgram& operator=(const QuelmoProgram&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }
  // The log lines up to "Runtime ready" (and whatever came with that line's read).
  [[nodiscard]] const std::string& startup_log() const { return startup_log_; }

  // Sends SIGTERM and waits for the exit; the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    // The log ends when the program has exited.
    if (drain_.joinable()) drain_.join();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::filesystem::path socket_path_;
  std::string startup_log_;
  pid_t pid_ = -1;
  int err_ = -1;
  std::thread drain_;
};

}  // namespace quelmo_bench
