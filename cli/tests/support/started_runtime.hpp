#pragma once

// Test support: the built program's `quelmo start` in a temporary directory of its own, with the
// runtime environment of start/start_support.hpp and, when given, a "framework.toml" written
// there first; ready to serve on its socket until the test's object goes, when it is stopped.

#include <filesystem>
#include <fstream>
#include <string>

#include "start/start_support.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"

namespace quelmo::test_support {

class StartedRuntime {
 public:
  // Starts the runtime with `configuration` as its "framework.toml" (none when empty) and reads
  // its log until "Runtime ready" or the end of its output; ready() tells which.
  explicit StartedRuntime(const std::string& configuration = {})
      : runtime_(configured_run(directory_.path(), configuration)) {
    bool ready = false;
    (void)read_until(runtime_, "Runtime ready", ready);
    ready_ = ready;
  }
  ~StartedRuntime() { (void)runtime_.stop(); }
  StartedRuntime(const StartedRuntime&) = delete;
  StartedRuntime& operator=(const StartedRuntime&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::filesystem::path socket_path() const { return directory_.path() / "quelmo.sock"; }
  [[nodiscard]] const TempDir& directory() const { return directory_; }

 private:
  static ProgramRun configured_run(const std::filesystem::path& dir, const std::string& configuration) {
    if (!configuration.empty()) std::ofstream(dir / "framework.toml") << configuration;
    return runtime_run(dir, runtime_environment(dir));
  }

  TempDir directory_;
  RunningProgram runtime_;
  bool ready_ = false;
};

}  // namespace quelmo::test_support
