/*
 * Checks colours_wanted(), which decides from whether a stream is a terminal and from NO_COLOR,
 * CLICOLOR and CLICOLOR_FORCE whether to style output. Each case turns a small variable map into a
 * lookup through test_support::lookup.
 */
#include "agent_cli/output_colours.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse.hpp"

namespace quelmo {
namespace {

TEST(OutputColoursTest, TerminalsGetColoursUnlessTheVariablesSayOtherwise) {
  struct Case {
    std::string name;
    bool terminal;
    test_support::Environment environment;
    bool colours;
  };
  // A non-empty NO_COLOR beats everything. CLICOLOR_FORCE with any value but empty or "0" styles
  // even a pipe and beats CLICOLOR=0. CLICOLOR=0 turns a terminal off, and CLICOLOR=1 does not
  // turn a pipe on.
  const std::vector<Case> cases = {
      {"Terminal", true, {}, true},
      {"Pipe", false, {}, false},
      {"NoColorOnATerminal", true, {{"NO_COLOR", "1"}}, false},
      {"EmptyNoColorIsUnset", true, {{"NO_COLOR", ""}}, true},
      {"NoColorWinsOverForce", true, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false},
      {"ForceOnAPipe", false, {{"CLICOLOR_FORCE", "1"}}, true},
      {"ForceZeroIsNoForce", false, {{"CLICOLOR_FORCE", "0"}}, false},
      {"EmptyForceIsNoForce", false, {{"CLICOLOR_FORCE", ""}}, false},
      {"ClicolorZeroOnATerminal", true, {{"CLICOLOR", "0"}}, false},
      {"ForceWinsOverClicolorZero", false, {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "yes"}}, true},
      {"ClicolorOneOnAPipe", false, {{"CLICOLOR", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colours_wanted(c.terminal, test_support::lookup(c.environment)), c.colours);
  }
}

}  // namespace
}  // namespace quelmo
