// The extensions that start-up launches: the launch record each `[[extensions]]` entry becomes
// (program and arguments by command and language, the name's check, the settings copied), and
// the launch loop over real children (the runtime's stand-in extension program and a python
// script) through a real process manager: every good entry launched and each bad one skipped, the
// children's environment and output; then the same through the built program, with the lines it
// logs for each entry, the children's output in its log, and the stop of every child before the
// observability listener closes; and the auto-resume sweep, which starts after the launch and
// resumes a stored run with the worker of a launched extension.

#include "start/extension_launch.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_storage/open.hpp"
#include "agent_storage/storage.hpp"
#include "start/start_support.hpp"
#include "support/lines.hpp"
#include "support/process_testing.hpp"
#include "support/run_task.hpp"
#include "support/workflow_fixture.hpp"

namespace quelmo::start {
namespace {

using agent_runtime::config::ExtensionEntry;
using agent_runtime::process::ProcessConfig;
using agent_runtime::process::ProcessEvent;

ExtensionEntry entry(std::string name, std::string language, std::string program, std::vector<std::string> args = {},
                     std::optional<std::string> command = std::nullopt) {
  ExtensionEntry out;
  out.name = std::move(name);
  out.language = std::move(language);
  out.entry = std::move(program);
  out.args = std::move(args);
  out.command = std::move(command);
  return out;
}

TEST(BuildProcessConfigTest, ChoosesTheProgramAndArgumentsByCommandAndLanguage) {
  struct Case {
    std::string name;
    ExtensionEntry entry;
    std::string command;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"PythonRunsTheScriptWithPython3", entry("py", "python", "/srv/ext.py", {"one", "two"}), "python3",
       {"/srv/ext.py", "one", "two"}},
      {"PythonWithoutArguments", entry("py", "python", "ext.py"), "python3", {"ext.py"}},
      {"RustRunsTheEntry", entry("rs", "rust", "/srv/ext", {"--port", "0"}), "/srv/ext", {"--port", "0"}},
      {"NoLanguageRunsTheEntry", entry("bin", "", "./ext", {"a"}), "./ext", {"a"}},
      {"CommandWinsOverACapitalisedLanguage", entry("cmd", "Python", "ignored.py", {"x"}, "/usr/bin/node"),
       "/usr/bin/node", {"x"}},
      {"CommandWinsOverPython", entry("cmd", "python", "ignored.py", {}, "node"), "node", {}},
      {"ACommandWithBlanksStaysOneProgram", entry("cmd", "", "", {}, "my ext"), "my ext", {}},
      {"TheNameIsKeptAsWritten", entry(" padded ", "", "ext"), "ext", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_process_config(c.entry);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(built->name, c.entry.name);
    EXPECT_EQ(built->command, c.command);
    EXPECT_EQ(built->args, c.args);
    EXPECT_TRUE(built->env.empty());
  }
}

TEST(BuildProcessConfigTest, CopiesTheDirectoryAndRestartSettings) {
  ExtensionEntry with = entry("ext", "rust", "/srv/ext");
  with.working_dir = "/srv";
  with.restart_on_crash = false;
  with.max_restarts = 0;
  with.initial_backoff_ms = 7;
  with.max_backoff_ms = 70;
  with.runtime = "ignored";
  with.dependencies = {"ignored"};
  ProcessConfig expected = ProcessConfig::create("ext", "/srv/ext");
  expected.working_dir = "/srv";
  expected.restart_on_crash = false;
  expected.max_restarts = 0;
  expected.initial_backoff_ms = 7;
  expected.max_backoff_ms = 70;
  EXPECT_EQ(build_process_config(with), expected);

  // Without them, the record's defaults are the entry's.
  EXPECT_EQ(build_process_config(entry("ext", "", "/srv/ext")), ProcessConfig::create("ext", "/srv/ext"));
}

TEST(BuildProcessConfigTest, RefusesABlankNameAndAnUnknownLanguage) {
  struct Case {
    std::string name;
    ExtensionEntry entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"EmptyName", entry("", "rust", "ext"), "[[extensions]].name must not be empty"},
      {"BlankName", entry(" \t\n", "rust", "ext", {}, "ext"), "[[extensions]].name must not be empty"},
      {"UnicodeBlankName", entry("\u3000\u00a0", "", "ext"), "[[extensions]].name must not be empty"},
      {"CapitalisedPython", entry("ext", "Python", "ext.py"), "Unsupported extension language 'Python'"},
      {"UnknownLanguage", entry("ext", "node", "ext.js"), "Unsupported extension language 'node'"},
      {"LanguageWithBlanks", entry("ext", " rust", "ext"), "Unsupported extension language ' rust'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_process_config(c.entry);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.error);
    EXPECT_TRUE(built.error().causes().empty());
  }
}

class LaunchExtensionsTest : public agent_runtime::test_support::ProcessFixture {
 protected:
  // The extensions whose `Started` event has arrived, in order.
  std::vector<std::string> started() {
    std::vector<std::string> names;
    for (const auto& event : drain()) {
      if (std::holds_alternative<ProcessEvent::Started>(event.value)) names.push_back(event.name());
    }
    return names;
  }

  // Runs the io_context until `name` has written `count` lines on `stream`.
  std::vector<std::string> wait_for_output(std::string_view name, std::string_view stream, std::size_t count) {
    run_until([&] { return output_of(name, stream).size() >= count; });
    return output_of(name, stream);
  }
};

TEST_F(LaunchExtensionsTest, LaunchesEveryGoodEntryAndSkipsEachBadOne) {
  const std::string script = QUELMO_PYTHON_EXTENSION;
  const std::string program = QUELMO_TEST_EXTENSION;
  std::vector<ExtensionEntry> entries = {
      entry("py", "python", script, {"one", "two"}),
      entry("   ", "", program, {"wait"}),
      entry("missing", "", "/nonexistent/quelmo-extension"),
      entry("Caps", "Python", script, {"out", "capital", "wait"}, program),
      entry("Refused", "Python", script),
      entry("plain", "", program, {"out", "first", "err", "first on stderr", "wait"}),
      entry("plain", "", program, {"out", "second", "wait"}),
      entry("rusty", "rust", program, {"out", "rust", "wait"}),
  };
  ASSERT_TRUE(run(launch_extensions(manager, std::move(entries))));

  EXPECT_EQ(started(), (std::vector<std::string>{"py", "Caps", "plain", "rusty"}));

  EXPECT_EQ(wait_for_output("py", "stdout", 3),
            (std::vector<std::string>{"[\"" + script + "\", \"one\", \"two\"]",
                                      "AGENT_FRAMEWORK_SOCKET=" + std::string(agent_runtime::test_support::kTestSocketPath),
                                      "QUELMO_SDK_HEARTBEAT_CHECK_MS=4321"}));
  EXPECT_EQ(wait_for_output("py", "stderr", 1), std::vector<std::string>{"python extension waiting"});
  EXPECT_EQ(wait_for_output("Caps", "stdout", 1), std::vector<std::string>{"capital"});
  EXPECT_EQ(wait_for_output("plain", "stdout", 1), std::vector<std::string>{"first"});
  EXPECT_EQ(wait_for_output("plain", "stderr", 1), std::vector<std::string>{"first on stderr"});
  EXPECT_EQ(wait_for_output("rusty", "stdout", 1), std::vector<std::string>{"rust"});
  EXPECT_TRUE(logged("python extension waiting extension=py stream=stderr", agent_log::Level::warn));
  EXPECT_TRUE(logged("first extension=plain stream=stdout", agent_log::Level::info));

  // The first child under the duplicated name is the one supervised, and stopped.
  ASSERT_TRUE(run(manager.stop_all()));
  EXPECT_TRUE(logged("Extension process exited gracefully extension=plain", agent_log::Level::info));
  EXPECT_EQ(output_of("plain", "stdout"), std::vector<std::string>{"first"});
}

TEST_F(LaunchExtensionsTest, NoEntriesLaunchNothing) {
  ASSERT_TRUE(run(launch_extensions(manager, {})));
  EXPECT_TRUE(started().empty());
}

// The processes whose parent is `pid`, found in /proc.
std::vector<int> children_of(int pid) {
  std::vector<int> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after the
    // last ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid) children.push_back(std::stoi(entry.path().filename().string()));
  }
  return children;
}

// A TOML basic string holding `text`.
std::string toml_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The texts of the records of `records` logged at `level` about the extension `name`: the
// process manager's lines carry the field extension={name}.
std::vector<std::string> messages_about(const std::vector<agent_proto::Json>& records, std::string_view level,
                                        std::string_view name) {
  const std::string field = " extension=" + std::string(name);
  std::vector<std::string> messages;
  for (const auto& record : records) {
    const std::string message = record.value(std::string(test_support::kTextKey), std::string());
    const auto at = message.find(field);
    const bool about = at != std::string::npos &&
                       (at + field.size() == message.size() || message[at + field.size()] == ' ');
    if (record.value("level", std::string()) == level && about) messages.push_back(message);
  }
  return messages;
}

TEST(StartExtensionsTest, LaunchesTheConfiguredExtensionsAndStopsThemBeforeObservability) {
  test_support::TempDir dir;
  const std::string script = QUELMO_PYTHON_EXTENSION;
  const std::string program = QUELMO_TEST_EXTENSION;
  const auto socket = dir.path() / "option.sock";
  {
    std::ofstream config(dir.path() / "framework.toml");
    config << "[timeouts]\nchild_process_shutdown_ms = 3000\n\n[sdk]\nheartbeat_check_ms = 777\n\n"
           << "[[extensions]]\nname = \"py\"\nlanguage = \"python\"\nentry = " << toml_text(script)
           << "\nargs = [\"one\", \"two\"]\n\n"
           << "[[extensions]]\nname = \"   \"\nentry = " << toml_text(program) << "\n\n"
           << "[[extensions]]\nname = \"missing\"\nentry = \"/nonexistent/quelmo-extension\"\n\n"
           << "[[extensions]]\nname = \"Caps\"\nlanguage = \"Python\"\ncommand = " << toml_text(program)
           << "\nargs = [\"out\", \"capital\", \"wait\"]\n\n"
           << "[[extensions]]\nname = \"Refused\"\nlanguage = \"Python\"\nentry = " << toml_text(script) << "\n\n"
           << "[[extensions]]\nname = \"plain\"\nentry = " << toml_text(program)
           << "\nargs = [\"exit-on-term\", \"3\", \"out\", \"first\", \"err\", \"first on stderr\", \"wait\"]\n\n"
           << "[[extensions]]\nname = \"plain\"\nentry = " << toml_text(program)
           << "\nargs = [\"out\", \"second\", \"wait\"]\n\n"
           << "[[extensions]]\nname = \"stubborn\"\nlanguage = \"rust\"\nentry = " << toml_text(program)
           << "\nargs = [\"ignore-term\", \"out\", \"ignoring\", \"wait\"]\n";
  }
  test_support::RunningProgram runtime(test_support::runtime_run(
      dir.path(), test_support::runtime_environment(dir.path()), {"start", "--socket", socket.string()}));
  bool ready = false;
  auto records = test_support::read_until(runtime, "Runtime ready", ready);
  ASSERT_TRUE(ready) << runtime.stop().standard_error;
  const std::string observability_line = "Observability listening on /health /readyz /metrics";
  const std::uint16_t port =
      test_support::port_of(test_support::record_of(records, observability_line).value("addr", ""));
  ASSERT_NE(port, 0);

  // Every entry is tried in order after the observability listener opened and before readiness.
  EXPECT_TRUE(test_support::in_order(
      records,
      {observability_line, "Spawning extension process extension=py command=python3", "Invalid extension entry, skipped",
       "Spawning extension process extension=missing command=/nonexistent/quelmo-extension",
       "Failed to spawn extension", "Spawning extension process extension=Caps command=" + program,
       "Invalid extension entry, skipped", "Spawning extension process extension=plain command=" + program,
       "Spawning extension process extension=plain command=" + program, "Failed to spawn extension",
       "Spawning extension process extension=stubborn command=" + program, "Runtime ready"}))
      << testing::PrintToString(test_support::messages_of(records));
  struct Refusal {
    std::string extension;
    std::string message;
    std::string error;
  };
  std::vector<Refusal> refusals;
  for (const auto& record : records) {
    if (record.value("level", std::string()) != "ERROR") continue;
    refusals.push_back({record.value("extension", std::string()), record.value("message", std::string()),
                        record.value("error", std::string())});
    EXPECT_EQ(record.value("target", std::string()), "quelmo");
  }
  const std::vector<Refusal> expected = {
      {"   ", "Invalid extension entry, skipped", "[[extensions]].name must not be empty"},
      {"missing", "Failed to spawn extension", "No such file or directory (os error 2)"},
      {"Refused", "Invalid extension entry, skipped", "Unsupported extension language 'Python'"},
      {"plain", "Failed to spawn extension", "Extension process 'plain' is already supervised"},
  };
  ASSERT_EQ(refusals.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].extension);
    EXPECT_EQ(refusals[i].extension, expected[i].extension);
    EXPECT_EQ(refusals[i].message, expected[i].message);
    EXPECT_EQ(refusals[i].error, expected[i].error);
  }

  // The children's output reaches the log: standard output at INFO, standard error at WARN.
  const std::vector<std::string> awaited = {
      "python extension waiting extension=py stream=stderr", "QUELMO_SDK_HEARTBEAT_CHECK_MS=777 extension=py stream=stdout",
      "capital extension=Caps stream=stdout", "first on stderr extension=plain stream=stderr",
      "ignoring extension=stubborn stream=stdout"};
  auto seen = [&](const std::string& message) {
    return !test_support::record_of(records, message).is_null();
  };
  for (const auto& message : awaited) {
    bool found = seen(message);
    if (!found) {
      auto more = test_support::read_until(runtime, message, found);
      records.insert(records.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(found) << message;
  }
  EXPECT_EQ(messages_about(records, "INFO", "py"),
            (std::vector<std::string>{"Spawning extension process extension=py command=python3",
                                      "[\"" + script + "\", \"one\", \"two\"] extension=py stream=stdout",
                                      "AGENT_FRAMEWORK_SOCKET=" + socket.string() + " extension=py stream=stdout",
                                      "QUELMO_SDK_HEARTBEAT_CHECK_MS=777 extension=py stream=stdout"}));
  EXPECT_EQ(messages_about(records, "WARN", "py"),
            std::vector<std::string>{"python extension waiting extension=py stream=stderr"});
  const std::vector<int> children = children_of(runtime.pid());
  EXPECT_EQ(children.size(), 4u);

  // The stubborn child holds the stop for its whole grace: the observability listener still
  // answers then.
  ::kill(runtime.pid(), SIGTERM);
  bool stopping = false;
  auto stopped = test_support::read_until(runtime, "Stopping extension process extension=stubborn", stopping);
  ASSERT_TRUE(stopping) << runtime.wait().standard_error;
  EXPECT_TRUE(test_support::port_open(port));
  const auto ended = runtime.wait();
  EXPECT_EQ(ended.status, 0) << ended.standard_error;
  EXPECT_FALSE(test_support::port_open(port));
  const auto after = test_support::records_of(test_support::lines_of(ended.standard_error));
  std::vector<std::string> texts;
  for (const auto& record : after) texts.push_back(record.value(std::string(test_support::kTextKey), std::string()));
  for (const std::string name : {"py", "Caps", "plain", "stubborn"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test_support::in_order(after, {"Shutting down...", "Stopping extension process extension=" + name}));
  }
  EXPECT_EQ(messages_about(after, "WARN", "stubborn"),
            std::vector<std::string>{"Force killing extension process extension=stubborn"});
  for (const std::string name : {"py", "Caps", "plain"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test_support::in_order(after, {"Stopping extension process extension=" + name,
                                                  "Extension process exited gracefully extension=" + name}));
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Extension process exited gracefully extension=stubborn"), 0);
  for (const int child : children) {
    errno = 0;
    EXPECT_EQ(::kill(child, 0), -1) << "process " << child << " outlived the runtime";
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(StartExtensionsTest, WithoutEntriesReadinessFollowsObservability) {
  test_support::TempDir dir;
  test_support::RunningProgram runtime(
      test_support::runtime_run(dir.path(), test_support::runtime_environment(dir.path())));
  bool ready = false;
  const auto records = test_support::read_until(runtime, "Runtime ready", ready);
  ASSERT_TRUE(ready) << runtime.stop().standard_error;
  const auto messages = test_support::messages_of(records);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Observability listening on /health /readyz /metrics");
  EXPECT_TRUE(children_of(runtime.pid()).empty());
  EXPECT_EQ(runtime.stop().status, 0);
}

TEST(StartExtensionsTest, TheAutoResumeSweepFollowsTheLaunchAndResumesWithTheExtensionsWorkers) {
  test_support::TempDir dir;
  // A run of the worker w left unfinished by an earlier process.
  const std::string url = "sqlite:" + (dir.path() / "runs.db").string();
  const auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  auto opened = agent_runtime::test_support::run_task(agent_storage::open(url, blocking));
  ASSERT_TRUE(opened && opened->has_value());
  const std::shared_ptr<agent_storage::Storage> storage = std::move(**opened);
  auto migrated = agent_runtime::test_support::run_task(storage->migrate());
  ASSERT_TRUE(migrated && migrated->has_value());
  auto created = agent_runtime::test_support::run_task(storage->create_dag_run(
      {"left-over", "default", R"({"method":"workflow.run","params":{"workers":["w"],"input":{"n":1}}})",
       std::nullopt}));
  ASSERT_TRUE(created && created->has_value());
  // The configured extension serves w: it registers, answers one dispatch and ends.
  const auto fixture = dir.path() / "fixture.json";
  const auto record = dir.path() / "record.jsonl";
  {
    std::ofstream out(fixture);
    out << R"({"socket":")" << (dir.path() / "quelmo.sock").string() << R"(","steps":[)"
        << R"({"send":{"type":"register","payload":{"id":"workers","version":"1.0","capabilities":{"workers":[)"
        << R"({"name":"w","description":"test worker","input_schema":{},"output_schema":{}}]}}}},)"
        << R"({"receive":1},)"
        << R"({"answer":{"method":"worker.dispatch","result":{"done":true}}}]})";
  }
  // Other extensions are launched first, so that the sweep, were it started before the launch,
  // would have listed the run before the last of them is spawned.
  const std::string program = QUELMO_STAND_IN_EXTENSION;
  const std::string waiting = QUELMO_TEST_EXTENSION;
  {
    std::ofstream config(dir.path() / "framework.toml");
    config << "[durability]\nenabled = true\nauto_resume_on_start = \"true\"\n\n";
    for (const std::string name : {"idle-1", "idle-2", "idle-3", "idle-4"}) {
      config << "[[extensions]]\nname = \"" << name << "\"\nentry = " << toml_text(waiting)
             << "\nargs = [\"wait\"]\n\n";
    }
    config << "[[extensions]]\nname = \"workers\"\nentry = " << toml_text(program) << "\nargs = ["
           << toml_text(fixture.string()) << ", " << toml_text(record.string()) << "]\nrestart_on_crash = false\n";
  }
  test_support::RunningProgram runtime(test_support::runtime_run(
      dir.path(), test_support::runtime_environment(dir.path(), {{"QUELMO_DATABASE_URL", url}})));
  const std::string swept = "auto-resume sweep dispatching durable runs from journal";
  bool found = false;
  auto records = test_support::read_until(runtime, swept, found);
  ASSERT_TRUE(found) << runtime.stop().standard_error;
  EXPECT_EQ(test_support::record_of(records, swept).value("count", -1), 1);
  // The sweep starts once every extension is launched, whether or not one has registered yet.
  EXPECT_TRUE(test_support::in_order(records,
                                     {"Spawning extension process extension=workers command=" + program, swept}))
      << testing::PrintToString(test_support::messages_of(records));

  EXPECT_TRUE(agent_runtime::test_support::eventually([&] {
    auto row = agent_runtime::test_support::run_task(storage->get_dag_run("left-over"));
    return row && row->has_value() && row->value() &&
           row->value()->status == agent_storage::dag_runs::DagRunStatus::Completed && row->value()->was_resumed;
  }));
  const auto ended = runtime.stop();
  EXPECT_EQ(ended.status, 0) << ended.standard_error;
  // One sweep only: server start starts none of its own.
  const auto messages =
      test_support::messages_of(test_support::records_of(test_support::lines_of(ended.standard_error)));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), swept), 1);

  // The extension was asked for w in the resumed run, with the stored input.
  std::ifstream lines(record);
  std::vector<agent_proto::Json> dispatched;
  for (std::string line; std::getline(lines, line);) {
    auto envelope = agent_proto::json::parse(line);
    ASSERT_TRUE(envelope.has_value()) << line;
    if (envelope->value("type", std::string()) == "request") dispatched.push_back(envelope->at("payload"));
  }
  ASSERT_EQ(dispatched.size(), 1U);
  EXPECT_EQ(dispatched[0].value("method", std::string()), "worker.dispatch");
  EXPECT_EQ(agent_proto::json::dump(dispatched[0].at("params")),
            R"({"dag_id":"left-over","input":{"n":1},"worker_name":"w"})");
}

}  // namespace
}  // namespace quelmo::start
