#pragma once

// The Docker backend: runs the program in a new, read-only, self-removing container through the
// external program "docker", with volumes for the policy's effective file-system lists and the
// network of the container "bridge" when the effective net list is not empty, "none" otherwise.
// The program must be named by the effective exec list. The image is the server's
// QUELMO_SANDBOX_DOCKER_IMAGE, or "python:3.12-slim". The mode of the request is applied by
// run_with_mode; a confined run without a time limit gets 60 seconds, and at the limit the
// "docker" process group is killed.

#include <expected>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "agent_sandbox/telemetry/audit.hpp"

namespace agent_sandbox::backend {

// The value of QUELMO_SANDBOX_DOCKER_IMAGE when it is set and valid UTF-8 (unchanged, even when
// empty); "python:3.12-slim" otherwise. Reads the environment.
[[nodiscard]] std::string docker_image();

// The arguments of "docker" for `request`, in order: "run" "--rm" "-i" "--read-only";
// "--network" "bridge" or "none"; "-v" "P:P:rw" for each effective fs_write entry, after
// creating the directory P and its missing parents (a failure to create is ignored); "-v"
// "P:P:ro" for each effective fs_read entry whose path P exists; the image; the program as text
// (invalid UTF-8 replaced); the request's args. Each P is the entry with "~/" expanded.
// Error: SANDBOX_DENIED (err_denied with the capability, its declared and granted lists and P)
// for the first file-system entry, fs_read before fs_write, whose P holds ":" or ",", which
// would change the meaning of the volume text; nothing is created then.
[[nodiscard]] std::expected<std::vector<std::string>, agent_proto::FrameworkError> docker_arguments(
    const SpawnRequest& request);

// The confined run of the Docker backend, in any mode: the exec check (its SANDBOX_DENIED or
// SANDBOX_UNDECLARED is the result and nothing is started), docker_arguments, then "docker" with
// the server's whole environment (no variable is passed into the container) and the server's
// working directory (the request's cwd is not used). See run_confined for the process-level
// errors. The request must outlive the operation.
[[nodiscard]] agent_async::Task<SpawnResult> run_docker(const SpawnRequest& request);

class DockerBackend final : public SandboxBackend {
 public:
  // `sink` receives the audit events of mode "audit".
  explicit DockerBackend(telemetry::AuditSink sink = {}) : sink_(std::move(sink)) {}

  void fmt(std::string& out) const override;
  [[nodiscard]] BackendKind kind() const override { return BackendKind::docker; }
  [[nodiscard]] agent_async::Task<SpawnResult> spawn(SpawnRequest request) const override;

 private:
  telemetry::AuditSink sink_;
};

}  // namespace agent_sandbox::backend
