/*
 * Drives ProcessManager against real child processes that run the test extension program, whose
 * steps decide what each child writes and how it ends. Each test spawns through spawn_ok, which
 * runs the manager's coroutine to completion on the fixture's io_context and checks the single
 * Started event. It then runs supervision passes with pass() and compares the drained events in
 * order. Timing comes from small backoff values plus wait_ms. A child's end is awaited with
 * wait_for_exit before a pass, so that the pass can see it. Log output is checked by exact text
 * and level through logged and line_logged.
 */
#include "agent_runtime/process/process_manager.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "support/held_pool.hpp"
#include "support/process_testing.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_runtime::process {
namespace {

using config::RestartBackoffJitter;
using Events = std::vector<ProcessEvent>;
using agent_sandbox::test_support::ScopedEnv;
using agent_sandbox::test_support::TempDir;
using test_support::extension;
using Started = ProcessEvent::Started;
using Exited = ProcessEvent::Exited;
using Restarting = ProcessEvent::Restarting;
using GaveUp = ProcessEvent::GaveUp;
using Stopped = ProcessEvent::Stopped;
// The levels the assertions expect: info for stdout lines and lifecycle messages, warn for stderr
// lines, exits and force kills, and error for failed restarts.
constexpr auto kInfo = agent_log::Level::info;
constexpr auto kWarn = agent_log::Level::warn;
constexpr auto kError = agent_log::Level::error;

// Adds helpers on top of the shared process fixture, which supplies manager, io, run, drain,
// run_until and the log checks used below.
class ProcessManagerTest : public test_support::ProcessFixture {
 protected:
  // Spawns `config`, expecting success; the pid of its child.
  std::uint32_t spawn_ok(ProcessConfig config) {
    // The name is copied before the config is moved into spawn, because the expected Started event
    // needs it.
    const std::string name = config.name;
    // run gives an optional that is empty if the coroutine did not finish, wrapping spawn's
    // expected result; the failure message tells these two cases apart.
    auto spawned = run(manager.spawn(std::move(config)));
    EXPECT_TRUE(spawned.has_value() && spawned->has_value()) << (spawned && !spawned->has_value()
                                                                     ? spawned->error().text()
                                                                     : std::string("unfinished"));
    const Events sent = drain();
    // A successful spawn sends exactly one event, Started at attempt 0; started_pid pulls the pid
    // out of it so the comparison can include it.
    EXPECT_EQ(sent.size(), 1U);
    const std::uint32_t pid = started_pid(sent);
    EXPECT_EQ(sent, (Events{ProcessEvent{Started{name, 0, pid}}}));
    return pid;
  }

  // One supervision pass; the events it sent.
  Events pass() {
    // Draining right after the pass collects only the events this pass sent.
    run(manager.check_and_restart());
    return drain();
  }
};

// Sets the three restart limits on a config; the tests use small millisecond values so that a
// backoff can be waited out with wait_ms.
ProcessConfig with_restarts(ProcessConfig config, std::uint64_t initial_ms, std::uint64_t max_ms,
                            std::uint32_t max_restarts) {
  config.initial_backoff_ms = initial_ms;
  config.max_backoff_ms = max_ms;
  config.max_restarts = max_restarts;
  return config;
}

TEST_F(ProcessManagerTest, SpawnForwardsEveryLineOfBothStreams) {
  // Mixes plain and hex-written lines on both streams; the hex step writes raw bytes, which the
  // reader must turn into the middle expected stdout line.
  spawn_ok(extension("echo", {"out", "first", "err", "a warning", "out-hex", "63726c660d0a", "out", "last"}));
  // Output is read asynchronously and may arrive over several polls, so the test waits until all
  // four lines are in.
  ASSERT_TRUE(run_until([&] { return output_of("echo", "stdout").size() == 3 && output_of("echo", "stderr").size() == 1; }));
  EXPECT_EQ(output_of("echo", "stdout"), (std::vector<std::string>{"first", "crlf", "last"}));
  EXPECT_EQ(output_of("echo", "stderr"), std::vector<std::string>{"a warning"});
  // Each forwarded line is also logged with its extension and stream, stdout at info and stderr at
  // warn.
  EXPECT_TRUE(logged("first extension=echo stream=stdout", kInfo));
  EXPECT_TRUE(logged("a warning extension=echo stream=stderr", kWarn));
  // The spawn log carries the command as configured, here the test program's path.
  EXPECT_TRUE(logged("Spawning extension process extension=echo command=" + std::string(QUELMO_TEST_EXTENSION), kInfo));
}

TEST_F(ProcessManagerTest, OutputThatIsNotTextOrTooLongIsLoggedAndReadingGoesOn) {
  // 1048576 bytes is 16 times 65536, the piece length an over-long line is split into, as the 16
  // expected pieces below show.
  const std::uint32_t pid =
      spawn_ok(extension("noisy", {"out-hex", "6f6bff0a", "out-long", "1048576", "err", "after", "out", "end"}));
  // The child ends only once nearly all it wrote has been read from its pipes, sixteen times the
  // room of one: reading went on. Its end is awaited first because that wait is cheap, while a
  // check of the forwarded lines copies every line captured so far, 1 MiB here, and the reads
  // that the output arrives in are as many as the scheduling makes them.
  ASSERT_TRUE(wait_for_exit(pid));
  ASSERT_TRUE(run_until([&] {
    const auto lines = output_of("noisy", "stdout");
    return !lines.empty() && lines.back() == "end";
  }));
  const auto lines = output_of("noisy", "stdout");
  // 18 lines are the first hex line, the 16 pieces and "end"; the line feed right after the last
  // full piece produces no extra empty line.
  ASSERT_EQ(lines.size(), 18U);
  // A byte that is not valid text is replaced and the line still arrives; reading does not stop on
  // it.
  EXPECT_EQ(lines.front(), "ok\xef\xbf\xbd");
  for (std::size_t piece = 1; piece <= 16; ++piece) EXPECT_EQ(lines[piece], std::string(64 * 1024, 'x'));
  // The stderr line is written after the long line, so its arrival shows the error stream was read
  // too.
  ASSERT_TRUE(run_until([&] { return output_of("noisy", "stderr").size() == 1; }));
  // The child ended normally: nothing blocked it.
  const Events sent = pass();
  ASSERT_FALSE(sent.empty());
  // Only the first event is checked, because with restart_on_crash left on, a clean exit may be
  // followed by restart events.
  EXPECT_EQ(sent.front(), (ProcessEvent{Exited{"noisy", 0, 0}}));
}

TEST_F(ProcessManagerTest, TheChildSeesTheSocketAndHeartbeatButNotTheOperatorsSecrets) {
  // The operator's variables are set in the test process for the test's duration; the child must
  // inherit some of them and lose others.
  const ScopedEnv master("QUELMO_MASTER_KEY", "master-secret");
  const ScopedEnv admin("QUELMO_ADMIN_API_KEY", "admin-secret");
  const ScopedEnv database("QUELMO_DATABASE_URL", "postgres://u:secret@db/q");
  const ScopedEnv provider("ANTHROPIC_API_KEY", "provider-key");
  ProcessConfig config = extension("env", {"env", "out", "end of environment"});
  // The config's env overrides an inherited value of the same name, as the admin key assertion
  // below shows.
  config.env = {{"QUELMO_ADMIN_API_KEY", "given-by-the-record"}, {"EXTRA", "1"}};
  spawn_ok(std::move(config));
  // The env step prints every entry and then the marker line, so once the marker is seen the full
  // list is in.
  ASSERT_TRUE(run_until([&] {
    const auto lines = output_of("env", "stdout");
    return !lines.empty() && lines.back() == "end of environment";
  }));
  const auto lines = output_of("env", "stdout");
  const auto has = [&](std::string_view entry) { return std::find(lines.begin(), lines.end(), entry) != lines.end(); };
  // has_name matches by prefix, so a withheld name fails the check whatever its value.
  const auto has_name = [&](std::string_view name) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(name); });
  };
  // The manager adds the socket path and heartbeat interval it was built with, which the fixture
  // sets to these test constants.
  EXPECT_TRUE(has("AGENT_FRAMEWORK_SOCKET=" + std::string(test_support::kTestSocketPath)));
  EXPECT_TRUE(has("QUELMO_SDK_HEARTBEAT_CHECK_MS=" + std::to_string(test_support::kTestHeartbeatCheckMs)));
  EXPECT_TRUE(has("ANTHROPIC_API_KEY=provider-key"));
  EXPECT_TRUE(has("QUELMO_ADMIN_API_KEY=given-by-the-record"));
  EXPECT_TRUE(has("EXTRA=1"));
  // The master key and database URL are removed from what the child inherits, while the provider
  // key variable passes through.
  EXPECT_FALSE(has_name("QUELMO_MASTER_KEY="));
  EXPECT_FALSE(has_name("QUELMO_DATABASE_URL="));
}

TEST_F(ProcessManagerTest, AChildThatExitsAtOnceIsRestartedAtTheNextPass) {
  // An initial backoff of 5 ms keeps the test short; the child exits with 3 at once.
  const std::uint32_t first = spawn_ok(with_restarts(extension("flaky", {"exit", "3"}), 5, 30000, 5));
  ASSERT_TRUE(wait_for_exit(first));
  // The first pass after the exit reports it and schedules restart 1 of 5 after the 5 ms delay,
  // but does not start it yet.
  EXPECT_EQ(pass(), (Events{{Exited{"flaky", 0, 3}}, {Restarting{"flaky", 1, 5}}}));
  const auto exited = line_logged("Extension process exited extension=flaky exit_code=3 attempt=0", kWarn);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->target, "agent_runtime::process");
  EXPECT_EQ(exited->message, "Extension process exited");
  // The three fields are extension, exit_code and attempt; the exit code is logged as a signed
  // integer and the attempt as an unsigned one.
  ASSERT_EQ(exited->values.size(), 3U);
  EXPECT_EQ(exited->values[1].value, agent_log::OwnedFieldValue(std::int64_t{3}));
  EXPECT_EQ(exited->values[2].value, agent_log::OwnedFieldValue(std::uint64_t{0}));
  // Waiting past the 5 ms delay makes the restart due at the next pass.
  wait_ms(10);
  const Events second = pass();
  // The exit that is still recorded is reported again, with attempt 0, before the new child starts
  // as attempt 1.
  EXPECT_EQ(second, (Events{{Exited{"flaky", 0, 3}}, {Started{"flaky", 1, started_pid(second)}}}));
  EXPECT_NE(started_pid(second), first);
  EXPECT_TRUE(logged("Restarting extension process extension=flaky attempt=1 max=5", kInfo));
}

TEST_F(ProcessManagerTest, AnEndWithoutARestartRemovesTheEntry) {
  struct Case {
    std::string_view name;
    std::vector<std::string> steps;
    bool restart_on_crash;
    std::uint32_t max_restarts;
    Events events;
  };
  // Each case ends without a restart: zero allowed restarts gives GaveUp after the exit,
  // restart_on_crash off reports only the exit, and a death by signal reports no exit code.
  const std::vector<Case> cases = {
      {"NoRestartAllowed", {"exit", "2"}, true, 0, {{Exited{"NoRestartAllowed", 0, 2}}, {GaveUp{"NoRestartAllowed", 0}}}},
      {"RestartOnCrashOff", {"exit", "0"}, false, 5, {{Exited{"RestartOnCrashOff", 0, 0}}}},
      {"KilledBySignalHasNoExitCode", {"signal", "9"}, false, 5, {{Exited{"KilledBySignalHasNoExitCode", 0, std::nullopt}}}},
      {"TerminatedBySignalHasNoExitCode", {"signal", "15"}, true, 0,
       {{Exited{"TerminatedBySignalHasNoExitCode", 0, std::nullopt}}, {GaveUp{"TerminatedBySignalHasNoExitCode", 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessConfig config = extension(std::string(c.name), c.steps);
    config.restart_on_crash = c.restart_on_crash;
    config.max_restarts = c.max_restarts;
    ASSERT_TRUE(wait_for_exit(spawn_ok(std::move(config))));
    EXPECT_EQ(pass(), c.events);
    // Gone from the table: no further report, nothing to stop.
    EXPECT_EQ(pass(), Events{});
    // Stopping a name that is no longer in the table sends nothing and logs no stop.
    run(manager.stop(std::string(c.name)));
    EXPECT_EQ(drain(), Events{});
    EXPECT_FALSE(logged("Stopping extension process extension=" + std::string(c.name), kInfo));
  }
  // A death by signal is logged with exit_code=none.
  EXPECT_TRUE(logged("Extension process exited extension=KilledBySignalHasNoExitCode exit_code=none attempt=0", kWarn));
}

TEST_F(ProcessManagerTest, WithoutJitterTheDelayDoublesUpToTheMaximumUntilTheLimit) {
  // Initial 2 ms, maximum 10 ms: 2, 4, 8, then 16 capped to 10, then 10 again, five restarts in
  // all.
  const std::vector<std::uint64_t> delays = {2, 4, 8, 10, 10};
  std::uint32_t pid = spawn_ok(with_restarts(extension("doubling", {"exit", "1"}), 2, 10, 5));
  for (std::uint32_t attempt = 1; attempt <= delays.size(); ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(wait_for_exit(pid));
    const std::uint64_t delay = delays[attempt - 1];
    // Each exit is reported with the attempt that ended, and the Restarting event carries the next
    // attempt and its delay.
    EXPECT_EQ(pass(), (Events{{Exited{"doubling", attempt - 1, 1}}, {Restarting{"doubling", attempt, delay}}}));
    // One millisecond past the delay, so the restart is due at the next pass.
    wait_ms(delay + 1);
    const Events restarted = pass();
    pid = started_pid(restarted);
    EXPECT_EQ(restarted, (Events{{Exited{"doubling", attempt - 1, 1}}, {Started{"doubling", attempt, pid}}}));
  }
  ASSERT_TRUE(wait_for_exit(pid));
  // After five restarts the limit is reached: the sixth end gives up at attempt 5.
  EXPECT_EQ(pass(), (Events{{Exited{"doubling", 5, 1}}, {GaveUp{"doubling", 5}}}));
}

TEST_F(ProcessManagerTest, FullJitterKeepsEachDelayWithinItsCap) {
  use_manager(5000, RestartBackoffJitter::full);
  // Caps for initial 20 and maximum 30: 20 first, then 40 capped to 30 for every later attempt.
  const std::vector<std::uint64_t> caps = {20, 30, 30, 30};
  std::uint32_t pid = spawn_ok(with_restarts(extension("jittery", {"exit", "1"}), 20, 30, 4));
  for (std::uint32_t attempt = 1; attempt <= caps.size(); ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(wait_for_exit(pid));
    Events sent = pass();
    ASSERT_GE(sent.size(), 2U);
    EXPECT_EQ(sent[0], (ProcessEvent{Exited{"jittery", attempt - 1, 1}}));
    const auto* restarting = std::get_if<Restarting>(&sent[1].value);
    ASSERT_NE(restarting, nullptr);
    EXPECT_EQ(restarting->attempt, attempt);
    EXPECT_LE(restarting->backoff_ms, caps[attempt - 1]);
    // Two events mean a delay above zero. More than two mean a delay of zero, where the restart
    // happened within the same pass and its Started follows.
    if (sent.size() == 2) {
      // A delay above 0: the restart waits for the next pass.
      wait_ms(restarting->backoff_ms + 1);
      sent = pass();
      ASSERT_EQ(sent.size(), 2U);
      EXPECT_EQ(sent[0], (ProcessEvent{Exited{"jittery", attempt - 1, 1}}));
      sent.erase(sent.begin());
    } else {
      // Only a zero delay can restart within the pass that reported the exit.
      EXPECT_EQ(restarting->backoff_ms, 0U);
      sent.erase(sent.begin(), sent.begin() + 2);
    }
    pid = started_pid(sent);
    EXPECT_EQ(sent, (Events{{Started{"jittery", attempt, pid}}}));
  }
}

TEST_F(ProcessManagerTest, APassThatFindsTheChildRunningResetsTheDelay) {
  TempDir dir;
  // Each run appends one byte to this file; with a limit of 2 the first run sees 1 byte and exits
  // with 1, and the second sees 2 and goes on to wait.
  const std::string counter = (dir.path() / "starts").string();
  // The first run exits, the second one stays.
  std::uint32_t pid =
      spawn_ok(with_restarts(extension("steady", {"count", counter, "2", "wait"}), 4, 1000, 5));
  ASSERT_TRUE(wait_for_exit(pid));
  EXPECT_EQ(pass(), (Events{{Exited{"steady", 0, 1}}, {Restarting{"steady", 1, 4}}}));
  wait_ms(5);
  const Events restarted = pass();
  pid = started_pid(restarted);
  EXPECT_EQ(restarted, (Events{{Exited{"steady", 0, 1}}, {Started{"steady", 1, pid}}}));
  // This empty pass finds the child alive, and that is what resets the delay to its initial value.
  EXPECT_EQ(pass(), Events{});
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(wait_for_exit(pid));
  // 4 again, not the doubled 8: the pass that saw the child running reset it.
  EXPECT_EQ(pass(), (Events{{Exited{"steady", 1, std::nullopt}}, {Restarting{"steady", 2, 4}}}));
}

TEST_F(ProcessManagerTest, AFailedRestartIsLoggedAndRetriedAtTheNextPass) {
  TempDir dir;
  const std::filesystem::path program = dir.path() / "extension";
  // Spawning through a symlink lets the program be removed after the first start and put back
  // later.
  std::filesystem::create_symlink(QUELMO_TEST_EXTENSION, program);
  // Zero backoff makes each restart due in the same pass that reports the exit.
  ProcessConfig config = with_restarts(extension("moved", {"exit", "1"}), 0, 0, 5);
  config.command = program.string();
  ASSERT_TRUE(wait_for_exit(spawn_ok(std::move(config))));
  std::filesystem::remove(program);
  // With zero delay the restart is tried at once and fails; the failure is logged as an error and
  // no Started is sent.
  EXPECT_EQ(pass(), (Events{{Exited{"moved", 0, 1}}, {Restarting{"moved", 1, 0}}}));
  EXPECT_TRUE(logged("Failed to restart extension extension=moved error=No such file or directory (os error 2)", kError));
  // This pass reports the end again with attempt 1 and logs attempt 2 as restarting, sending no
  // Restarting event; the start fails again since the program is still gone.
  EXPECT_EQ(pass(), (Events{{Exited{"moved", 1, 1}}}));
  EXPECT_TRUE(logged("Restarting extension process extension=moved attempt=2 max=5", kInfo));
  std::filesystem::create_symlink(QUELMO_TEST_EXTENSION, program);
  const Events restarted = pass();
  // With the program back, the next pass starts attempt 3, so the two failed attempts were still
  // counted.
  EXPECT_EQ(restarted, (Events{{Exited{"moved", 2, 1}}, {Started{"moved", 3, started_pid(restarted)}}}));
}

TEST_F(ProcessManagerTest, StopEndsTheChildWithTermOrKillsItAfterTheGrace) {
  use_manager(300, RestartBackoffJitter::none);
  struct Case {
    std::string_view name;
    std::vector<std::string> steps;
    std::string_view outcome;
    agent_log::Level level;
  };
  // On SIGTERM the three children end by the default action, not at all, or with exit code 3; the
  // last still counts as a graceful exit.
  const std::vector<Case> cases = {
      {"polite", {"out", "ready", "wait"}, "Extension process exited gracefully extension=polite", kInfo},
      {"stubborn", {"ignore-term", "out", "ready", "wait"}, "Force killing extension process extension=stubborn", kWarn},
      {"nonzero", {"exit-on-term", "3", "out", "ready", "wait"}, "Extension process exited gracefully extension=nonzero",
       kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const std::uint32_t pid = spawn_ok(extension(name, c.steps));
    // Once "ready" is out, the child has set up its signals.
    ASSERT_TRUE(run_until([&] { return output_of(name, "stdout") == std::vector<std::string>{"ready"}; }));
    run(manager.stop(name));
    // A stop sends Stopped and no Exited event, whatever the child's exit code.
    EXPECT_EQ(drain(), (Events{{Stopped{name}}}));
    EXPECT_TRUE(logged("Stopping extension process extension=" + name, kInfo));
    EXPECT_TRUE(logged(std::string(c.outcome), c.level));
    // In every case the child is gone once stop returns, so stop waits for its end.
    EXPECT_FALSE(process_exists(pid));
  }
  // The polite child ended on SIGTERM, so no kill was needed.
  EXPECT_FALSE(logged("Force killing extension process extension=polite", kWarn));
}

TEST_F(ProcessManagerTest, AChildThatEndedBeforeTheStopIsStoppedAtOnce) {
  const std::uint32_t pid = spawn_ok(extension("early", {"exit", "4"}));
  ASSERT_TRUE(wait_for_exit(pid));
  // A child that already ended, but that no pass has seen, is still reported as Stopped and logged
  // as a graceful exit.
  run(manager.stop("early"));
  EXPECT_EQ(drain(), (Events{{Stopped{"early"}}}));
  EXPECT_TRUE(logged("Extension process exited gracefully extension=early", kInfo));
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(ProcessManagerTest, StopAllLeavesNoChildBehind) {
  std::vector<std::uint32_t> pids;
  // Three children that only wait, so each one ends only when it is signalled.
  for (const char* name : {"a", "b", "c"}) pids.push_back(spawn_ok(extension(name, {"wait"})));
  for (std::uint32_t pid : pids) EXPECT_TRUE(process_exists(pid));
  run(manager.stop_all());
  EXPECT_EQ(drain(), (Events{{Stopped{"a"}}, {Stopped{"b"}}, {Stopped{"c"}}}));
  for (std::uint32_t pid : pids) {
    // Signal 0 only tests whether the pid exists; ESRCH means the child was also reaped, not left
    // as a zombie.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
  // The table is empty: the names are free again.
  spawn_ok(extension("a", {"wait"}));
}

TEST_F(ProcessManagerTest, ASecondSpawnUnderANameIsRefusedAndTheRunningChildKept) {
  const std::uint32_t pid = spawn_ok(extension("twin", {"wait"}));
  // The second config would exit at once, yet it is refused before any start and the first child
  // is left running.
  auto second = run(manager.spawn(extension("twin", {"exit", "0"})));
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  // A duplicate name is reported as an internal error whose message names the extension.
  EXPECT_EQ(second->error().code, agent_proto::FrameworkErrorCode::InternalError);
  EXPECT_EQ(second->error().message, "Extension process 'twin' is already supervised");
  EXPECT_EQ(drain(), Events{});
  EXPECT_TRUE(process_exists(pid));
  run(manager.stop_all());
  EXPECT_EQ(drain(), (Events{{Stopped{"twin"}}}));
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(ProcessManagerTest, AProgramThatCannotStartIsReportedAndNothingRecorded) {
  struct Case {
    std::string_view name;
    std::string command;
    std::optional<std::string> working_dir;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"MissingProgram", "/nonexistent/extension", std::nullopt, "No such file or directory (os error 2)"},
      {"NotOnThePath", "no-such-extension-anywhere", std::nullopt, "No such file or directory (os error 2)"},
      {"MissingDirectory", QUELMO_TEST_EXTENSION, "/nonexistent/directory", "No such file or directory (os error 2)"},
      {"ADirectory", "/", std::nullopt, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessConfig config = ProcessConfig::create(std::string(c.name), c.command);
    // A working directory that does not exist fails the start with the same error as a missing
    // program.
    config.working_dir = c.working_dir;
    auto spawned = run(manager.spawn(std::move(config)));
    ASSERT_TRUE(spawned.has_value());
    ASSERT_FALSE(spawned->has_value());
    EXPECT_EQ(spawned->error().code, agent_proto::FrameworkErrorCode::InternalError);
    EXPECT_EQ(spawned->error().message, c.message);
    EXPECT_EQ(drain(), Events{});
    // Nothing recorded: the name can be used.
    spawn_ok(extension(std::string(c.name), {"exit", "0"}));
  }
}

// Children start on the manager's blocking pool: while its threads are held, a spawn and a
// restart wait for them without holding up the io_context, which runs everything else it has, and
// no child is started or reported until the pool is free.
TEST_F(ProcessManagerTest, ChildrenStartOnTheBlockingPoolNotOnTheLoop) {
  // The coroutine stores spawn's result here; it stays empty while the pool is held.
  auto spawned = std::make_shared<std::optional<std::expected<void, agent_proto::FrameworkError>>>();
  const ProcessConfig config = with_restarts(extension("late", {"exit", "3"}), 0, 0, 5);
  {
    // HeldPool keeps the blocking pool's threads busy until the closing brace of this block.
    test_support::HeldPool held(*blocking);
    boost::asio::co_spawn(
        io,
        [this, spawned, config]() -> agent_async::Task<void> {
          auto outcome = co_await manager.spawn(config);
          spawned->emplace(std::move(outcome));
        },
        agent_async::LogCompletion{"spawn"});
    // An io_context whose run has returned must be restarted before it runs again; poll then runs
    // only the handlers that are ready now.
    io.restart();
    io.poll();
    // Polling ran the coroutine up to its hand-off to the pool, so spawn has not finished and
    // nothing has been reported.
    EXPECT_FALSE(spawned->has_value());
    EXPECT_EQ(drain(), Events{});
  }
  // Leaving the block freed the pool, so the start can now complete.
  ASSERT_TRUE(run_until([&] { return spawned->has_value(); }));
  ASSERT_TRUE(spawned->value().has_value());
  const Events started = drain();
  EXPECT_EQ(started, (Events{{Started{"late", 0, started_pid(started)}}}));
  ASSERT_TRUE(wait_for_exit(started_pid(started)));

  auto passed = std::make_shared<bool>(false);
  {
    test_support::HeldPool held(*blocking);
    boost::asio::co_spawn(
        io,
        [this, passed]() -> agent_async::Task<void> {
          co_await manager.check_and_restart();
          *passed = true;
        },
        agent_async::LogCompletion{"pass"});
    io.restart();
    io.poll();
    EXPECT_FALSE(*passed);
    // The pass reports the exit and schedules the zero-delay restart on the loop, but the start
    // itself waits for the pool.
    EXPECT_EQ(drain(), (Events{{Exited{"late", 0, 3}}, {Restarting{"late", 1, 0}}}));
  }
  ASSERT_TRUE(run_until([&] { return *passed; }));
  const Events restarted = drain();
  // The Started event for attempt 1 is sent only after the pool has run the start.
  EXPECT_EQ(restarted, (Events{{Started{"late", 1, started_pid(restarted)}}}));
}

TEST_F(ProcessManagerTest, EventsWaitForTheReceiverWhichIsHandedOutOnce) {
  // A separate manager whose receiver has not been taken, so the fixture's draining does not reach
  // its events.
  ProcessManager fresh =
      ProcessManager::new_full("/tmp/other.sock", 5000, RestartBackoffJitter::none, 5000, blocking);
  auto spawned = run(fresh.spawn(extension("early bird", {"wait"})));
  ASSERT_TRUE(spawned.has_value() && spawned->has_value());
  run(fresh.stop_all());
  // Events sent before the receiver was taken are kept for it, here Started and then Stopped.
  auto receiver = run(fresh.take_event_receiver());
  ASSERT_TRUE(receiver.has_value());
  ASSERT_TRUE(receiver->has_value());
  Events sent;
  for (auto event = (*receiver)->try_recv(); event; event = (*receiver)->try_recv()) sent.push_back(*event);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1], (ProcessEvent{Stopped{"early bird"}}));
  EXPECT_TRUE(std::holds_alternative<Started>(sent[0].value));
  // A second take gives an empty result, since the receiver is handed out only once.
  auto again = run(fresh.take_event_receiver());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  // With the receiver gone, events are dropped and nothing else changes.
  receiver->reset();
  // With no receiver the events are dropped, yet spawn and stop still succeed.
  auto late = run(fresh.spawn(extension("late", {"wait"})));
  ASSERT_TRUE(late.has_value() && late->has_value());
  run(fresh.stop_all());
}

}  // namespace
}  // namespace agent_runtime::process
