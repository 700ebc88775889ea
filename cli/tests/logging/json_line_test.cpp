#include "agent_cli/logging/json_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/line_fixture.hpp"

namespace agent_cli::logging {
namespace {

using agent_log::Field;
using agent_log::Level;
using test_support::event;

struct JsonLineCase {
  std::string_view name;
  agent_log::Event event;
  std::string_view line;
};

TEST(JsonLineTest, WritesTheGoldenLines) {
  const auto node = test_support::node_in_run();
  const std::vector<Field> process_fields = test_support::process_fields();
  const std::vector<Field> none;
  const std::vector<Field> escaped = {{"path", "C:\\dir \"x\""}};
  const std::vector<Field> not_utf8 = {{"na\xffme", "ok\xc3("}};
  const std::vector<Field> skill_warning = {{"skill", "pdf"}, {"warning", "SKILL.md body is empty"}};
  const std::vector<JsonLineCase> cases = {
      {"FieldsFlattenedInOrderBetweenMessageAndTarget",
       event(Level::warn, "agent_runtime::process", "Extension process exited", process_fields),
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"WARN","message":"Extension process exited",)"
       R"("extension":"ext","exit_code":-1,"attempt":2,"backoff_secs":0.5,"restarting":true,)"
       R"("target":"agent_runtime::process"})"
       "\n"},
      {"InnermostSpanAndEveryEnclosingSpanOutermostFirst", event(Level::info, "quelmo", "step done", none, node.get()),
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"INFO","message":"step done","target":"quelmo",)"
       R"("span":{"name":"node","node":"a","attempt":2},)"
       R"("spans":[{"name":"run","dag_id":"d1"},{"name":"node","node":"a","attempt":2}]})"
       "\n"},
      {"QuotesBackslashesAndControlCharactersAreEscaped",
       event(Level::error, "quelmo", "say \"hi\"\n\tnext\x01", escaped),
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"ERROR","message":"say \"hi\"\n\tnext\u0001",)"
       R"("path":"C:\\dir \"x\"","target":"quelmo"})"
       "\n"},
      {"BytesThatAreNotUtf8BecomeReplacementCharacters", event(Level::debug, "quelmo", "bad \xff byte", not_utf8),
       "{\"timestamp\":\"2024-05-01T12:00:00.250Z\",\"level\":\"DEBUG\",\"message\":\"bad \xEF\xBF\xBD byte\","
       "\"na\xEF\xBF\xBDme\":\"ok\xEF\xBF\xBD(\",\"target\":\"quelmo\"}\n"},
      {"AnEventWithoutMessageHasNoMessageKey", event(Level::warn, "agent_skills::registry", "", skill_warning),
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"WARN","skill":"pdf",)"
       R"("warning":"SKILL.md body is empty","target":"agent_skills::registry"})"
       "\n"},
      {"UpperCaseTraceLevelAndNoColour", event(Level::trace, "quelmo", "m", none),
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"TRACE","message":"m","target":"quelmo"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    append_json_line(line, c.event);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace agent_cli::logging
