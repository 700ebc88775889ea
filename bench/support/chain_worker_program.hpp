#pragma once

// The chain worker program (support/chain_worker.cpp, QUELMO_BENCH_CHAIN_WORKER in the
// benchmark's build) as a child process of a benchmark. A thread reads its standard output: the
// "ready" line once it is registered, and in silent mode the count of requests it has received.
// The child ends when its runtime closes the connection, or at SIGTERM when this is destroyed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace quelmo_bench {

class ChainWorkerProgram {
 public:
  // Starts the program on the socket at `socket_path` with `count` workers; `silent` when it
  // should answer nothing; `schema_bytes` the size of each worker's input schema (0: the empty
  // schema). Does not wait for the registration (see wait_ready).
  ChainWorkerProgram(const std::filesystem::path& socket_path, std::size_t count, bool silent,
                     std::size_t schema_bytes = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string program = QUELMO_BENCH_CHAIN_WORKER;
    std::string path = socket_path.string();
    std::string workers = std::to_string(count);
    std::string mode = silent ? "silent" : "answer";
    std::string schema = std::to_string(schema_bytes);
    char* argv[] = {program.data(), path.data(), workers.data(), mode.data(), schema.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      pid_ = -1;
      throw std::runtime_error("spawn of the chain worker failed");
    }
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }
  ~ChainWorkerProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (reader_.joinable()) reader_.join();
  }
  ChainWorkerProgram(const ChainWorkerProgram&) = delete;
  ChainWorkerProgram& operator=(const ChainWorkerProgram&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // True once the runtime has acknowledged the registration; false when the program ended
  // first or `limit` passed.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready_ || ended_; }) && ready_;
  }
  // True once the program has received `count` requests (silent mode); false when it ended first
  // or `limit` passed.
  bool wait_for_requests(std::uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_ >= count || ended_; }) && requests_ >= count;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      pending.append(chunk, static_cast<std::size_t>(got));
      std::size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        if (line == "ready") {
          ready_ = true;
        } else if (!line.empty()) {
          requests_ = std::stoull(line);
        }
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool ended_ = false;
  std::uint64_t requests_ = 0;
  std::thread reader_;
};

}  // namespace quelmo_bench
