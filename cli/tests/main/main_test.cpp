// The built `quelmo` program, started as a child process.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"

namespace quelmo {
namespace {

using test_support::first_line;
using test_support::minimal_environment;
using test_support::ProgramResult;
using test_support::ProgramRun;
using test_support::run_program;

// Each run gets the minimal environment and no working directory. Callers set `working_directory`
// where the run reads or writes files.
ProgramRun program(std::vector<std::string> args) {
  ProgramRun run;
  run.program = QUELMO_PROGRAM;
  run.args = std::move(args);
  run.environment = minimal_environment();
  return run;
}

// Any output containing this escape prefix counts as styled in the colour test.
constexpr std::string_view kEscape = "\x1b[";

TEST(QuelmoProgramTest, EndsWithTheStatusAndStreamOfEachOutcome) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out_first_line;
    std::string err_first_line;
  };
  // Usage problems (no arguments, a bare command group, an unknown flag, non-UTF-8 arguments) end
  // with 2 on standard error. A command refusing its own input ends with 1 and an "Error:" line.
  // Version and help go to standard output with 0.
  const std::vector<Case> cases = {
      {"Nothing", {}, 2, "", "Quelmo: runtime for multi-agent systems"},
      {"Version", {"--version"}, 0, "quelmo 0.1.6", ""},
      {"Help", {"help", "schedules"}, 0, "Cron-trigger visibility + admin (P50 / ADR-059)", ""},
      {"BareGroup",
       {"conversations"},
       2,
       "",
       "Multi-agent conversation visibility + admin (P52 / ADR-061). `list` enumerates active rooms; `describe <name>` "
       "prints one room's resolved config + counters; `terminate <name>` force- closes a room with reason `manual`"},
      {"UsageError", {"status", "--log-level", "debug"}, 2, "", "error: unexpected argument '--log-level' found"},
      {"NotUtf8", {"dag-viz", "t\xff"}, 2, "", "error: invalid UTF-8 was detected in one or more arguments"},
      {"CommandRefusingItsInput",
       {"--config", "q.toml", "conversations", "list", "--format", "yaml"},
       1,
       "",
       "Error: unknown --format 'yaml' (expected 'text' or 'json')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = run_program(program(c.args));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(first_line(result.standard_output), c.out_first_line);
    EXPECT_EQ(first_line(result.standard_error), c.err_first_line);
  }
}

TEST(QuelmoProgramTest, UsageLinesShowTheNameOfALinkToTheProgram) {
  test_support::TempDir dir;
  const auto link = dir.path() / "ql";
  // The usage line takes its name from the link ("ql"), while --version below still prints
  // "quelmo".
  std::filesystem::create_symlink(QUELMO_PROGRAM, link);
  auto run = program({"admin", "keys", "revoke", "--database-url", "u"});
  run.program = link;
  run.working_directory = dir.path();
  const auto refused = run_program(run);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.standard_error,
            "error: the following required arguments were not provided:\n"
            "  <ID>\n"
            "\n"
            "Usage: ql admin keys revoke --database-url <DATABASE_URL> <ID>\n"
            "\n"
            "For more information, try '--help'.\n");

  run.args = {"--version"};
  const auto version = run_program(run);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.standard_output, "quelmo 0.1.6\n");
}

// The report of a result that standard output did not take.
const std::string kDiskFull = "Error: Failed to write output: No space left on device (os error 28)\n";
const std::string kBrokenPipe = "Error: Failed to write output: Broken pipe (os error 32)\n";

// Even version, help and config output report a failed write with status 1 and the write error's
// text.
TEST(QuelmoProgramTest, OutputThatCannotBeWrittenEndsWithStatusOneAndTheReason) {
  test_support::TempDir directory;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    test_support::OutputTarget output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"VersionOnAFullDisk", {"--version"}, test_support::OutputTarget::full_device, kDiskFull},
      {"VersionIntoAClosedPipe", {"--version"}, test_support::OutputTarget::closed_pipe, kBrokenPipe},
      {"HelpOnAFullDisk", {"--help"}, test_support::OutputTarget::full_device, kDiskFull},
      {"HelpIntoAClosedPipe", {"help", "config"}, test_support::OutputTarget::closed_pipe, kBrokenPipe},
      {"ConfigShowOnAFullDisk", {"config", "show"}, test_support::OutputTarget::full_device, kDiskFull},
      {"ConfigShowIntoAClosedPipe", {"config", "show", "--explain"}, test_support::OutputTarget::closed_pipe,
       kBrokenPipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = program(c.args);
    run.working_directory = directory.path();
    run.output = c.output;
    const ProgramResult result = run_program(run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_error, c.error);
  }
}

TEST(QuelmoProgramTest, AUsageErrorOnAClosedStandardErrorStillEndsWithTwo) {
  auto run = program({"bogus"});
  run.error_output = test_support::OutputTarget::closed_pipe;
  // A usage error still ends with 2 when its message cannot be written.
  const ProgramResult result = run_program(run);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.standard_output, "");
}

TEST(QuelmoProgramTest, ColoursOnlyOnATerminalAndNotWithNoColor) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    test_support::Terminals terminals;
    std::map<std::string, std::string> extra_environment;
    bool out_styled;
    bool err_styled;
  };
  // Terminals are given as {standard output, standard error}, and each stream is judged on its
  // own. Help styles standard output only when it is a terminal, usage errors style standard error
  // only when it is a terminal, and NO_COLOR or CLICOLOR=0 turns styling off.
  const std::vector<Case> cases = {
      {"HelpOnATerminal", {"--help"}, {true, false}, {}, true, false},
      {"HelpOnATerminalWithNoColor", {"--help"}, {true, false}, {{"NO_COLOR", "1"}}, false, false},
      {"HelpOnAPipe", {"--help"}, {false, true}, {}, false, false},
      {"ErrorOnATerminal", {"bogus"}, {true, true}, {}, false, true},
      {"ErrorOnATerminalWithClicolorZero", {"bogus"}, {false, true}, {{"CLICOLOR", "0"}}, false, false},
      {"ErrorOnAPipe", {"bogus"}, {true, false}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = program(c.args);
    run.terminals = c.terminals;
    // std::map::insert keeps keys already present, so these variables apply only where
    // minimal_environment() has no entry for them.
    run.environment.insert(c.extra_environment.begin(), c.extra_environment.end());
    const auto result = run_program(run);
    EXPECT_EQ(result.standard_output.find(kEscape) != std::string::npos, c.out_styled) << result.standard_output;
    EXPECT_EQ(result.standard_error.find(kEscape) != std::string::npos, c.err_styled) << result.standard_error;
  }
  auto styled = program({"bogus"});
  styled.terminals = {false, true};
  // Pins the exact escape sequences around the "error:" label and the reset after it.
  EXPECT_EQ(first_line(run_program(styled).standard_error),
            "\x1b[1m\x1b[31merror:\x1b[0m unrecognized subcommand 'bogus'");
}

}  // namespace
}  // namespace quelmo
