/*
 * Tests DockerBackend by putting an executable named docker first on PATH. It records the
 * arguments it receives, its working directory and one server environment variable, copies its
 * input to its output and exits with a chosen status. The tests check the exact `docker run`
 * argument list, the choice of network and image, what the docker process inherits, and the
 * refusal of paths that would change a volume's text. They also check the enforce, bypass and
 * audit modes and the time limit. Each real run goes through `docker_spawn`, which builds a fresh
 * backend without an audit callback and drives one spawn to the end.
 */
#include "agent_sandbox/backend/docker_backend.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

using namespace std::chrono_literals;
using agent_proto::FrameworkErrorCode;
using agent_proto::Sandbox;
using policy::SandboxMode;
using telemetry::AuditEvent;
using test_support::marked_processes_left;
using test_support::process_marker;
using test_support::read_file;
using test_support::run_to_end;
using test_support::SandboxLog;
using test_support::ScopedEnv;
using test_support::shell_request;
using test_support::spawn_to_end;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_program;

// A program named "docker", first on PATH, that records its arguments (one per NUL-terminated
// entry), its working directory and one environment variable, copies its input to its output
// and ends with the status in QUELMO_TEST_DOCKER_STATUS (0 when unset).
class StandInDocker {
 public:
  // Members start in declaration order: dir_ exists before path_ points PATH at it, and before
  // script_ writes the program into it.
  StandInDocker()
      : path_("PATH", dir_.path().string() + ":/usr/bin"),
        script_(write_script()) {}

  std::filesystem::path args_file() const { return dir_.path() / "args"; }
  bool started() const { return std::filesystem::exists(args_file()); }

  // The arguments of the last start.
  std::vector<std::string> args() const {
    // The script ends each argument with a NUL, so splitting on NUL recovers them: "run\0--rm\0"
    // gives {"run", "--rm"}. An empty argument comes back as an empty entry.
    std::vector<std::string> args;
    const std::string text = read_file(args_file());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\0', start);
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  std::string working_directory() const { return read_file(dir_.path() / "cwd"); }
  std::string server_variable() const { return read_file(dir_.path() / "env"); }

 private:
  bool write_script() const {
    const std::string d = dir_.path().string();
    // The first three lines record the arguments, the working directory and one variable, each
    // overwriting the previous start's record.
    write_program(dir_.path() / "docker",
                  "#!/usr/bin/sh\n"
                  "printf '%s\\0' \"$@\" > " + d + "/args\n"
                  "pwd > " + d + "/cwd\n"
                  "printf '%s' \"$QUELMO_TEST_SERVER_ONLY\" > " + d + "/env\n"
                  "cat\n"
                  "exit \"${QUELMO_TEST_DOCKER_STATUS:-0}\"\n");
    // The result only gives script_ a value, so that writing the program happens in the
    // constructor's initializer list.
    return true;
  }

  // Declared first so that it is built before path_ and script_ use it.
  TempDir dir_;
  ScopedEnv path_;
  bool script_;
};

SpawnResult docker_spawn(const SpawnRequest& request) {
  // The backend is built per call, so each test's PATH and image settings apply when it spawns.
  const DockerBackend backend;
  return spawn_to_end(backend.spawn(request));
}

SpawnRequest python_request(const std::filesystem::path& dir) {
  SpawnRequest request = shell_request("");
  request.program = "/usr/bin/python3";
  request.args = {"/skills/report/run.py", "--fast"};
  // Lets the program pass the exec check; the exact arguments test expects it to go through.
  request.policy.effective.exec = {"python3"};
  // Neither write path exists beforehand; the backend creates both.
  request.policy.effective.fs_write = {(dir / "w1").string(), (dir / "w2").string()};
  // `r` is created by the test that needs it; `missing` never exists and gets no volume.
  request.policy.effective.fs_read = {(dir / "r").string(), (dir / "missing").string()};
  request.timeout = 30s;
  return request;
}

TEST(DockerBackendTest, StandInRecordsTheExactArguments) {
  const StandInDocker docker;
  const TempDir dir;
  const ScopedEnv image("QUELMO_SANDBOX_DOCKER_IMAGE", std::nullopt);
  std::filesystem::create_directories(dir.path() / "r");
  const std::string d = dir.path().string();
  const SpawnResult result = docker_spawn(python_request(dir.path()));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->backend, BackendKind::docker);
  EXPECT_EQ(result->exit_code, 0);
  // The network is "none" because no net is granted. Write volumes (rw) come before read volumes
  // (ro), and the image is the default because the image variable is unset.
  const std::vector<std::string> expected = {
      "run", "--rm", "-i", "--read-only", "--network", "none",
      "-v", d + "/w1:" + d + "/w1:rw", "-v", d + "/w2:" + d + "/w2:rw", "-v", d + "/r:" + d + "/r:ro",
      "python:3.12-slim", "/usr/bin/python3", "/skills/report/run.py", "--fast"};
  EXPECT_EQ(docker.args(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "w1"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "w2"));
}

TEST(DockerBackendTest, NetworkImageAndHome) {
  const StandInDocker docker;
  const TempDir dir;
  const ScopedEnv home("HOME", dir.path().string());
  std::filesystem::create_directories(dir.path() / "data");
  struct Case {
    std::string_view name;
    std::optional<std::string> image;
    std::vector<std::string> net;
    std::vector<std::string> expected;
  };
  const std::string d = dir.path().string();
  // A net grant switches the network to "bridge". An image given in the environment replaces the
  // default, including an empty one, which stays as an empty argument. A value that is not valid
  // UTF-8 is ignored, and the default image is used.
  const std::vector<Case> cases = {
      {"BridgeWhenNetGranted", std::nullopt, {"api.example.com"},
       {"run", "--rm", "-i", "--read-only", "--network", "bridge", "-v", d + "/data:" + d + "/data:ro",
        "python:3.12-slim", "/usr/bin/python3"}},
      {"ImageFromTheEnvironment", "registry.local/tools:1", {},
       {"run", "--rm", "-i", "--read-only", "--network", "none", "-v", d + "/data:" + d + "/data:ro",
        "registry.local/tools:1", "/usr/bin/python3"}},
      {"EmptyImageKept", "", {},
       {"run", "--rm", "-i", "--read-only", "--network", "none", "-v", d + "/data:" + d + "/data:ro", "",
        "/usr/bin/python3"}},
      {"InvalidUtf8ImageIgnored", "bad\xFF", {},
       {"run", "--rm", "-i", "--read-only", "--network", "none", "-v", d + "/data:" + d + "/data:ro",
        "python:3.12-slim", "/usr/bin/python3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset when the case has no image, so each case starts from its own setting.
    const ScopedEnv image("QUELMO_SANDBOX_DOCKER_IMAGE", c.image);
    SpawnRequest request = shell_request("");
    request.program = "/usr/bin/python3";
    request.args.clear();
    request.policy.effective.exec = {"python3"};
    // Expanded against the HOME set above, giving the `dir/data` volume.
    request.policy.effective.fs_read = {"~/data"};
    request.policy.effective.net = c.net;
    const SpawnResult result = docker_spawn(request);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(docker.args(), c.expected);
  }
}

TEST(DockerBackendTest, ServerEnvironmentAndDirectoryInputAndStatus) {
  const StandInDocker docker;
  const TempDir dir;
  // A server-only variable: the docker process itself inherits the server environment, as recorded
  // by the script.
  const ScopedEnv server_only("QUELMO_TEST_SERVER_ONLY", "from the server");
  const ScopedEnv status("QUELMO_TEST_DOCKER_STATUS", "125");
  SpawnRequest request = python_request(dir.path());
  request.stdin_bytes = "{\"a\":1}";
  request.cwd = dir.path();  // not used by this backend
  const SpawnResult result = docker_spawn(request);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // A refusal of docker itself (status 125) is a result, not an error.
  EXPECT_EQ(result->exit_code, 125);
  EXPECT_EQ(result->stdout_bytes, "{\"a\":1}");
  // Seen by the docker client itself, not by anything inside the container.
  EXPECT_EQ(docker.server_variable(), "from the server");
  // The docker process runs in the test's current directory, not in request.cwd.
  EXPECT_EQ(docker.working_directory(), std::filesystem::current_path().string() + "\n");
}

TEST(DockerBackendTest, RefusesPathsThatWouldChangeTheVolumeText) {
  const StandInDocker docker;
  const TempDir dir;
  struct Case {
    std::string_view name;
    Sandbox effective;
    std::string capability;
    std::string target;
  };
  const std::string d = dir.path().string();
  // A ':' or ',' in a path would change how docker parses the `-v` text, so each such path is
  // refused with its capability and target in the error details.
  const std::vector<Case> cases = {
      {"ColonInWritePath", Sandbox{{}, {d + "/a:b"}, {}, {"python3"}, {}}, "fs_write", d + "/a:b"},
      {"CommaInReadPath", Sandbox{{d + "/x,readonly"}, {d + "/ok"}, {}, {"python3"}, {}}, "fs_read",
       d + "/x,readonly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request = python_request(dir.path());
    // Declared follows effective so that the refusal can only come from the path check.
    request.policy.effective = c.effective;
    request.policy.declared = c.effective;
    const SpawnResult result = docker_spawn(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::SandboxDenied);
    EXPECT_EQ(result.error().details->at("capability"), c.capability);
    EXPECT_EQ(result.error().details->at("attempted_target"), c.target);
    EXPECT_FALSE(docker.started());
    // The refusal comes before any write directory is made: `ok`, a valid write path in the second
    // case, is not created either.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ok"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a:b"));
  }
}

TEST(DockerBackendTest, ModesAroundTheConfinedRun) {
  const StandInDocker docker;
  const SandboxLog log;
  std::vector<AuditEvent> audits;
  const DockerBackend backend([&](const AuditEvent& event) { audits.push_back(event); });

  // Exec refusal in mode "enforce": docker is not started.
  SpawnRequest request = shell_request("echo unconfined");
  // The script runs sh, but only python3 is allowed, so enforce mode refuses before docker starts.
  request.policy.effective.exec = {"python3"};
  request.policy.declared.exec = {"python3"};
  auto refused = run_to_end(backend.spawn(request));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().code, FrameworkErrorCode::SandboxDenied);
  EXPECT_FALSE(docker.started());

  // Mode "bypass": docker is never started and no exec check is made.
  request.mode = SandboxMode::bypass;
  // Bypass skips the exec check and docker and runs the request unrestricted, with no audit event.
  auto bypassed = run_to_end(backend.spawn(request));
  ASSERT_TRUE(bypassed.has_value());
  ASSERT_TRUE(bypassed->has_value());
  EXPECT_EQ((*bypassed)->stdout_bytes, "unconfined\n");
  EXPECT_EQ((*bypassed)->backend, BackendKind::unrestricted);
  EXPECT_FALSE(docker.started());
  EXPECT_TRUE(audits.empty());

  // Mode "audit" without docker on PATH: the start failure is recorded, then the run is unconfined.
  const TempDir empty;
  // From here docker cannot be found; in enforce mode that is a start error.
  const ScopedEnv path("PATH", empty.path().string());
  request = shell_request("echo unconfined", SandboxMode::enforce);
  auto missing = run_to_end(backend.spawn(request));
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().code, FrameworkErrorCode::ToolExecutionError);
  EXPECT_EQ(missing->error().message, "Failed to spawn `docker run`: No such file or directory");
  // In audit mode the same start failure is recorded once, with capability "unknown", and the run
  // goes on unrestricted.
  request.mode = SandboxMode::audit;
  auto audited = run_to_end(backend.spawn(request));
  ASSERT_TRUE(audited.has_value());
  ASSERT_TRUE(audited->has_value());
  EXPECT_EQ((*audited)->backend, BackendKind::unrestricted);
  // This single event also shows that the bypass run recorded nothing.
  EXPECT_EQ(audits, (std::vector<AuditEvent>{{"unknown", "skill.test", "/usr/bin/sh"}}));
}

TEST(DockerBackendTest, TimeLimitKillsDocker) {
  const TempDir dir;
  const std::string marker = process_marker();
  // A docker that only sleeps, with the marker as its argument so the process can be found
  // afterward.
  write_program(dir.path() / "docker", "#!/usr/bin/sh\nsleep " + marker + "\n");
  const ScopedEnv path("PATH", dir.path().string() + ":/usr/bin");
  SpawnRequest request = shell_request("");
  request.timeout = 1s;
  // 1s against a sleep whose length is the marker.
  const SpawnResult result = docker_spawn(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FrameworkErrorCode::ToolTimeout);
  EXPECT_EQ(result.error().message, "sandboxed call exceeded 1s");
  // The timeout killed the docker process: no marked process is left.
  EXPECT_EQ(marked_processes_left(marker), 0);
}

}  // namespace
}  // namespace agent_sandbox::backend
