/*
 * Builds and runs a `docker run` command line for one request. The program must first pass the
 * exec policy. The policy's read and write paths then become same-path volume mounts, and its
 * network list picks the network, in a container whose root is read-only. Building the arguments
 * touches the file system, so it runs as a file step off the caller's thread. The command then
 * goes through the shared confined run, and spawn wraps that in the sandbox mode's handling.
 */
#include "agent_sandbox/backend/docker_backend.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/text/utf8.hpp"
#include "agent_sandbox/backend/host_lookup.hpp"
#include "agent_sandbox/backend/policy_checks.hpp"
#include "agent_sandbox/backend/run_with_mode.hpp"
#include "agent_sandbox/process/child_launch.hpp"
#include "agent_sandbox/sandbox_errors.hpp"
#include "backend/child_process.hpp"
#include "backend/confined_run.hpp"

namespace agent_sandbox::backend {
namespace {

// Whether a path would change the meaning of docker's volume text "P:P:mode".
bool breaks_volume_text(std::string_view path) { return path.find_first_of(":,") != std::string_view::npos; }

}  // namespace

std::string docker_image() {
  const char* image = std::getenv("QUELMO_SANDBOX_DOCKER_IMAGE");
  if (image != nullptr && agent_proto::text::is_valid_utf8(image)) return image;
  return "python:3.12-slim";
}

std::expected<std::vector<std::string>, agent_proto::FrameworkError> docker_arguments(const SpawnRequest& request) {
  const policy::EffectivePolicy& policy = request.policy;
  std::vector<std::string> read_paths;
  std::vector<std::string> write_paths;
  for (const std::string& entry : policy.effective.fs_read) read_paths.push_back(expand_tilde_linux(entry));
  for (const std::string& entry : policy.effective.fs_write) write_paths.push_back(expand_tilde_linux(entry));
  // Every path is checked before any directory is created, so a refused request creates nothing; a
  // ':' or ',' would split or extend docker's volume text.
  for (const std::string& path : read_paths) {
    if (breaks_volume_text(path)) {
      return std::unexpected(err_denied("fs_read", policy.declared.fs_read, policy.granted.fs_read, path));
    }
  }
  for (const std::string& path : write_paths) {
    if (breaks_volume_text(path)) {
      return std::unexpected(err_denied("fs_write", policy.declared.fs_write, policy.granted.fs_write, path));
    }
  }

  // -i keeps standard input open so the request's input reaches the program; --rm removes the
  // container when it ends.
  std::vector<std::string> args = {"run", "--rm", "-i", "--read-only", "--network"};
  // Any network entry at all gives the bridge network; only an empty list cuts the container off.
  args.emplace_back(policy.effective.net.empty() ? "none" : "bridge");
  for (const std::string& path : write_paths) {
    // Write paths are created on the host first and mounted read-write even when creating fails;
    // e.g. "~/out" with HOME=/home/u gives "-v /home/u/out:/home/u/out:rw".
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    args.insert(args.end(), {"-v", path + ":" + path + ":rw"});
  }
  for (const std::string& path : read_paths) {
    std::error_code ec;
    // A read path that does not exist, or whose existence cannot be checked, is left out rather
    // than mounted.
    if (!std::filesystem::exists(path, ec)) continue;
    args.insert(args.end(), {"-v", path + ":" + path + ":ro"});
  }
  args.push_back(docker_image());
  args.push_back(agent_proto::text::to_utf8_lossy(request.program.native()));
  args.insert(args.end(), request.args.begin(), request.args.end());
  return args;
}

agent_async::Task<SpawnResult> run_docker(const SpawnRequest& request) {
  auto allowed = check_exec_allowed(request.program, request.policy);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  // The arguments look at the paths to mount: off the caller's thread.
  std::expected<std::vector<std::string>, agent_proto::FrameworkError> args;
  std::function<void()> build = [&args, &request] { args = docker_arguments(request); };
  co_await run_file_step(request.child_pool, std::move(build));
  if (!args) co_return std::unexpected(std::move(args).error());
  ConfinedCommand command;
  command.kind = BackendKind::docker;
  command.args = std::move(*args);
  // The launcher gets the server's environment; no -e option passes any of it into the container.
  command.environment = process::server_environment();
  co_return co_await run_confined(request, std::move(command));
}

void DockerBackend::fmt(std::string& out) const { out.append("DockerBackend"); }

agent_async::Task<SpawnResult> DockerBackend::spawn(SpawnRequest request) const {
  ConfinedRun confined = run_docker;
  co_return co_await run_with_mode(request, std::move(confined), kConfinedDefaultLimit, sink_);
}

}  // namespace agent_sandbox::backend
