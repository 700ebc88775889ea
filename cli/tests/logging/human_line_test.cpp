/*
 * Checks the single human-readable line written for a log event, with and without colour.
 * append_human_line appends to the string it is given. The line holds the timestamp, the level
 * right-aligned in five columns, the enclosing spans, the target, the message and then each field
 * as key=value. Escaping keeps each event on one line and keeps terminal controls and invalid
 * UTF-8 out of the output.
 */
#include "agent_cli/logging/human_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/line_fixture.hpp"

namespace agent_cli::logging {
namespace {

using agent_log::Field;
using agent_log::Level;
using test_support::event;

struct Case {
  std::string_view name;
  agent_log::Event event;
  bool colours;
  std::string_view line;
};

TEST(HumanLineTest, WritesTheGoldenLines) {
  const auto node = test_support::node_in_run();
  const std::vector<Field> process_fields = test_support::process_fields();
  const std::vector<Field> none;
  const std::vector<Field> escaped = {{"path", "C:\\dir \"x\"\n"}};
  const std::vector<Field> not_utf8 = {{"value", "ok\xc3("}};
  const std::vector<Field> skill_warning = {{"skill", "pdf"}, {"warning", "SKILL.md body is empty"}};
  // With colours, the timestamp, level, span names, target and field keys each get their own
  // opening sequence and the same closing sequence. The level's padding spaces, the values and the
  // punctuation stay outside the styling.
  const std::vector<Case> cases = {
      {"FieldsAsPairsAfterTheMessage",
       event(Level::warn, "agent_runtime::process", "Extension process exited", process_fields), false,
       "2024-05-01T12:00:00.250Z  WARN agent_runtime::process: Extension process exited extension=\"ext\" "
       "exit_code=-1 attempt=2 backoff_secs=0.5 restarting=true\n"},
      {"EnclosingSpansOutermostFirst", event(Level::info, "quelmo", "step done", none, node.get()), false,
       "2024-05-01T12:00:00.250Z  INFO run{dag_id=\"d1\"}:node{node=\"a\" attempt=2}: quelmo: step done\n"},
      {"ControlCharactersKeepTheEventOnOneLine", event(Level::error, "quelmo", "say \"hi\"\n\tnext\x01", escaped),
       false, "2024-05-01T12:00:00.250Z ERROR quelmo: say \"hi\"\\n\\tnext\\u0001 path=\"C:\\\\dir \\\"x\\\"\\n\"\n"},
      {"TerminalControlsInTheMessageDoNotReachTheTerminal",
       event(Level::info, "quelmo", "a\x1b[31mb\xc2\x9b" "c\x7f\r", none), false,
       "2024-05-01T12:00:00.250Z  INFO quelmo: a\\u001b[31mb\\u009bc\\u007f\\r\n"},
      {"BytesThatAreNotUtf8BecomeReplacementCharacters", event(Level::debug, "quelmo", "bad \xff", not_utf8), false,
       "2024-05-01T12:00:00.250Z DEBUG quelmo: bad \xEF\xBF\xBD value=\"ok\xEF\xBF\xBD(\"\n"},
      {"AnEventWithoutMessageShowsItsFieldsAlone",
       event(Level::warn, "agent_skills::registry", "", skill_warning), false,
       "2024-05-01T12:00:00.250Z  WARN agent_skills::registry: skill=\"pdf\" warning=\"SKILL.md body is empty\"\n"},
      {"AnEventWithoutMessageOrFieldsEndsAtItsTarget", event(Level::info, "quelmo", "", none), false,
       "2024-05-01T12:00:00.250Z  INFO quelmo:\n"},
      {"ColoursStyleEachPart", event(Level::warn, "quelmo", "m", process_fields, node.get()), true,
       "\x1b[2m2024-05-01T12:00:00.250Z\x1b[0m  \x1b[33mWARN\x1b[0m "
       "\x1b[1mrun\x1b[0m{\x1b[3mdag_id\x1b[0m=\"d1\"}:\x1b[1mnode\x1b[0m{\x1b[3mnode\x1b[0m=\"a\" "
       "\x1b[3mattempt\x1b[0m=2}: \x1b[2mquelmo:\x1b[0m m \x1b[3mextension\x1b[0m=\"ext\" \x1b[3mexit_code\x1b[0m=-1 "
       "\x1b[3mattempt\x1b[0m=2 \x1b[3mbackoff_secs\x1b[0m=0.5 \x1b[3mrestarting\x1b[0m=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    append_human_line(line, c.event, c.colours);
    EXPECT_EQ(line, c.line);
  }
}

// Only the sequence right before each level name is checked, not the rest of the line; each of the
// five levels has a different sequence.
TEST(HumanLineTest, EachLevelHasItsOwnColour) {
  const std::vector<Field> none;
  const std::vector<std::pair<Level, std::string_view>> colours = {{Level::error, "\x1b[31mERROR"},
                                                                   {Level::warn, "\x1b[33mWARN"},
                                                                   {Level::info, "\x1b[32mINFO"},
                                                                   {Level::debug, "\x1b[34mDEBUG"},
                                                                   {Level::trace, "\x1b[35mTRACE"}};
  for (const auto& [level, styled] : colours) {
    // Every opening sequence here is five bytes long, so substr(5) leaves the bare level name as
    // the trace label.
    SCOPED_TRACE(styled.substr(5));
    std::string line;
    append_human_line(line, event(level, "quelmo", "m", none), true);
    EXPECT_NE(line.find(styled), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace agent_cli::logging
