#pragma once

// The bubblewrap backend: runs the program inside the external program "bwrap" with a read-only
// view of /usr, /lib, /lib64 and /etc, fresh /proc, /dev and /tmp, every namespace unshared (the
// network shared back only when the effective net list is not empty) and binds for the policy's
// effective file-system lists. The program must be named by the effective exec list. The
// mode of the request is applied by run_with_mode; a confined run without a time limit gets 60
// seconds, and at the limit the "bwrap" process group, and with it the whole sandbox, is killed.

#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "agent_sandbox/telemetry/audit.hpp"

namespace agent_sandbox::backend {

// The arguments of "bwrap" for `request`, in order: "--ro-bind" of /usr, /lib, /lib64 and /etc;
// "--proc" "/proc"; "--dev" "/dev"; "--tmpfs" "/tmp"; "--unshare-all"; "--share-net" when the
// effective net list is not empty; "--ro-bind" P P for each effective fs_read entry whose path P
// exists (symbolic links followed); "--bind" P P for each effective fs_write entry, after
// creating the directory P and its missing parents (a failure to create is ignored); the
// program; the request's args. Each P is the entry with "~/" expanded. Creates directories; does
// not block for long.
[[nodiscard]] std::vector<std::string> bubblewrap_arguments(const SpawnRequest& request);

// The confined run of the bubblewrap backend, in any mode: the exec check (its SANDBOX_DENIED or
// SANDBOX_UNDECLARED is the result, and nothing is created or started), then "bwrap" with
// bubblewrap_arguments, the filtered environment (effective_env) and the request's cwd. See
// run_confined for the process-level errors. The request must outlive the operation.
[[nodiscard]] agent_async::Task<SpawnResult> run_bubblewrap(const SpawnRequest& request);

class LinuxBubblewrapBackend final : public SandboxBackend {
 public:
  // `sink` receives the audit events of mode "audit".
  explicit LinuxBubblewrapBackend(telemetry::AuditSink sink = {}) : sink_(std::move(sink)) {}

  void fmt(std::string& out) const override;
  [[nodiscard]] BackendKind kind() const override { return BackendKind::bubblewrap; }
  [[nodiscard]] agent_async::Task<SpawnResult> spawn(SpawnRequest request) const override;

 private:
  telemetry::AuditSink sink_;
};

}  // namespace agent_sandbox::backend
