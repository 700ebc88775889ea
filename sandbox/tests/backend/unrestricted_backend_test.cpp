/*
 * Runs programs through the unrestricted backend and checks each finished result: exit status,
 * captured stdout and stderr, the code and message of spawn and timeout failures, the passed
 * environment, the output cap, and how the mode and a stored selection refusal change a run.
 * Requests come from shell_request, and spawn_to_end or run_to_end drives each spawn to completion
 * before anything is checked.
 */
#include "agent_sandbox/backend/unrestricted_backend.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_sandbox/sandbox_errors.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

using namespace std::chrono_literals;
using agent_proto::FrameworkErrorCode;
using policy::SandboxMode;
using test_support::marked_processes_left;
using test_support::process_marker;
using test_support::run_to_end;
using test_support::ScopedEnv;
using test_support::shell_request;
using test_support::spawn_to_end;

// Drives the spawn that run_unrestricted starts to its end, so each test gets the finished
// SpawnResult.
SpawnResult unrestricted_spawn(const SpawnRequest& request) { return spawn_to_end(run_unrestricted(request)); }

TEST(UnrestrictedBackendTest, ReportsExitStatusStreamsAndSignals) {
  struct Case {
    std::string_view name;
    std::string script;
    std::string input;
    std::string out;
    std::string err;
    std::optional<std::int32_t> exit_code;
  };
  // A shell killing itself with a signal is reported as a result with no exit code, not as an
  // error. Empty input is closed at once, so cat ends and echo runs. Input the script never reads
  // is dropped without failing the run.
  const std::vector<Case> cases = {
      {"NonZeroStatusIsAResult", "printf out; printf err >&2; exit 3", "", "out", "err", 3},
      {"SignalLeavesNoStatus", "kill -9 $$", "", "", "", std::nullopt},
      {"InputOnStandardInput", "cat", "{\"a\":1}", "{\"a\":1}", "", 0},
      {"EmptyInputEndsAtOnce", "cat; echo end", "", "end\n", "", 0},
      {"UnreadInputIgnored", "exit 0", "small", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request = shell_request(c.script);
    request.stdin_bytes = c.input;
    const SpawnResult result = unrestricted_spawn(request);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->stdout_bytes, c.out);
    EXPECT_EQ(result->stderr_bytes, c.err);
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->backend, BackendKind::unrestricted);
  }
}

TEST(UnrestrictedBackendTest, FailuresCarryTheirCodeAndText) {
  SpawnRequest missing = shell_request("");
  missing.program = "/nonexistent/tool";
  const SpawnResult start = unrestricted_spawn(missing);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().code, FrameworkErrorCode::ToolExecutionError);
  // A program that cannot start gives an error result, not a nonzero status: the message names the
  // program and the system error text, and no details are attached.
  EXPECT_EQ(start.error().message, "Failed to spawn '/nonexistent/tool': No such file or directory");
  EXPECT_FALSE(start.error().details.has_value());

  // A path holding a byte that is not valid UTF-8 also fails to spawn, and the message shows the
  // replacement bytes checked below instead of the raw byte.
  missing.program = std::string("/nonexistent/\xFF");
  const SpawnResult replaced = unrestricted_spawn(missing);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().message, "Failed to spawn '/nonexistent/\xEF\xBF\xBD': No such file or directory");

  const std::string marker = process_marker();
  // The marker is passed to sleep so that marked_processes_left can look for any child still
  // running after the timeout.
  SpawnRequest slow = shell_request("sleep " + marker);
  slow.timeout = 1500ms;
  const SpawnResult timeout = unrestricted_spawn(slow);
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().code, FrameworkErrorCode::ToolTimeout);
  // A limit of 1500ms is reported as "1s", so the message shows whole seconds, and it names the
  // shell program rather than the script.
  EXPECT_EQ(timeout.error().message, "sandboxed call to '/usr/bin/sh' exceeded timeout 1s");
  EXPECT_FALSE(timeout.error().details.has_value());
  // The child does not outlive its limit.
  EXPECT_EQ(marked_processes_left(marker), 0);
}

TEST(UnrestrictedBackendTest, PassesOnlyTheFilteredEnvironment) {
  const ScopedEnv secret("QUELMO_MASTER_KEY", "do-not-leak");
  const ScopedEnv listed("QUELMO_TEST_LISTED", "visible");
  SpawnRequest request = shell_request("");
  // env with no arguments prints one line per variable it received. Only the listed variable that
  // is set appears: the listed but unset one adds no line, and the set but unlisted one is not
  // passed.
  request.program = "/usr/bin/env";
  request.args.clear();
  request.policy.effective.env = {"QUELMO_TEST_LISTED", "QUELMO_TEST_NOT_SET"};
  const SpawnResult listed_only = unrestricted_spawn(request);
  ASSERT_TRUE(listed_only.has_value());
  EXPECT_EQ(listed_only->stdout_bytes, "QUELMO_TEST_LISTED=visible\n");

  // With an empty allow list nothing is passed, so the child inherits none of the test's
  // environment.
  request.policy.effective.env.clear();
  const SpawnResult nothing = unrestricted_spawn(request);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->stdout_bytes, "");
}

TEST(UnrestrictedBackendTest, CapsOutputAtSixteenMebibytes) {
  // 17000000 bytes on stdout is more than the cap, so stdout is cut to exactly kMaxCapturedBytes
  // and flagged. The one byte on stderr is kept whole, so each stream has its own cap, and
  // truncation neither fails the run nor changes the exit code.
  const SpawnRequest request = shell_request("head -c 17000000 /dev/zero; printf e >&2");
  const SpawnResult result = unrestricted_spawn(request);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_bytes.size(), kMaxCapturedBytes);
  EXPECT_TRUE(result->stdout_truncated);
  EXPECT_EQ(result->stderr_bytes, "e");
  EXPECT_FALSE(result->stderr_truncated);
  EXPECT_EQ(result->exit_code, 0);
}

TEST(UnrestrictedBackendTest, EveryModeRunsAlikeWithoutExecCheck) {
  const UnrestrictedBackend backend;
  for (const SandboxMode mode : {SandboxMode::enforce, SandboxMode::audit, SandboxMode::bypass}) {
    SpawnRequest request = shell_request("echo ran", mode);
    request.policy.effective.exec.clear();  // not named: no exec check is made
    auto result = run_to_end(backend.spawn(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->stdout_bytes, "ran\n");
  }
}

TEST(UnrestrictedBackendTest, SelectionFallbackRefusesEnforceOnly) {
  const auto refusal = err_backend_unavailable(BackendKind::bubblewrap, "`bwrap` is not on PATH");
  // A fallback built from a selection refusal returns that same refusal for enforce requests,
  // while audit and bypass requests run unconfined and report the unrestricted backend.
  const UnrestrictedBackend backend = UnrestrictedBackend::selection_fallback(refusal);
  EXPECT_EQ(backend.kind(), BackendKind::unrestricted);
  auto enforce = run_to_end(backend.spawn(shell_request("echo ran", SandboxMode::enforce)));
  ASSERT_TRUE(enforce.has_value());
  ASSERT_FALSE(enforce->has_value());
  EXPECT_EQ(enforce->error(), refusal);
  for (const SandboxMode mode : {SandboxMode::audit, SandboxMode::bypass}) {
    auto result = run_to_end(backend.spawn(shell_request("echo ran", mode)));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->stdout_bytes, "ran\n");
    EXPECT_EQ((*result)->backend, BackendKind::unrestricted);
  }
}

}  // namespace
}  // namespace agent_sandbox::backend
