// Script tools run for real: each test writes shell scripts and runs them as a tool call
// dispatches to them, directly (no declared capabilities, sandbox mode "audit" or "bypass") or
// through the server's sandbox backend (declared capabilities): what standard output becomes,
// the failures with their exact texts, the environment a script sees, the time limit with no
// process left behind, the refusals and their counter, every field of the request a backend is
// handed (a recording backend), and one run under bubblewrap.

#include "agent_runtime/script_tools/script_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/script_tools/script_tool_access.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "support/held_pool.hpp"
#include "support/run_task.hpp"
#include "support/sandbox_testing.hpp"
#include "support/server_for_tests.hpp"
#include "support/skill_fixture.hpp"

namespace agent_runtime::script_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Sandbox;
using agent_sandbox::SandboxedOutput;
using agent_sandbox::SpawnRequest;
using agent_sandbox::SpawnResult;
using agent_sandbox::policy::SandboxMode;
using agent_sandbox::test_support::marked_processes_left;
using agent_sandbox::test_support::process_marker;
using agent_sandbox::test_support::ScopedEnv;
using agent_sandbox::test_support::write_program;
using test_support::ServerBuilder;

// A backend that records every request and answers each with the same outcome.
class RecordingBackend final : public agent_sandbox::backend::SandboxBackend {
 public:
  explicit RecordingBackend(SpawnResult answer) : answer_(std::move(answer)) {}

  void fmt(std::string& out) const override { out.append("RecordingBackend"); }
  agent_sandbox::backend::BackendKind kind() const override {
    return agent_sandbox::backend::BackendKind::unrestricted;
  }
  // spawn is const and may be called by several runs at once, so the record is mutable and kept
  // under the mutex. The request is stored before the fixed answer is returned.
  agent_async::Task<SpawnResult> spawn(SpawnRequest request) const override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    co_return answer_;
  }

  // Returns a copy taken under the lock, so the caller reads it without racing a later spawn.
  std::vector<SpawnRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  SpawnResult answer_;
  mutable std::mutex mutex_;
  mutable std::vector<SpawnRequest> requests_;
};

// Takes the base configuration and sets the given sandbox mode and backend name, with unrestricted
// as the default backend.
config::RuntimeConfig config_in(SandboxMode mode, std::string backend = "unrestricted") {
  config::RuntimeConfig config = ServerBuilder::base_config();
  config.sandbox.mode = mode;
  config.sandbox.backend = std::move(backend);
  return config;
}

class ScriptRunTest : public testing::Test {
 protected:
  // A server over `config`, with `backend` in place of the configured one when given.
  void build(config::RuntimeConfig config, agent_sandbox::backend::SharedBackend backend = nullptr) {
    // Each build replaces server_, so a test can rebuild per mode or per case and start again from
    // fresh metrics.
    server::RuntimeServer built = builder_.build(std::move(config));
    if (backend) built = std::move(built).with_sandbox_backend(std::move(backend));
    server_ = std::make_shared<const server::RuntimeServer>(std::move(built));
  }

  // An executable script `name` in the test's directory holding `body` after a shell line.
  fs::path script(std::string_view name, std::string_view body) {
    const fs::path path = dir_.path() / name;
    // The script runs through its shebang line. write_program makes the file runnable, unlike the
    // write_file used for the NotExecutable case.
    write_program(path, "#!/usr/bin/sh\n" + std::string(body) + "\n");
    return path;
  }

  // Declares `capabilities` for the tool `tool`, as activation of a skill that declares them does.
  void declare(const std::string& tool, const Sandbox& capabilities) {
    // insert_or_assign replaces any earlier declaration for the tool.
    server_->script_tool_manifests().insert_or_assign(tool, capabilities);
  }

  ScriptRunResult run(std::string tool, const fs::path& path, Json arguments = Json::object()) {
    auto result = test_support::run_task(run_script_tool(server_, std::move(tool), path, std::move(arguments)));
    // A run that never completes becomes an InternalError, so the case fails on its checks instead
    // of reading an empty result.
    if (!result) return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "did not finish"));
    return std::move(*result);
  }

  // The lines of quelmo_sandbox_denials_total in the server's metrics.
  std::vector<std::string> denials() const {
    std::vector<std::string> lines;
    std::istringstream text(server_->metrics().render());
    for (std::string line; std::getline(text, line);) {
      // Only sample lines of the counter start with its name and a brace, so comment lines and
      // other metrics are skipped.
      if (line.starts_with("quelmo_sandbox_denials_total{")) lines.push_back(line);
    }
    return lines;
  }

  agent_sessions::test_support::TempDir dir_;
  ServerBuilder builder_;
  std::shared_ptr<const server::RuntimeServer> server_;
};

// The names of the "NAME=value" lines of a script that printed its environment.
std::set<std::string> variable_names(const ScriptRunResult& result) {
  std::set<std::string> names;
  // A failed run, or a result that is not text, fails the case and yields no names.
  if (!result || !result->is_string()) {
    ADD_FAILURE() << (result ? agent_proto::json::dump(*result) : result.error().text());
    return names;
  }
  std::istringstream lines(result->get<std::string>());
  // The name is everything before the first '='; a line without one is taken whole.
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  return names;
}

// The same cases run in bypass and audit, both as direct runs. Empty or white-space output becomes
// null, and output that parses as JSON becomes that value. Any other output becomes its trimmed
// text, with invalid UTF-8 replaced rather than refused.
TEST_F(ScriptRunTest, StandardOutputBecomesTheResult) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string result;  // compact JSON
  };
  const std::vector<Case> cases = {
      {"NothingIsNull", "true", "null"},
      {"WhiteSpaceOnlyIsNull", "printf ' \\n\\t \\r\\n'", "null"},
      {"NumberWithNewline", "printf '42\\n'", "42"},
      {"JsonObject", "printf '  {\"b\": [1, 2.5, null], \"a\": \"x\"}\\n'", R"({"a":"x","b":[1,2.5,null]})"},
      {"TextIsTrimmed", "printf '  hello world \\n\\n'", R"("hello world")"},
      {"BrokenJsonIsText", "printf '{\"a\":'", R"("{\"a\":")"},
      {"InvalidUtf8IsReplaced", "printf 'caf\\351'", "\"caf\xEF\xBF\xBD\""},
      {"ArgumentsArriveAsCompactJson", "/usr/bin/cat", R"({"list":[1,true],"text":"a b"})"},
  };
  for (const SandboxMode mode : {SandboxMode::bypass, SandboxMode::audit}) {
    build(config_in(mode));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path path = script(c.name, c.body);
      // The arguments reach the script on standard input as compact JSON, which the cat case
      // echoes back. Its expected text puts list before text, even though text was given first.
      const ScriptRunResult result = run("skill.x", path, Json{{"text", "a b"}, {"list", {1, true}}});
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(agent_proto::json::dump(*result), c.result);
    }
  }
}

// Every direct-run failure is a ToolExecutionError without details that is not retryable. A
// non-zero exit quotes standard error untrimmed and leaves out standard output. A signal gives
// status None with nothing quoted. A failed start gives the system's error text.
TEST_F(ScriptRunTest, DirectRunFailures) {
  build(config_in(SandboxMode::bypass));
  const fs::path not_executable = dir_.path() / "plain.sh";
  // Written without the execute bit, so starting it fails with Permission denied.
  agent_sessions::test_support::write_file(not_executable, "#!/usr/bin/sh\n");
  const fs::path missing = dir_.path() / "missing.sh";
  struct Case {
    std::string_view name;
    fs::path path;
    std::string message;
  };
  const fs::path failing = script("failing.sh", "printf '  out\\n'; printf '  bad input \\n\\n' >&2; exit 2");
  // kill -9 $$ ends the shell by a signal, so there is no exit status, and its partial output is
  // not quoted.
  const fs::path killed = script("killed.sh", "printf partial; kill -9 $$");
  const std::vector<Case> cases = {
      {"NonZeroExitKeepsStandardErrorUntrimmed", failing,
       "Script '" + failing.string() + "' exited with status Some(2):   bad input \n\n"},
      {"ASignalGivesNone", killed, "Script '" + killed.string() + "' exited with status None: "},
      {"NotExecutable", not_executable, "Failed to spawn script '" + not_executable.string() + "': Permission denied"},
      {"Missing", missing, "Failed to spawn script '" + missing.string() + "': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptRunResult result = run("skill.x", c.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::ToolExecutionError);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().details, std::nullopt);
    EXPECT_FALSE(result.error().retryable);
  }
  // None of these failures counts as a sandbox denial.
  EXPECT_TRUE(denials().empty());
}

// Output past the capture limit fails the call instead of giving a partial result, on either
// stream; standard error quoted in a message is cut to 64 KiB where a character begins.
TEST_F(ScriptRunTest, OutputOverTheCaptureLimitIsAnError) {
  build(config_in(SandboxMode::bypass));
  // 16777217 bytes is one byte over the 16777216-byte (16 MiB) capture limit named in the expected
  // message.
  const std::string over = "/usr/bin/head -c 16777217 /dev/zero | /usr/bin/tr '\\0' a";
  const fs::path out = script("out.sh", over);
  const fs::path err = script("err.sh", over + " >&2");
  // The same limit applies to standard error as to standard output.
  for (const fs::path& path : {out, err}) {
    SCOPED_TRACE(path.filename().string());
    const ScriptRunResult result = run("skill.x", path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::ToolExecutionError);
    EXPECT_EQ(result.error().message, "Script '" + path.string() + "' output exceeded 16777216 bytes");
  }

  // "a" and then 40 000 two-byte characters: 64 KiB would end inside one, so the quote stops
  // one byte earlier.
  const fs::path wide = script("wide.sh",
                               "printf a >&2; i=0; while [ $i -lt 40000 ]; do printf '\\303\\251'; i=$((i+1)); "
                               "done >&2; exit 1");
  const ScriptRunResult result = run("skill.x", wide);
  ASSERT_FALSE(result.has_value());
  // Standard error is 1 + 40000 × 2 = 80001 bytes. 64 KiB is 65536, which leaves 65535 bytes after
  // the a. That would split the 32768th character, so the quote keeps 32767 characters, 65535
  // bytes in all.
  std::string expected = "Script '" + wide.string() + "' exited with status Some(1): a";
  for (int i = 0; i < 32767; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(result.error().message, expected);
}

// In audit mode with no declared capabilities, the script runs directly with the runtime's
// environment minus the secret names. The configured provider variable and each name with a secret
// suffix, in any case, are removed, while QUELMO_TEST_TOKENS passes.
TEST_F(ScriptRunTest, DirectRunSeesTheRuntimeEnvironmentWithoutSecrets) {
  config::RuntimeConfig config = config_in(SandboxMode::audit);
  config.providers["stand-in"].api_key_env = "QUELMO_TEST_PROVIDER_KEY_VARIABLE";
  build(std::move(config));
  const ScopedEnv visible("QUELMO_TEST_VISIBLE", "yes");
  const ScopedEnv near_miss("QUELMO_TEST_TOKENS", "passes: the name does not end in _TOKEN");
  const std::vector<std::string> secrets = {"QUELMO_MASTER_KEY",          "QUELMO_ADMIN_API_KEY",
                                            "QUELMO_DATABASE_URL",        "QUELMO_TEST_PROVIDER_KEY_VARIABLE",
                                            "QUELMO_TEST_OPENAI_API_KEY", "QUELMO_TEST_WEBHOOK_SECRET",
                                            "QUELMO_TEST_GITHUB_TOKEN",   "quelmo_test_db_password",
                                            "QUELMO_TEST_Mixed_Api_Key"};
  std::vector<std::unique_ptr<ScopedEnv>> set;
  // Each ScopedEnv stays in set until the test ends, so the variables exist when the script
  // starts.
  for (const auto& name : secrets) set.push_back(std::make_unique<ScopedEnv>(name, "secret-value"));

  const std::set<std::string> names = variable_names(run("skill.env", script("env.sh", "exec /usr/bin/env")));
  for (const std::string passed : {"PATH", "HOME", "QUELMO_TEST_VISIBLE", "QUELMO_TEST_TOKENS"}) {
    EXPECT_TRUE(names.contains(passed)) << passed;
  }
  for (const auto& secret : secrets) EXPECT_FALSE(names.contains(secret)) << secret;
}

// A sandboxed run gets only the variables that are both declared and granted. QUELMO_TEST_GRANTED
// is in both. QUELMO_TEST_NOT_DECLARED is only in the grant and QUELMO_TEST_NOT_GRANTED only in
// the declaration. So only the first appears, though all three are set.
TEST_F(ScriptRunTest, SandboxedRunSeesOnlyGrantedVariables) {
  config::RuntimeConfig config = config_in(SandboxMode::enforce);
  config.sandbox.default_allow_exec = {"env.sh"};
  config.sandbox.default_allow_env = {"QUELMO_TEST_GRANTED", "QUELMO_TEST_NOT_DECLARED"};
  build(std::move(config));
  const ScopedEnv granted("QUELMO_TEST_GRANTED", "yes");
  const ScopedEnv not_declared("QUELMO_TEST_NOT_DECLARED", "no");
  const ScopedEnv not_granted("QUELMO_TEST_NOT_GRANTED", "no");
  // The fourth field of Sandbox lists programs and the fifth lists variables, matching the
  // effective policy expected in TheBackendGetsTheWholeRequest.
  declare("skill.env.sh", Sandbox{{}, {}, {}, {"env.sh"}, {"QUELMO_TEST_GRANTED", "QUELMO_TEST_NOT_GRANTED"}});

  // The shell sets PWD for the programs it starts; the runtime passes nothing beyond the grant.
  const ScriptRunResult result = run("skill.env.sh", script("env.sh", "exec /usr/bin/env -u PWD"));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The output is trimmed text, so env's final newline is gone and the result is a string.
  EXPECT_EQ(*result, Json("QUELMO_TEST_GRANTED=yes"));
}

// At [timeouts] `sandbox_script_ms` the script's whole process group is killed, its children
// too, and the call fails with the runner's time-out; 200 runs leave no process behind.
TEST_F(ScriptRunTest, DirectRunIsKilledAtTheTimeLimitWithItsChildren) {
  config::RuntimeConfig config = config_in(SandboxMode::bypass);
  // The expected message reads 0s for 100 ms, so the timeout text gives whole seconds.
  config.timeouts.sandbox_script_ms = 100;
  build(std::move(config));
  const std::string marker = process_marker();
  // Both sleeps carry the marker on their command lines, and one runs in the background as a child
  // of the shell. This lets marked_processes_left count any sleep that outlives the kill.
  const fs::path sleeper = script("sleeper.sh", "/usr/bin/sleep " + marker + " &\n/usr/bin/sleep " + marker);
  const std::string timed_out = "sandboxed call to '" + sleeper.string() + "' exceeded timeout 0s";

  // 200 runs go in 10 batches of 20, each batch on its own io_context given up to 60 seconds.
  // Every callback must see ToolTimeout with the exact message.
  constexpr int kRuns = 200;
  constexpr int kAtOnce = 20;
  int finished = 0;
  for (int batch = 0; batch < kRuns / kAtOnce; ++batch) {
    boost::asio::io_context io;
    for (int i = 0; i < kAtOnce; ++i) {
      boost::asio::co_spawn(io, run_script_tool(server_, "skill.sleeper.sh", sleeper, Json::object()),
                            [&](std::exception_ptr error, ScriptRunResult result) {
                              ASSERT_FALSE(error);
                              ASSERT_FALSE(result.has_value());
                              EXPECT_EQ(result.error().code, FrameworkErrorCode::ToolTimeout);
                              EXPECT_EQ(result.error().message, timed_out);
                              // Counts completions, so a run whose callback never fires shows up
                              // in the final count.
                              ++finished;
                            });
    }
    io.run_for(60s);
  }
  EXPECT_EQ(finished, kRuns);
  // No marked sleep survives, the background child included.
  EXPECT_EQ(marked_processes_left(marker), 0);
}

// Scripts start on the server's blocking pool, directly or through the backend: while the pool's
// threads are held, the run waits for them without holding up the thread that awaits the run,
// and no script process exists until the pool is free.
TEST_F(ScriptRunTest, ScriptsStartOnTheBlockingPool) {
  struct Case {
    std::string_view name;
    std::string tool;
  };
  // Direct uses a tool with no declaration. Sandboxed uses one declared below, so the same script
  // goes through the backend even in bypass mode.
  const std::vector<Case> cases = {{"Direct", "skill.wait.sh"}, {"Sandboxed", "held.wait.sh"}};
  build(config_in(SandboxMode::bypass));
  const fs::path fifo = dir_.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script blocks reading the FIFO until the test writes to it, so it cannot finish before it
  // is released.
  const fs::path path = script("wait.sh", "read line < " + fifo.string() + "\n/usr/bin/echo \"$line\"");
  declare("held.wait.sh", Sandbox{{}, {}, {}, {"wait.sh"}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Open for reading and writing, the FIFO keeps what is written until the script reads it.
    const int go = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(go, 0);
    boost::asio::io_context io;
    std::optional<ScriptRunResult> result;
    {
      // While HeldPool holds the builder's blocking pool, the run cannot start. poll only runs
      // handlers that are ready, so it returns at once.
      test_support::HeldPool held(*builder_.blocking());
      boost::asio::co_spawn(io, run_script_tool(server_, c.tool, path, Json::object()),
                            [&result](std::exception_ptr, ScriptRunResult outcome) { result = std::move(outcome); });
      io.poll();
      EXPECT_FALSE(result.has_value());
      // No process with the script's path on its command line exists yet.
      EXPECT_EQ(agent_sandbox::test_support::count_marked_processes(path.string()), 0);
    }
    // Written after the pool is released at the end of the block above; the script then reads go
    // and echoes it.
    EXPECT_EQ(::write(go, "go\n", 3), 3);
    io.run_for(60s);
    ::close(go);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().text();
    // echo's newline is trimmed away.
    EXPECT_EQ(**result, Json("go"));
  }
}

// In mode "enforce" a script of a skill that declared nothing, or whose declared programs the
// configuration grants none of, is refused before anything runs and counted.
TEST_F(ScriptRunTest, EnforceRefusesScriptsWithoutAGrantedProgram) {
  // Both tools are refused with SandboxUndeclared. pdf.touch.sh has no declaration.
  // granted-none.touch.sh declares touch.sh, but the configuration grants no program. Each refusal
  // is counted once, under the scope skill. followed by the first part of the tool name.
  build(config_in(SandboxMode::enforce));
  const fs::path ran = dir_.path() / "ran";
  const fs::path path = script("touch.sh", "/usr/bin/touch " + ran.string());
  declare("granted-none.touch.sh", Sandbox{{}, {}, {}, {"touch.sh"}, {}});
  for (const std::string tool : {"pdf.touch.sh", "granted-none.touch.sh"}) {
    SCOPED_TRACE(tool);
    const ScriptRunResult result = run(tool, path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::SandboxUndeclared);
    EXPECT_EQ(result.error().message,
              "Sandbox: capability 'exec' is not declared on the manifest; attempted target '" + path.string() + "'.");
    EXPECT_EQ(result.error().details, (Json{{"attempted_target", path.string()}, {"capability", "exec"}}));
  }
  // touch never created the file, so the script never ran.
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(
      denials(),
      (std::vector<std::string>{
          R"(quelmo_sandbox_denials_total{capability="exec",scope="skill.granted-none",code="SandboxUndeclared"} 1)",
          R"(quelmo_sandbox_denials_total{capability="exec",scope="skill.pdf",code="SandboxUndeclared"} 1)"}));
}

// In audit mode with a recording backend, every field the backend receives is checked. The
// effective policy keeps what is both declared and granted. api.example.com matches the grant
// *.example.com, while other.org matches nothing. Of HOME and USER, only HOME is granted.
TEST_F(ScriptRunTest, TheBackendGetsTheWholeRequest) {
  config::RuntimeConfig config = config_in(SandboxMode::audit);
  config.timeouts.sandbox_script_ms = 1500;
  config.sandbox.default_allow_exec = {"extract.py"};
  config.sandbox.default_allow_env = {"HOME"};
  config.sandbox.default_allow_net = {"*.example.com"};
  SandboxedOutput output;
  output.stdout_bytes = " {\"pages\": 3}\n";
  output.exit_code = 0;
  const auto backend = std::make_shared<RecordingBackend>(output);
  build(std::move(config), backend);
  const Sandbox declared{{}, {}, {"api.example.com", "other.org"}, {"extract.py"}, {"HOME", "USER"}};
  declare("pdf.extract.tool.py", declared);

  const ScriptRunResult result =
      run("pdf.extract.tool.py", "/skills/pdf/scripts/extract.tool.py", Json{{"b", {true, nullptr}}, {"a", 1}});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, (Json{{"pages", 3}}));

  const std::vector<SpawnRequest> requests = backend->requests();
  ASSERT_EQ(requests.size(), 1U);
  const SpawnRequest& request = requests.front();
  EXPECT_EQ(request.scope, agent_sandbox::policy::ResolvedScope("skill", "pdf"));
  // sandbox_script_ms reaches the backend as the request's timeout.
  EXPECT_EQ(request.timeout, std::optional<std::chrono::nanoseconds>(1500ms));
  EXPECT_EQ(request.policy.effective, (Sandbox{{}, {}, {"api.example.com"}, {"extract.py"}, {"HOME"}}));
  EXPECT_EQ(request.policy.declared, declared);
  EXPECT_EQ(request.policy.granted, (Sandbox{{}, {}, {"*.example.com"}, {"extract.py"}, {"HOME"}}));
  EXPECT_EQ(request.policy.scopes, (std::vector<std::string>{"global"}));
  EXPECT_EQ(request.policy.mode, SandboxMode::audit);
  EXPECT_EQ(request.program, fs::path("/skills/pdf/scripts/extract.tool.py"));
  EXPECT_TRUE(request.args.empty());
  // The arguments travel as compact JSON on standard input, a before b, and not as program
  // arguments.
  EXPECT_EQ(request.stdin_bytes, R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(request.cwd, std::nullopt);
  EXPECT_EQ(request.mode, SandboxMode::audit);
  // The backend starts children on the blocking pool the builder made for the server.
  EXPECT_EQ(request.child_pool, builder_.blocking());
  EXPECT_TRUE(denials().empty());
}

// A recording backend per case shows how a backend's answer becomes the call's result and what is
// counted. A missing exit code is a success. A non-zero code is an error quoting standard error
// untrimmed. Cut output is an error even with exit 0. A backend error is returned unchanged and
// counted once, with the capability taken from its details when known and unknown otherwise.
TEST_F(ScriptRunTest, SandboxedOutcomes) {
  struct Case {
    std::string_view name;
    SpawnResult answer;
    std::optional<std::string> result;  // compact JSON, or none for an error
    std::optional<FrameworkError> error;
    std::optional<std::string> denial;
  };
  const auto output = [](std::string out, std::string err, std::optional<std::int32_t> code, bool cut = false) {
    SandboxedOutput o;
    o.stdout_bytes = std::move(out);
    o.stderr_bytes = std::move(err);
    o.exit_code = code;
    o.stdout_truncated = cut;
    return SpawnResult(std::move(o));
  };
  const std::string script = "/skills/pdf/scripts/run.sh";
  const FrameworkError denied = FrameworkError(FrameworkErrorCode::SandboxDenied, "Sandbox: denied")
                                    .with_details(Json{{"capability", "net"}, {"attempted_target", "x.org"}});
  const FrameworkError timeout(FrameworkErrorCode::ToolTimeout, "sandboxed call to 'run.sh' exceeded timeout 60s");
  const FrameworkError odd = FrameworkError(FrameworkErrorCode::ToolExecutionError, "Failed to spawn `bwrap`: gone")
                                 .with_details(Json{{"capability", "gpu"}});
  const FrameworkError unavailable(FrameworkErrorCode::SandboxBackendUnavailable, "no backend");
  const std::string prefix = "quelmo_sandbox_denials_total{capability=";
  const std::vector<Case> cases = {
      {"ExitZero", output("7\n", "", 0), "7", std::nullopt, std::nullopt},
      {"NoExitCodeIsASuccess", output("\"partial\"", "killed", std::nullopt), R"("partial")", std::nullopt,
       std::nullopt},
      {"NonZeroExit", output("", " trace \n", 3), std::nullopt,
       FrameworkError(FrameworkErrorCode::ToolExecutionError,
                      "Script '" + script + "' exited with status 3:  trace \n"),
       std::nullopt},
      {"CutOutput", output("aaaa", "", 0, true), std::nullopt,
       FrameworkError(FrameworkErrorCode::ToolExecutionError, "Script '" + script + "' output exceeded 16777216 bytes"),
       std::nullopt},
      {"Refusal", std::unexpected(denied), std::nullopt, denied,
       prefix + R"("net",scope="skill.pdf",code="SandboxDenied"} 1)"},
      {"TimeOut", std::unexpected(timeout), std::nullopt, timeout,
       prefix + R"("unknown",scope="skill.pdf",code="ToolTimeout"} 1)"},
      {"UnknownCapabilityIsUnknown", std::unexpected(odd), std::nullopt, odd,
       prefix + R"("unknown",scope="skill.pdf",code="ToolExecutionError"} 1)"},
      {"Unavailable", std::unexpected(unavailable), std::nullopt, unavailable,
       prefix + R"("unknown",scope="skill.pdf",code="SandboxBackendUnavailable"} 1)"},
  };
  // The grant covers run.sh, so every case passes the policy check and reaches the backend.
  config::RuntimeConfig config = config_in(SandboxMode::enforce);
  config.sandbox.default_allow_exec = {"run.sh"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so its denial count starts from nothing.
    build(config, std::make_shared<RecordingBackend>(c.answer));
    declare("pdf.run.sh", Sandbox{{}, {}, {}, {"run.sh"}, {}});
    const ScriptRunResult result = run("pdf.run.sh", script);
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(agent_proto::json::dump(*result), *c.result);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
    // Only backend errors are counted; a bad exit status or cut output is not.
    EXPECT_EQ(denials(), c.denial ? std::vector<std::string>{*c.denial} : std::vector<std::string>{});
  }
}

// A declared path that has no normal form fails the policy's resolution: the call fails with
// that error, the backend is not asked and nothing is counted.
TEST_F(ScriptRunTest, AResolutionFailureIsNotCounted) {
  const auto backend = std::make_shared<RecordingBackend>(SandboxedOutput{});
  build(config_in(SandboxMode::enforce), backend);
  declare("pdf.run.sh", Sandbox{{"relative/path"}, {}, {}, {"run.sh"}, {}});
  const ScriptRunResult result = run("pdf.run.sh", "/skills/pdf/scripts/run.sh");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FrameworkErrorCode::SandboxDenied);
  EXPECT_TRUE(backend->requests().empty());
  EXPECT_TRUE(denials().empty());
}

// A skill activated over the socket, with a script confined by bubblewrap: the script reads its
// arguments, sees only its granted variable, and cannot read outside its grants.
TEST(ScriptRunBubblewrapTest, ActivatedScriptRunsUnderBubblewrap) {
  // Runs the bubblewrap backend for real on a skill whose manifest declares reading its own
  // directory, running run.sh and one variable. The script prints its arguments, the granted
  // variable and HOME, and whether the other skill's directory is visible.
  test_support::SkillRuntime skills;
  const fs::path dir = skills.skills_dir() / "confined";
  skills.add({"confined",
              "Run it.",
              "  fs_read: [\"" + dir.string() + "\"]\n  exec: [run.sh]\n  env: [QUELMO_TEST_GRANTED]\n",
              {{"run.sh",
                "#!/usr/bin/sh\nline=$(/usr/bin/cat)\n"
                "if [ -e " +
                    skills.skills_dir().string() +
                    "/other ]; then other=seen; else other=hidden; fi\n"
                    "printf '{\"args\":%s,\"granted\":\"%s\",\"home\":\"%s\",\"other\":\"%s\"}' "
                    "\"$line\" \"$QUELMO_TEST_GRANTED\" \"$HOME\" \"$other\"\n"}}});
  skills.add({"other", "Other.", std::nullopt, {}});
  config::RuntimeConfig config = config_in(SandboxMode::enforce, "bubblewrap");
  config.sandbox.default_allow_fs_read = {dir.string()};
  config.sandbox.default_allow_exec = {"run.sh"};
  config.sandbox.default_allow_env = {"QUELMO_TEST_GRANTED"};
  // The configuration grants the same read path, program and variable, so the effective policy
  // equals the declared one.
  skills.start(std::move(config));
  // Set after the server starts; the expected yes shows the variable is read from the environment
  // at the time of the run.
  const ScopedEnv granted("QUELMO_TEST_GRANTED", "yes");

  // Loading the skill over the socket declares its capabilities, as declare() does in the other
  // tests.
  ASSERT_FALSE(skills.call("skill.load", Json{{"name", "confined"}}).error);
  // script_tool_path resolves the loaded skill's tool name to its script file.
  const auto path = script_tool_path(skills.server(), "confined.run.sh");
  ASSERT_TRUE(path.has_value());
  auto result =
      test_support::run_task(run_script_tool(skills.shared_server(), "confined.run.sh", *path, Json{{"page", 2}}));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().text();
  // HOME is empty because it was not granted. other reads hidden because only the confined
  // directory is readable.
  EXPECT_EQ(**result, (Json{{"args", {{"page", 2}}}, {"granted", "yes"}, {"home", ""}, {"other", "hidden"}}));
}

}  // namespace
}  // namespace agent_runtime::script_tools
