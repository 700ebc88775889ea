/*
 * Builds a bubblewrap command line from the run's effective policy and runs it confined. `spawn`
 * hands `run_bubblewrap` to `run_with_mode`, which applies the sandbox mode and default time
 * limit. `run_bubblewrap` first refuses programs the exec check rejects, then builds the arguments
 * on the child pool, adds the policy's environment and working directory, and passes the command
 * to `run_confined`.
 */
#include "agent_sandbox/backend/bubblewrap_backend.hpp"

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_sandbox/backend/host_lookup.hpp"
#include "agent_sandbox/backend/policy_checks.hpp"
#include "agent_sandbox/backend/run_with_mode.hpp"
#include "backend/child_process.hpp"
#include "backend/confined_run.hpp"

namespace agent_sandbox::backend {

std::vector<std::string> bubblewrap_arguments(const SpawnRequest& request) {
  std::vector<std::string> args;
  for (const char* system_dir : {"/usr", "/lib", "/lib64", "/etc"}) {
    args.insert(args.end(), {"--ro-bind", system_dir, system_dir});
  }
  // --unshare-all removes network access along with the other namespaces; the next line gives it
  // back when the policy allows any network entry at all.
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--unshare-all"});
  const agent_proto::Sandbox& effective = request.policy.effective;
  if (!effective.net.empty()) args.emplace_back("--share-net");
  for (const std::string& entry : effective.fs_read) {
    const std::string path = expand_tilde_linux(entry);
    std::error_code ec;
    // Read paths that do not exist, or cannot be checked, are skipped without error.
    if (!std::filesystem::exists(path, ec)) continue;
    args.insert(args.end(), {"--ro-bind", path, path});
  }
  for (const std::string& entry : effective.fs_write) {
    const std::string path = expand_tilde_linux(entry);
    std::error_code ignored;
    // Write paths are created first so that they exist to be bound; a failure here is ignored.
    std::filesystem::create_directories(path, ignored);
    args.insert(args.end(), {"--bind", path, path});
  }
  args.push_back(request.program.native());
  args.insert(args.end(), request.args.begin(), request.args.end());
  return args;
}

agent_async::Task<SpawnResult> run_bubblewrap(const SpawnRequest& request) {
  auto allowed = check_exec_allowed(request.program, request.policy);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  ConfinedCommand command;
  command.kind = BackendKind::bubblewrap;
  // The arguments look at the paths to bind: off the caller's thread.
  std::function<void()> build = [&command, &request] { command.args = bubblewrap_arguments(request); };
  co_await run_file_step(request.child_pool, std::move(build));
  command.environment = environment_entries(effective_env(request.policy));
  if (request.cwd) command.cwd = request.cwd->native();
  co_return co_await run_confined(request, std::move(command));
}

void LinuxBubblewrapBackend::fmt(std::string& out) const { out.append("LinuxBubblewrapBackend"); }

// The request is taken by value so that this frame owns it while `run_bubblewrap` holds a
// reference to it.
agent_async::Task<SpawnResult> LinuxBubblewrapBackend::spawn(SpawnRequest request) const {
  ConfinedRun confined = run_bubblewrap;
  co_return co_await run_with_mode(request, std::move(confined), kConfinedDefaultLimit, sink_);
}

}  // namespace agent_sandbox::backend
