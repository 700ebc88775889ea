/*
 * A backend offered when the kernel release is 5.13 or newer, whose runs confine through
 * bubblewrap. Each spawn looks for bwrap on PATH. Finding none, it refuses runs in mode enforce
 * and runs the rest unconfined.
 */
#include "agent_sandbox/backend/landlock_backend.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_sandbox/backend/bubblewrap_backend.hpp"
#include "agent_sandbox/backend/host_lookup.hpp"
#include "agent_sandbox/backend/run_with_mode.hpp"
#include "agent_sandbox/backend/unrestricted_backend.hpp"
#include "agent_sandbox/sandbox_errors.hpp"
#include "backend/child_process.hpp"
#include "backend/confined_run.hpp"
#include "backend/enforce_refusal.hpp"

namespace agent_sandbox::backend {

bool LinuxLandlockBackend::is_available() {
  // The whole file is read; a missing or unopenable file, or a read error, means not available.
  std::ifstream file("/proc/sys/kernel/osrelease", std::ios::binary);
  if (!file) return false;
  const std::string release((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return false;
  return landlock_release_supported(release);
}

agent_proto::FrameworkError LinuxLandlockBackend::enforce_without_bwrap() {
  return err_backend_unavailable(BackendKind::landlock, "`bwrap` is not on PATH" + std::string(kEnforceFix));
}

void LinuxLandlockBackend::fmt(std::string& out) const { out.append("LinuxLandlockBackend"); }

agent_async::Task<SpawnResult> LinuxLandlockBackend::spawn(SpawnRequest request) const {
  // PATH is searched on the file system: off the caller's thread.
  bool bwrap = false;
  std::function<void()> find = [&bwrap] { bwrap = which("bwrap").has_value(); };
  co_await run_file_step(request.child_pool, std::move(find));
  // bwrap is looked up again on each spawn, so installing or removing it takes effect without a
  // new selection.
  if (bwrap) {
    ConfinedRun confined = run_bubblewrap;
    co_return co_await run_with_mode(request, std::move(confined), kConfinedDefaultLimit, sink_);
  }
  if (request.mode == policy::SandboxMode::enforce) co_return std::unexpected(enforce_without_bwrap());
  ConfinedRun unconfined = run_unrestricted;
  // No limit in force: a rerun in mode audit keeps the request's own timeout, possibly none.
  co_return co_await run_with_mode(request, std::move(unconfined), std::nullopt, sink_);
}

}  // namespace agent_sandbox::backend
