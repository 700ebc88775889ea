#include "agent_sandbox/process/child_launch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

extern char** environ;

namespace agent_sandbox::process {
namespace launch_detail {

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// A pipe whose ends are closed on exec and numbered above the standard streams, so that placing
// the child's ends on 0, 1 and 2 can never overwrite one another (the server may run with a
// standard stream closed).
std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
  for (OwnedFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    end->reset(moved);
  }
  return pipe;
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// How much a background child's niceness is raised over its starting thread's, and the highest
// niceness there is.
constexpr int kBackgroundNicenessStep = 10;
constexpr int kLowestPriority = 19;

// While it lives, the calling thread runs on all of its CPUs but the highest-numbered one, so
// that a child started meanwhile inherits that set (a thread may run on one CPU only: it is left
// as it is). The thread's own set comes back at the end.
class CpusNarrowedForChild {
 public:
  CpusNarrowedForChild() {
    CPU_ZERO(&own_);
    if (::sched_getaffinity(0, sizeof own_, &own_) != 0 || CPU_COUNT(&own_) < 2) return;
    cpu_set_t narrowed = own_;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
      if (CPU_ISSET(cpu, &narrowed)) {
        CPU_CLR(cpu, &narrowed);
        break;
      }
    }
    narrowed_ = ::sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
  }
  CpusNarrowedForChild(const CpusNarrowedForChild&) = delete;
  CpusNarrowedForChild& operator=(const CpusNarrowedForChild&) = delete;
  ~CpusNarrowedForChild() {
    if (!narrowed_ || ::sched_setaffinity(0, sizeof own_, &own_) == 0) return;
    // The CPUs the process may use changed meanwhile, so the old set is refused: every CPU, which
    // the kernel cuts down to those allowed, rather than a thread that keeps one CPU fewer.
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
    ::sched_setaffinity(0, sizeof every, &every);
  }

 private:
  cpu_set_t own_{};
  bool narrowed_ = false;
};

// Raises the niceness of the started child `pid` (of its whole group with `ChildGroup::own`,
// which covers a process it started already) over the calling thread's. Best effort: a child
// that keeps its priority still runs right.
void lower_priority(pid_t pid, ChildGroup group) {
  errno = 0;
  int own = ::getpriority(PRIO_PROCESS, 0);
  if (own == -1 && errno != 0) own = 0;
  const int lowered = std::min(own + kBackgroundNicenessStep, kLowestPriority);
  const auto which = group == ChildGroup::own ? PRIO_PGRP : PRIO_PROCESS;
  ::setpriority(which, static_cast<id_t>(pid), lowered);
}

// Starts the program with `input` (or, when negative, the server's own standard input), `output`
// and `error` on its standard streams and no other descriptor of the server, every signal at its
// default action and none blocked. Returns the pid or the error number.
std::expected<pid_t, int> spawn_program(const LaunchCommand& command, int input, int output, int error) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.environment.size() + 1);
  for (const std::string& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnSetup setup;
  int rc = 0;
  if (input >= 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), input, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), output, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), error, STDERR_FILENO);
  if (rc == 0 && command.cwd) rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), command.cwd->c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.group == ChildGroup::own) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attributes(), flags);
  if (rc == 0 && command.group == ChildGroup::own) rc = ::posix_spawnattr_setpgroup(setup.attributes(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attributes(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attributes(), &all);
  if (rc != 0) return std::unexpected(rc);

  pid_t pid = 0;
  {
    std::optional<CpusNarrowedForChild> narrowed;
    if (command.priority == ChildPriority::background) narrowed.emplace();
    rc = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
  }
  if (rc != 0) return std::unexpected(rc);
  if (command.priority == ChildPriority::background) lower_priority(pid, command.group);
  return pid;
}

// Kills the started child `pid` (its group with `ChildGroup::own`) and reaps it, waiting for its
// end, which a SIGKILL makes short.
void kill_and_reap(pid_t pid, ChildGroup group) {
  ::kill(group == ChildGroup::own ? -pid : pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// A launch's result on its way from the pool to the awaiting coroutine, in the coroutine's frame.
// The frame may go without being resumed: when the io_context is stopped and destroyed with the
// completion still queued (the server stopping), the frame is destroyed with it. A child started
// then is known to nobody else, so it is killed and reaped here; a result taken by the coroutine
// is the caller's.
class PendingLaunch {
 public:
  explicit PendingLaunch(ChildGroup group) : group_(group) {}
  PendingLaunch(const PendingLaunch&) = delete;
  PendingLaunch& operator=(const PendingLaunch&) = delete;
  ~PendingLaunch() {
    if (result_.has_value()) kill_and_reap(result_->pid, group_);
  }

  // Called once, on the pool's thread, before the completion is posted.
  void set(std::expected<LaunchedChild, int> result) { result_ = std::move(result); }
  // The result, for the resumed coroutine; nothing is left to kill.
  std::expected<LaunchedChild, int> take() { return std::exchange(result_, std::unexpected(0)); }

 private:
  ChildGroup group_;
  std::expected<LaunchedChild, int> result_ = std::unexpected(0);
};

}  // namespace launch_detail

std::expected<LaunchedChild, int> launch_child(const LaunchCommand& command) {
  using launch_detail::Pipe;
  Pipe input;
  if (command.input == ChildInput::pipe) {
    auto made = launch_detail::make_pipe();
    if (!made) return std::unexpected(made.error());
    input = std::move(*made);
  }
  auto output = launch_detail::make_pipe();
  if (!output) return std::unexpected(output.error());
  auto error = launch_detail::make_pipe();
  if (!error) return std::unexpected(error.error());

  const auto pid = launch_detail::spawn_program(command, input.read.get(), output->write.get(), error->write.get());
  if (!pid) return std::unexpected(pid.error());
  // Through syscall(2): the C library's header of this call lacks its C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    const int open_error = errno;
    launch_detail::kill_and_reap(*pid, command.group);
    return std::unexpected(open_error);
  }
  LaunchedChild child;
  child.pid = *pid;
  child.pidfd = OwnedFd(pidfd);
  child.input = std::move(input.write);
  child.output = std::move(output->read);
  child.error = std::move(error->read);
  return child;
}

agent_async::Task<std::expected<LaunchedChild, int>> launch_child_on(std::shared_ptr<agent_async::BlockingPool> pool,
                                                                     LaunchCommand command) {
  if (!pool) co_return launch_child(command);
  launch_detail::PendingLaunch launched(command.group);
  // Built in its own statement, so the coroutine frame holds a std::function, not a lambda type.
  std::function<void()> launch = [&launched, &command] { launched.set(launch_child(command)); };
  co_await pool->run(std::move(launch));
  co_return launched.take();
}

std::vector<std::string> server_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace agent_sandbox::process
