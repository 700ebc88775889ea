/*
 * Tests how LinuxLandlockBackend routes a run. With bwrap on PATH it confines through bubblewrap;
 * with bwrap missing it refuses enforce mode but lets audit and bypass run unconfined. bwrap is
 * hidden by pointing PATH at an empty temporary directory, while the first two tests use the
 * host's real PATH and kernel.
 */
#include "agent_sandbox/backend/landlock_backend.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_sandbox/backend/host_lookup.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using policy::SandboxMode;
using telemetry::AuditEvent;
using test_support::read_file;
using test_support::run_to_end;
using test_support::SandboxLog;
using test_support::ScopedEnv;
using test_support::shell_request;
using test_support::spawn_to_end;
using test_support::TempDir;

// Drives the backend's spawn task to completion so each test can inspect a plain SpawnResult.
SpawnResult landlock_spawn(const LinuxLandlockBackend& backend, const SpawnRequest& request) {
  return spawn_to_end(backend.spawn(request));
}

// Availability must equal the release check applied to the running kernel's osrelease text.
TEST(LandlockBackendTest, AvailabilityFollowsTheKernelRelease) {
  EXPECT_EQ(LinuxLandlockBackend::is_available(),
            landlock_release_supported(read_file("/proc/sys/kernel/osrelease")));
}

// This test needs bwrap on the host PATH. The write into /etc fails inside the confinement, so the
// shell prints status 2, yet the run itself succeeds.
TEST(LandlockBackendTest, WithBwrapRunsAsTheBubblewrapBackend) {
  const LinuxLandlockBackend backend;
  const SpawnResult confined = landlock_spawn(backend, shell_request("echo x > /etc/quelmo-landlock-test; echo $?"));
  ASSERT_TRUE(confined.has_value()) << confined.error().text();
  EXPECT_EQ(confined->backend, BackendKind::bubblewrap);
  EXPECT_EQ(confined->stdout_bytes, "2\n");

  SpawnRequest refused = shell_request("true");
  // An empty effective exec list is enough to refuse even "true" with SandboxDenied.
  refused.policy.effective.exec.clear();
  const SpawnResult denied = landlock_spawn(backend, refused);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, FrameworkErrorCode::SandboxDenied);
}

TEST(LandlockBackendTest, EnforceWithoutBwrapNeverRunsUnconfined) {
  const TempDir empty;
  const ScopedEnv path("PATH", empty.path().string());
  const LinuxLandlockBackend backend;
  const SpawnResult result = landlock_spawn(backend, shell_request("echo ran"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FrameworkErrorCode::SandboxBackendUnavailable);
  const std::string reason =
      "`bwrap` is not on PATH; mode \"enforce\" never runs a program unconfined: install bubblewrap, or set the "
      "sandbox mode to \"audit\" or \"bypass\" explicitly";
  EXPECT_EQ(result.error().message, "Sandbox backend 'landlock' is unavailable: " + reason);
  EXPECT_EQ(*result.error().details, (Json{{"backend", "landlock"}, {"reason", reason}}));
  // The refusal equals the backend's static enforce_without_bwrap error, so its code, message and
  // details come from one place.
  EXPECT_EQ(result.error(), LinuxLandlockBackend::enforce_without_bwrap());
}

// Without bwrap, bypass and audit both report the unrestricted backend, and a successful audit run
// records no audit event.
TEST(LandlockBackendTest, OtherModesWithoutBwrapRunUnconfined) {
  const TempDir empty;
  const ScopedEnv path("PATH", empty.path().string());
  const SandboxLog log;
  std::vector<AuditEvent> audits;
  const LinuxLandlockBackend backend([&](const AuditEvent& event) { audits.push_back(event); });

  // No exec check: the effective exec list names nothing.
  SpawnRequest request = shell_request("echo ran", SandboxMode::bypass);
  request.policy.effective.exec.clear();
  const SpawnResult bypassed = landlock_spawn(backend, request);
  ASSERT_TRUE(bypassed.has_value());
  EXPECT_EQ(bypassed->stdout_bytes, "ran\n");
  EXPECT_EQ(bypassed->backend, BackendKind::unrestricted);

  request.mode = SandboxMode::audit;
  const SpawnResult audited = landlock_spawn(backend, request);
  ASSERT_TRUE(audited.has_value());
  EXPECT_EQ(audited->backend, BackendKind::unrestricted);
  EXPECT_TRUE(audits.empty());

  // A program that cannot start: recorded as "unknown", tried once more, and that failure is the result.
  request.program = "/nonexistent/tool";
  const SpawnResult missing = landlock_spawn(backend, request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to spawn '/nonexistent/tool': No such file or directory");
  // The single audit event is also written as exactly one info log line in the key=value form
  // below.
  EXPECT_EQ(audits, (std::vector<AuditEvent>{{"unknown", "skill.test", "/nonexistent/tool"}}));
  EXPECT_EQ(log.text(),
            "[info] sandbox_audit capability=unknown scope=skill.test attempted_target=/nonexistent/tool\n");
}

}  // namespace
}  // namespace agent_sandbox::backend
