// The administrator commands as an operator runs them: the whole `quelmo` process, from starting
// it until it has exited, on a migrated SQLite file in a temporary directory, beside the program
// doing nothing but print its version.
// BM_Version: `quelmo --version`, the cost of starting and ending the program.
// BM_KeysList: `quelmo admin keys list` over an organisation holding ten keys.
// BM_KeysCreate: `quelmo admin keys create`, which hashes the new key with argon2id at the
// default cost (HashKeyDefaultCost of auth_bench measures that hash alone).

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/registration.hpp"

namespace admin_command_bench {
namespace {

// A temporary directory holding the database, removed when the benchmark ends.
class Workspace {
 public:
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-admin-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    dir_ = pattern;
  }
  ~Workspace() { std::filesystem::remove_all(dir_); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Runs `quelmo` with `args` in the directory, its output dropped; the exit status. The
  // process's CPU time (user and system) is added to `cpu_seconds`.
  [[nodiscard]] int run(std::vector<std::string> args, double* cpu_seconds = nullptr) const {
    std::vector<std::string> env_text = {"HOME=" + dir_.string(),
                                         "QUELMO_DATABASE_URL=sqlite:" + (dir_ / "admin.db").string()};
    if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = QUELMO_PROGRAM;
    std::vector<char*> argv = {program.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    if (cpu_seconds != nullptr) {
      *cpu_seconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::filesystem::path dir_;
};

// Runs the command once per iteration; the counter "process_cpu_ms" is the CPU time of one
// process, which the load of other processes on the machine changes less than the wall time.
void measure(benchmark::State& state, const Workspace& workspace, const std::vector<std::string>& args) {
  double cpu_seconds = 0;
  for (auto _ : state) {
    if (workspace.run(args, &cpu_seconds) != 0) {
      state.SkipWithError("the command did not end with status 0");
      break;
    }
  }
  state.counters["process_cpu_ms"] =
      benchmark::Counter(cpu_seconds * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

void BM_Version(benchmark::State& state) {
  const Workspace workspace;
  measure(state, workspace, {"--version"});
}
QUELMO_BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_KeysList(benchmark::State& state) {
  const Workspace workspace;
  for (int i = 0; i < 10; ++i) {
    if (workspace.run({"admin", "keys", "create", "--name", "key-" + std::to_string(i)}) != 0) {
      state.SkipWithError("the keys could not be created");
      return;
    }
  }
  measure(state, workspace, {"admin", "keys", "list"});
}
QUELMO_BENCHMARK(BM_KeysList)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_KeysCreate(benchmark::State& state) {
  const Workspace workspace;
  if (workspace.run({"admin", "orgs", "list"}) != 0) {
    state.SkipWithError("the database could not be migrated");
    return;
  }
  measure(state, workspace, {"admin", "keys", "create", "--name", "ci"});
}
QUELMO_BENCHMARK(BM_KeysCreate)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace admin_command_bench
