#pragma once

// System calls of another process, counted by `perf stat` on the kernel's system-call
// tracepoints (which needs root or a perf_event_paranoid low enough, and tracefs). The counter
// attaches to the threads the process has when it starts and counts only between start() and
// stop(), through perf's control FIFOs, so that attaching and detaching are not counted. When
// perf is missing or refused, stop() returns nothing and the benchmark leaves those figures out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quelmo_bench {

class SyscallCount {
 public:
  // The events counted: every system call, and the ones the runtime's hot paths make.
  static std::vector<std::string> events() {
    return {"raw_syscalls:sys_enter",          "syscalls:sys_enter_futex",    "syscalls:sys_enter_epoll_wait",
            "syscalls:sys_enter_epoll_pwait",  "syscalls:sys_enter_recvfrom", "syscalls:sys_enter_recvmsg",
            "syscalls:sys_enter_sendto",       "syscalls:sys_enter_sendmsg",  "syscalls:sys_enter_writev",
            "syscalls:sys_enter_read",         "syscalls:sys_enter_write",    "syscalls:sys_enter_pwrite64",
            "syscalls:sys_enter_fdatasync",    "syscalls:sys_enter_fsync",    "syscalls:sys_enter_getpid",
            "syscalls:sys_enter_timerfd_settime"};
  }

  // Attaches perf to `pid` with counting off, in `dir` (its FIFOs and output go there).
  SyscallCount(pid_t pid, const std::filesystem::path& dir)
      : control_(dir / "perf-control"), ack_(dir / "perf-ack"), output_(dir / "perf-output") {
    std::error_code ignored;
    std::filesystem::remove(control_, ignored);
    std::filesystem::remove(ack_, ignored);
    if (::mkfifo(control_.c_str(), 0600) != 0 || ::mkfifo(ack_.c_str(), 0600) != 0) return;
    std::string event_list;
    for (const std::string& event : events()) event_list += (event_list.empty() ? "" : ",") + event;
    std::vector<std::string> args = {"perf", "stat", "-x,", "-D", "-1",
                                     "--control", "fifo:" + control_.string() + "," + ack_.string(),
                                     "-o", output_.string(), "-e", event_list, "-p", std::to_string(pid)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&perf_, "perf", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      perf_ = -1;
      return;
    }
    // perf opens its control FIFO once its counters are in place; until then there is no reader.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit && !ended()) {
      control_fd_ = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (control_fd_ >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ack_fd_ = ::open(ack_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~SyscallCount() {
    finish();
    if (control_fd_ >= 0) ::close(control_fd_);
    if (ack_fd_ >= 0) ::close(ack_fd_);
  }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;

  // Turns counting on; false when perf is not there to count.
  bool start() { return command("enable\n"); }

  // Turns counting off and ends perf; the count of each event by its name (without the
  // "syscalls:" prefix), or nothing when perf did not count.
  std::map<std::string, double> stop() {
    const bool stopped = command("disable\n");
    finish();
    std::map<std::string, double> counts;
    if (!stopped) return counts;
    std::ifstream in(output_);
    std::string line;
    while (std::getline(in, line)) {
      // "<count>,<unit>,<event>,<time enabled>,<share>,..."
      const std::size_t first = line.find(',');
      if (first == std::string::npos || line.starts_with('#')) continue;
      const std::size_t second = line.find(',', first + 1);
      const std::size_t third = line.find(',', second + 1);
      if (second == std::string::npos || third == std::string::npos) continue;
      std::string event = line.substr(second + 1, third - second - 1);
      if (const std::size_t colon = event.find(':'); colon != std::string::npos) event = event.substr(colon + 1);
      try {
        counts[event] = std::stod(line.substr(0, first));
      } catch (const std::exception&) {
        return {};  // "<not counted>" or "<not supported>"
      }
    }
    return counts;
  }

 private:
  bool ended() {
    if (perf_ <= 0) return true;
    int status = 0;
    if (::waitpid(perf_, &status, WNOHANG) == perf_) {
      perf_ = -1;
      return true;
    }
    return false;
  }

  // Sends one control command and waits for perf's acknowledgement.
  bool command(const char* text) {
    if (control_fd_ < 0 || ack_fd_ < 0 || ended()) return false;
    const std::size_t length = std::char_traits<char>::length(text);
    if (::write(control_fd_, text, length) != static_cast<ssize_t>(length)) return false;
    pollfd ack{ack_fd_, POLLIN, 0};
    char reply[16];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
      if (::poll(&ack, 1, 100) > 0) {
        const ssize_t got = ::read(ack_fd_, reply, sizeof reply);
        if (got > 0) return true;
      }
      if (ended()) return false;
    }
    return false;
  }

  void finish() {
    if (perf_ <= 0) return;
    ::kill(perf_, SIGINT);
    int status = 0;
    while (::waitpid(perf_, &status, 0) < 0 && errno == EINTR) {
    }
    perf_ = -1;
  }

  std::filesystem::path control_;
  std::filesystem::path ack_;
  std::filesystem::path output_;
  pid_t perf_ = -1;
  int control_fd_ = -1;
  int ack_fd_ = -1;
};

}  // namespace quelmo_bench
