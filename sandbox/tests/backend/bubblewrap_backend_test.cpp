/*
 * Tests LinuxBubblewrapBackend in two ways: by the exact bwrap argument list that
 * bubblewrap_arguments builds from a request's effective policy, and by real confined `sh -c`
 * runs. The real runs check file and network confinement, passing of input, environment and
 * working directory, exec refusal with audit fallback, start failure and time limits. Each real
 * run goes through `confined`, which builds a fresh backend and drives one spawn to completion.
 * The `Tree` fixture supplies a temporary directory with read-granted, write-granted and ungranted
 * parts, plus a request whose policy grants exactly those. Time-limit tests put a unique marker in
 * the sleeping processes' arguments so that survivors can be counted afterward.
 */
#include "agent_sandbox/backend/bubblewrap_backend.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"
#include "agent_sandbox/backend/unrestricted_backend.hpp"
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

// A directory tree for confined runs: `in` holds data.txt and is granted for reading, `out` is
// granted for writing, `other` is granted for nothing.
class Tree {
 public:
  // Only `in` and `other` are created. `out` stays absent so the tests can show that the backend
  // creates a write grant's directory itself, and only when it actually goes on to run.
  Tree() {
    std::filesystem::create_directories(in());
    std::filesystem::create_directories(other());
    write_file(in() / "data.txt", "granted data\n");
    write_file(other() / "secret.txt", "secret\n");
  }

  std::filesystem::path in() const { return dir_.path() / "in"; }
  std::filesystem::path out() const { return dir_.path() / "out"; }
  std::filesystem::path other() const { return dir_.path() / "other"; }

  // A request for `sh -c script` that may read `in`, write `out` and run "sh".
  SpawnRequest request(std::string script, SandboxMode mode = SandboxMode::enforce) const {
    // The base request from shell_request is narrowed here to one read grant and one write grant,
    // with a 30s limit that the time-limit tests shorten.
    SpawnRequest request = shell_request(std::move(script), mode);
    request.policy.effective.fs_read = {in().string()};
    request.policy.effective.fs_write = {out().string()};
    // Copying effective into declared and granted makes the three views of the policy agree.
    // ExecRefusalStartsNothing sets them apart to provoke a refusal.
    request.policy.declared = request.policy.effective;
    request.policy.granted = request.policy.effective;
    request.timeout = 30s;
    return request;
  }

 private:
  TempDir dir_;
};

// A backend built without an audit callback. spawn_to_end gives back either the process outcome or
// the framework error.
SpawnResult confined(const SpawnRequest& request) {
  const LinuxBubblewrapBackend backend;
  return spawn_to_end(backend.spawn(request));
}

TEST(BubblewrapBackendTest, CommandLineFollowsThePolicy) {
  const TempDir dir;
  const ScopedEnv home("HOME", dir.path().string());
  std::filesystem::create_directories(dir.path() / "data");
  std::filesystem::create_directories(dir.path() / "present");
  SpawnRequest request = shell_request("true");
  request.program = "/usr/bin/python3";
  request.args = {"script.py", "--flag"};
  // Three read entries: `present` exists and is bound, `missing` does not exist and is left out of
  // the expected list, and `~/data` is expanded against the HOME set at the top of the test.
  request.policy.effective.fs_read = {(dir.path() / "present").string(), (dir.path() / "missing").string(), "~/data"};
  // Neither write path exists beforehand. The builder creates both (checked after the comparison),
  // treating `w*` as a literal directory name, not a pattern.
  request.policy.effective.fs_write = {(dir.path() / "new/deeper").string(), (dir.path() / "w*").string()};
  request.policy.effective.net = {"api.example.com"};
  const std::string d = dir.path().string();
  // Order: fixed system mounts, --unshare-all, then --share-net (present only because `net` is
  // non-empty), then read binds, then write binds, and last the program and its arguments.
  const std::vector<std::string> expected = {
      "--ro-bind", "/usr", "/usr", "--ro-bind", "/lib", "/lib", "--ro-bind", "/lib64", "/lib64", "--ro-bind", "/etc",
      "/etc", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--unshare-all", "--share-net",
      "--ro-bind", d + "/present", d + "/present", "--ro-bind", d + "/data", d + "/data",
      "--bind", d + "/new/deeper", d + "/new/deeper", "--bind", d + "/w*", d + "/w*",
      "/usr/bin/python3", "script.py", "--flag"};
  EXPECT_EQ(bubblewrap_arguments(request), expected);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new/deeper"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "w*"));

  // With an empty Sandbox there are no binds and no --share-net.
  request.policy.effective = Sandbox{};
  const auto bare = bubblewrap_arguments(request);
  EXPECT_EQ(std::count(bare.begin(), bare.end(), "--share-net"), 0);
  // 22 = 19 fixed arguments (four --ro-bind triples = 12, --proc, --dev and --tmpfs pairs = 6,
  // --unshare-all = 1) plus "/usr/bin/python3", "script.py" and "--flag".
  EXPECT_EQ(bare.size(), 22U);
}

TEST(BubblewrapBackendTest, ConfinesFilesToTheirGrants) {
  const Tree tree;
  struct Case {
    std::string_view name;
    std::string script;
    std::int32_t exit_code;
    std::string out;
    std::string err_part;
  };
  const std::string in = tree.in().string();
  const std::string out = tree.out().string();
  const std::string other = tree.other().string();
  // WriteOutsideGrant fails with "Directory nonexistent" rather than a permission error, because
  // `other` is not mounted inside the sandbox at all. SignalInsideIsReportedByBwrap expects 137
  // (128 + 9), a plain exit status, where run_child alone reports a signal as no status.
  const std::vector<Case> cases = {
      {"WriteWithinGrant", "echo written > " + out + "/result.txt && cat " + in + "/data.txt", 0, "granted data\n",
       ""},
      {"WriteOutsideGrant", "echo leaked > " + other + "/leak.txt", 2, "", "Directory nonexistent"},
      {"ReadOutsideGrant", "cat " + other + "/secret.txt", 1, "", "No such file or directory"},
      {"WriteToReadGrant", "echo x > " + in + "/new.txt", 2, "", "Read-only file system"},
      {"WriteToSystem", "echo x > /etc/quelmo-sandbox-test", 2, "", "Read-only file system"},
      {"ExitStatus", "exit 7", 7, "", ""},
      {"SignalInsideIsReportedByBwrap", "kill -9 $$", 137, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a separate sandbox over the same Tree, so the file written by WriteWithinGrant
    // is still there for the checks after the loop.
    const SpawnResult result = confined(tree.request(c.script));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->exit_code, c.exit_code) << result->stderr_bytes;
    EXPECT_EQ(result->stdout_bytes, c.out);
    // find("") returns 0, so a case with an empty err_part accepts any stderr. The stderr is
    // streamed for diagnosis only.
    EXPECT_NE(result->stderr_bytes.find(c.err_part), std::string::npos) << result->stderr_bytes;
    EXPECT_EQ(result->backend, BackendKind::bubblewrap);
  }
  // Host-side checks that the allowed write really landed and that each refused one left nothing
  // behind.
  EXPECT_EQ(read_file(tree.out() / "result.txt"), "written\n");
  EXPECT_FALSE(std::filesystem::exists(tree.other() / "leak.txt"));
  EXPECT_FALSE(std::filesystem::exists(tree.in() / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists("/etc/quelmo-sandbox-test"));
}

TEST(BubblewrapBackendTest, NetworkOnlyWhenGranted) {
  const Tree tree;
  // Lists the interface names from /proc/net/dev, skipping its two header lines, sorted and joined
  // by spaces.
  const std::string interfaces = "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sort | tr '\\n' ' '";
  SpawnRequest request = tree.request(interfaces);
  const SpawnResult isolated = confined(request);
  ASSERT_TRUE(isolated.has_value());
  // Without a net grant the sandbox has its own network namespace, with only loopback.
  EXPECT_EQ(isolated->stdout_bytes, "lo ");

  // Any non-empty net list adds --share-net. The host name itself is not used for filtering.
  request.policy.effective.net = {"api.example.com"};
  const SpawnResult shared = confined(request);
  ASSERT_TRUE(shared.has_value());
  const SpawnResult host = run_to_end(run_unrestricted(request)).value();
  ASSERT_TRUE(host.has_value());
  // With the network shared, the sandbox sees the same interfaces as the unrestricted run on the
  // host.
  EXPECT_EQ(shared->stdout_bytes, host->stdout_bytes);
}

TEST(BubblewrapBackendTest, InputEnvironmentAndWorkingDirectory) {
  const Tree tree;
  // Set in the server's environment but not listed, so it must not reach the child.
  const ScopedEnv secret("QUELMO_ADMIN_API_KEY", "do-not-leak");
  const ScopedEnv listed("QUELMO_TEST_LISTED", "visible");
  // Created because Tree leaves `out` absent, and a missing working directory makes the start
  // fail.
  std::filesystem::create_directories(tree.out());
  SpawnRequest request = tree.request("cat; echo; pwd; env | grep QUELMO_ | sort");
  request.stdin_bytes = "{\"q\":1}";
  request.policy.effective.env = {"QUELMO_TEST_LISTED"};
  request.cwd = tree.out();
  const SpawnResult result = confined(request);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // stdin comes first (it has no trailing newline, so `echo` adds one), then the cwd, then only
  // the listed variable.
  EXPECT_EQ(result->stdout_bytes, "{\"q\":1}\n" + tree.out().string() + "\nQUELMO_TEST_LISTED=visible\n");
}

TEST(BubblewrapBackendTest, ExecRefusalStartsNothing) {
  const Tree tree;
  const TempDir stand_in;
  const auto record = stand_in.path() / "started";
  // An executable named bwrap put first on PATH. It touches `record` if started, so the record
  // file's absence proves bwrap was never launched.
  write_program(stand_in.path() / "bwrap", "#!/usr/bin/sh\ntouch " + record.string() + "\n");
  const ScopedEnv path("PATH", stand_in.path().string() + ":/usr/bin");

  SpawnRequest request = tree.request("echo unconfined");
  // Effective allows python3 and declared allows python3 and sh, but granted allows only python3.
  // The intersection lacks sh, so the program `/usr/bin/sh` is rejected.
  request.policy.effective.exec = {"python3"};
  request.policy.declared.exec = {"python3", "sh"};
  request.policy.granted.exec = {"python3"};
  // The refusal comes before any start: no record file, and the write grant's directory `out` is
  // not created.
  const SpawnResult refused = confined(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FrameworkErrorCode::SandboxDenied);
  EXPECT_EQ(refused.error().message,
            "Sandbox: capability 'exec' for '/usr/bin/sh' was rejected by the (declared n granted) intersection.");
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(tree.out()));

  // The same request in mode "audit": one audit event, then an unconfined run.
  const SandboxLog log;
  std::vector<AuditEvent> audits;
  const LinuxBubblewrapBackend backend([&](const AuditEvent& event) { audits.push_back(event); });
  // In audit mode the same refusal becomes one audit event and a log line, and the run goes to the
  // unrestricted backend instead of bwrap.
  request.mode = SandboxMode::audit;
  // run_to_end wraps the SpawnResult in an outer optional that is empty when the coroutine did not
  // finish, hence the two checks below.
  const auto audited = run_to_end(backend.spawn(request));
  ASSERT_TRUE(audited.has_value());
  ASSERT_TRUE(audited->has_value());
  EXPECT_EQ((*audited)->stdout_bytes, "unconfined\n");
  EXPECT_EQ((*audited)->backend, BackendKind::unrestricted);
  // The event records the capability, the scope and the resolved program path.
  EXPECT_EQ(audits, (std::vector<AuditEvent>{{"exec", "skill.test", "/usr/bin/sh"}}));
  EXPECT_EQ(log.text(), "[info] sandbox_audit capability=exec scope=skill.test attempted_target=/usr/bin/sh\n");
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(BubblewrapBackendTest, StartFailure) {
  const TempDir empty;
  // PATH holds only an empty directory, so bwrap cannot be found: a ToolExecutionError, not a
  // process result.
  const ScopedEnv path("PATH", empty.path().string());
  const SpawnResult result = confined(shell_request("true"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FrameworkErrorCode::ToolExecutionError);
  EXPECT_EQ(result.error().message, "Failed to spawn `bwrap`: No such file or directory");
}

TEST(BubblewrapBackendTest, TimeLimitKillsTheSandbox) {
  const Tree tree;
  const std::string marker = process_marker();
  // The marker is both sleeps' argument, so the background sleep and the foreground one can be
  // found by it. Killing only `sh` would leave the background one running.
  SpawnRequest request = tree.request("sleep " + marker + " & sleep " + marker);
  request.timeout = 1s;
  const SpawnResult result = confined(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FrameworkErrorCode::ToolTimeout);
  // The limit appears in whole seconds in the message.
  EXPECT_EQ(result.error().message, "sandboxed call exceeded 1s");
  // Zero survivors shows that the timeout killed the whole sandboxed tree.
  EXPECT_EQ(marked_processes_left(marker), 0);
}

// Runs `count` timed-out requests one after the other and counts the time-outs.
agent_async::Task<void> run_many(const LinuxBubblewrapBackend& backend, SpawnRequest request, int count,
                                 int& timeouts, int& others) {
  // Each lane awaits its runs one after another. All lanes share one single-threaded io_context,
  // so the shared counters are updated without races.
  for (int i = 0; i < count; ++i) {
    auto result = co_await backend.spawn(request);
    // Only a ToolTimeout counts as expected; a success or any other error lands in `others`.
    if (!result && result.error().code == FrameworkErrorCode::ToolTimeout) {
      ++timeouts;
    } else {
      ++others;
    }
  }
}

TEST(BubblewrapBackendTest, NoOrphansAfterAThousandTimedOutRuns) {
  const Tree tree;
  const std::string marker = process_marker();
  SpawnRequest request = tree.request("sleep " + marker + " & sleep " + marker);
  request.timeout = 100ms;
  const LinuxBubblewrapBackend backend;
  // 20 lanes × 50 runs = 1000 timed-out runs, up to 20 sandboxes alive at once.
  constexpr int kLanes = 20;
  constexpr int kRunsPerLane = 50;
  boost::asio::io_context io;
  int timeouts = 0;
  int others = 0;
  // Each lane gets its own copy of the request. LogCompletion only logs how a lane ended.
  for (int lane = 0; lane < kLanes; ++lane) {
    boost::asio::co_spawn(io, run_many(backend, request, kRunsPerLane, timeouts, others),
                          agent_async::LogCompletion{"bubblewrap lane"});
  }
  // A bound on the whole test. If it expires first, the counts fall short of 1000 and the test
  // fails.
  io.run_for(240s);
  EXPECT_EQ(timeouts, kLanes * kRunsPerLane);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(marked_processes_left(marker), 0);
}

}  // namespace
}  // namespace agent_sandbox::backend
