// The extensions that start-up launches: the launch record each `[[extensions]]` entry becomes
// (program and arguments by command and language, the name's check, the settings copied), and
// the launch loop over real children (the runtime's stand-in extension program and a python
// script) through a real process manager: every good entry launched and each bad one skipped, the
// children's environment and output. The lines logged for the bad entries are checked where the
// program launches them (cmd_start_test.cpp).

#include "start/extension_launch.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_testing.hpp"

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
  EXPECT_TRUE(logged("python extension waiting extension=py stream=stderr", spdlog::level::warn));
  EXPECT_TRUE(logged("first extension=plain stream=stdout", spdlog::level::info));

  // The first child under the duplicated name is the one supervised, and stopped.
  ASSERT_TRUE(run(manager.stop_all()));
  EXPECT_TRUE(logged("Extension process exited gracefully extension=plain", spdlog::level::info));
  EXPECT_EQ(output_of("plain", "stdout"), std::vector<std::string>{"first"});
}

TEST_F(LaunchExtensionsTest, NoEntriesLaunchNothing) {
  ASSERT_TRUE(run(launch_extensions(manager, {})));
  EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace quelmo::start
