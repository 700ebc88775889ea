/*
 * Tests run_with_mode, which takes a request, a confined runner, a time limit and an audit sink.
 * By mode, it either returns the confined result, falls back to an unconfined run, or skips
 * confinement altogether. The confined runner here returns a fixed result and counts its calls, so
 * each case shows how often confinement was tried and what ran instead.
 */
#include "agent_sandbox/backend/run_with_mode.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_sandbox/sandbox_errors.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

using namespace std::chrono_literals;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using policy::SandboxMode;
using telemetry::AuditEvent;
using test_support::run_to_end;
using test_support::SandboxLog;
using test_support::shell_request;

// A coroutine that completes at once with the given result, so the runner needs no real process.
agent_async::Task<SpawnResult> fixed(SpawnResult result) { co_return result; }

// A confined run that gives `result` and counts its calls.
ConfinedRun counting(SpawnResult result, int& calls) {
  // The lambda copies result but holds calls by reference, so the counter must outlive every use
  // of the returned runner.
  return [result, &calls](const SpawnRequest&) {
    ++calls;
    return fixed(result);
  };
}

SandboxedOutput confined_output() {
  SandboxedOutput output;
  output.stdout_bytes = "confined";
  output.exit_code = 0;
  output.backend = BackendKind::bubblewrap;
  return output;
}

struct Case {
  std::string_view name;
  SandboxMode mode;
  SpawnResult confined;
  int confined_calls;
  std::string stdout_bytes;  // empty: the confined error is the result
  // backend is checked only when stdout_bytes is non-empty; audits are checked in every case.
  BackendKind backend;
  std::vector<AuditEvent> audits;
};

// Enforce returns the confined result as is, error included. Audit keeps a confined success, but
// on any confined error it reruns the command unconfined and records one audit event whose
// capability is read from the error, so a timeout or a start failure gives "unknown". Bypass never
// calls the confined runner.
TEST(RunWithModeTest, ModeDecidesWhatRuns) {
  const FrameworkError denied = err_denied("exec", {}, {}, "/usr/bin/sh");
  const FrameworkError timeout(FrameworkErrorCode::ToolTimeout, "sandboxed call exceeded 60s");
  const FrameworkError no_start(FrameworkErrorCode::ToolExecutionError, "Failed to spawn `bwrap`: No such file");
  const std::vector<Case> cases = {
      {"EnforceOutput", SandboxMode::enforce, confined_output(), 1, "confined", BackendKind::bubblewrap, {}},
      {"EnforceError", SandboxMode::enforce, std::unexpected(denied), 1, "", BackendKind::bubblewrap, {}},
      {"AuditOutput", SandboxMode::audit, confined_output(), 1, "confined", BackendKind::bubblewrap, {}},
      {"AuditRefusalFallsBack", SandboxMode::audit, std::unexpected(denied), 1, "unconfined\n",
       BackendKind::unrestricted, {{"exec", "skill.test", "/usr/bin/sh"}}},
      {"AuditTimeoutIsUnknown", SandboxMode::audit, std::unexpected(timeout), 1, "unconfined\n",
       BackendKind::unrestricted, {{"unknown", "skill.test", "/usr/bin/sh"}}},
      {"AuditStartFailureIsUnknown", SandboxMode::audit, std::unexpected(no_start), 1, "unconfined\n",
       BackendKind::unrestricted, {{"unknown", "skill.test", "/usr/bin/sh"}}},
      {"BypassNeverConfines", SandboxMode::bypass, std::unexpected(denied), 0, "unconfined\n",
       BackendKind::unrestricted, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxLog log;
    int calls = 0;
    std::vector<AuditEvent> audits;
    const telemetry::AuditSink sink = [&](const AuditEvent& event) { audits.push_back(event); };
    const SpawnRequest request = shell_request("echo unconfined", c.mode);
    // run_to_end's outer result must hold a value; the inner one is the SpawnResult from
    // run_with_mode.
    auto result = run_to_end(run_with_mode(request, counting(c.confined, calls), 60s, sink));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(calls, c.confined_calls);
    EXPECT_EQ(audits, c.audits);
    if (c.stdout_bytes.empty()) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(), c.confined.error());
      continue;
    }
    ASSERT_TRUE(result->has_value()) << result->error().text();
    EXPECT_EQ((*result)->stdout_bytes, c.stdout_bytes);
    EXPECT_EQ((*result)->backend, c.backend);
    // Each fallback also logs one info line carrying the same capability, scope and target.
    if (!c.audits.empty()) {
      EXPECT_EQ(log.text(), "[info] sandbox_audit capability=" + c.audits[0].capability +
                                " scope=skill.test attempted_target=/usr/bin/sh\n");
    }
  }
}

// The unconfined rerun in audit mode keeps the same 1s limit, so "sleep 30" times out again. The
// error then names the program and the limit instead of repeating the confined message. An empty
// sink is passed.
TEST(RunWithModeTest, AuditRerunKeepsTheLimitInForce) {
  const SandboxLog log;
  int calls = 0;
  const FrameworkError timeout(FrameworkErrorCode::ToolTimeout, "sandboxed call exceeded 1s");
  SpawnRequest request = shell_request("sleep 30", SandboxMode::audit);
  auto result = run_to_end(run_with_mode(request, counting(std::unexpected(timeout), calls), 1s, {}));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, FrameworkErrorCode::ToolTimeout);
  EXPECT_EQ(result->error().message, "sandboxed call to '/usr/bin/sh' exceeded timeout 1s");
}

}  // namespace
}  // namespace agent_sandbox::backend
