/*
 * Checks how ConfigError builds its reports. A located error renders a TOML-style header with line
 * and column, the offending source line behind a gutter, a caret line under the span, and then the
 * reason. An unlocated error appends its key path to the reason, and an unreadable-file error is
 * the system text alone. In the source line shown by a located report, api_key values and values
 * at set positions in provider and orchestrator arrays are replaced by stars, one per character.
 */
#include "agent_runtime/config/config_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::config {
namespace {

TEST(ConfigErrorTest, LocatedReportMarksTheSpanOnItsFirstLine) {
  struct Case {
    std::string_view name;
    std::string_view document;
    ConfigSpan span;
    std::string_view report;
  };
  const std::vector<Case> cases = {
      {"OneLine", "a = \"xyz\"\n", {1, 5, 1, 10}, "TOML parse error at line 1, column 5\n  |\n1 | a = \"xyz\"\n  |     ^^^^^\nwhy"},
      {"PointMarksOne", "a = 1", {1, 5, 1, 5}, "TOML parse error at line 1, column 5\n  |\n1 | a = 1\n  |     ^\nwhy"},
      {"SpanOverLinesMarksToLineEnd", "x = [\n  1,\n]", {1, 5, 3, 2},
       "TOML parse error at line 1, column 5\n  |\n1 | x = [\n  |     ^\nwhy"},
      {"MultiLineFromStart", "[a]\nb = 1", {1, 1, 2, 6}, "TOML parse error at line 1, column 1\n  |\n1 | [a]\n  | ^^^\nwhy"},
      {"PastTheLineEnd", "a = ", {1, 5, 1, 5}, "TOML parse error at line 1, column 5\n  |\n1 | a = \n  |     ^\nwhy"},
      {"CarriageReturnDropped", "a = 1\r\nb = x\r\n", {2, 5, 2, 6},
       "TOML parse error at line 2, column 5\n  |\n2 | b = x\n  |     ^\nwhy"},
      {"BeyondTheDocument", "a = 1", {3, 1, 3, 1}, "TOML parse error at line 3, column 1\n  |\n3 | \n  | ^\nwhy"},
      {"WideCharacters", "k = \"\xE2\x82\xAC\xE2\x82\xAC\"", {1, 5, 1, 9},
       "TOML parse error at line 1, column 5\n  |\n1 | k = \"\xE2\x82\xAC\xE2\x82\xAC\"\n  |     ^^^^\nwhy"},
  };
  // Carets run from the start column to the end column, end excluded, on the start line only: {1,
  // 5, 1, 10} gives five. A span ending on a later line is marked to the end of its first line,
  // and an empty span or one past the line end still gets one caret.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A trailing carriage return is left out of the shown line, and a line beyond the document
    // shows empty. Columns count characters, not bytes, so columns 5 to 9 over a quoted pair of
    // multi-byte characters give four carets.
    const ConfigError error = ConfigError::located(c.document, c.span, "why", "a");
    EXPECT_EQ(error.message(), c.report);
    EXPECT_EQ(error.reason(), "why");
    EXPECT_EQ(error.key_path(), "a");
    // The span is kept on the error alongside the rendered text.
    ASSERT_TRUE(error.span().has_value());
    EXPECT_EQ(error.span()->line, c.span.line);
  }
}

TEST(ConfigErrorTest, ShownLineMasksApiKeys) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"Table", "api_key = \"sk-1\"", "api_key = \"****\""},
      {"Inline", "openai = { api_key = 'sk-2', base_url = 5 }", "openai = { api_key = '****', base_url = 5 }"},
      {"Dotted", "providers.openai.api_key=\"a\\\"b\"", "providers.openai.api_key=\"****\""},
      {"QuotedKey", "\"api_key\" = \"\xE2\x82\xACx\"", "\"api_key\" = \"**\""},
      {"EmptyValue", "x = { api_key = \"\", y = 1 }", "x = { api_key = \"\", y = 1 }"},
      {"MultiLine", "api_key = \"\"\"sk-3", "api_key = \"\"\"****"},
      {"KeyNameOnly", "api_key_env = \"OPENAI_API_KEY\"", "api_key_env = \"OPENAI_API_KEY\""},
      {"LongerKey", "my_api_key = \"x\"", "my_api_key = \"x\""},
      {"NotAString", "api_key = 5", "api_key = *"},
      {"Unquoted", "api_key = sk-live-4", "api_key = *********"},
      {"UnquotedInline", "x = { api_key = sk-5, y = 1 }", "x = { api_key = ****, y = 1 }"},
      {"UnquotedBeforeComment", "api_key=sk\xC3\xA9" "6 # note", "api_key=**** # note"},
  };
  // A value is masked only under a key named exactly api_key, whether bare, quoted, dotted or
  // inside an inline table; api_key_env and my_api_key keep their values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-column span at column 1 gives a single caret, so only the shown line varies between
    // cases.
    const ConfigError error = ConfigError::located(c.line, ConfigSpan{1, 1, 1, 2}, "why");
    // Stars count the source characters between the quotes, escapes included, so a\"b gives four,
    // and an empty string stays empty. A non-string or unquoted value is masked up to a space,
    // comma or comment, and a multi-line opener keeps its quotes.
    EXPECT_EQ(error.message(), "TOML parse error at line 1, column 1\n  |\n1 | " + std::string(c.shown) + "\n  | ^\nwhy");
  }
}

// The second element of an array under providers and the ninth under orchestrators are masked even
// though no key name appears on their line. This holds with a missing comma, across lines, and in
// dotted or inline form, while a models array and an array of tables keep their text.
TEST(ConfigErrorTest, ShownLineMasksKeysThatTheirOwnLineDoesNotName) {
  struct Case {
    std::string_view name;
    std::string_view document;
    std::size_t line;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"ProviderArray", "[providers]\nopenai = [\"openai\", \"sk-secret\", 5]\n", 2,
       "openai = [\"openai\", \"*********\", 5]"},
      {"ProviderArrayMissingComma", "[providers]\nopenai = [\"openai\", \"sk-secret\" 5]\n", 2,
       "openai = [\"openai\", \"*********\" 5]"},
      {"ProviderArrayOverLines", "[providers]\nopenai = [\n  \"openai\",\n  'sk-secret',\n  5,\n]\n", 4, "  '*********',"},
      {"ProviderArrayDotted", "providers.openai = [\"openai\", \"sk-d\\\"x\"]\n", 1,
       "providers.openai = [\"openai\", \"*******\"]"},
      {"ProviderArrayInlineTable", "providers = { openai = [\"openai\", \"sk-i\"], x = 1 }\n", 1,
       "providers = { openai = [\"openai\", \"****\"], x = 1 }"},
      {"OrchestratorArray",
       "[orchestrators]\nplan = [\"m\", \"\", \"\", 0.5, 5, true, [\"a\", \"b\"], \"e\", \"sk-orch\", 7]\n", 2,
       "plan = [\"m\", \"\", \"\", 0.5, 5, true, [\"a\", \"b\"], \"e\", \"*******\", 7]"},
      {"OtherArraysUntouched", "[models]\ngpt = [\"openai\", \"keep\", 5]\n", 2, "gpt = [\"openai\", \"keep\", 5]"},
      {"MultiLineBasicString", "[providers.openai]\napi_key = \"\"\"\nsk-secret\\q-ml\n\"\"\"\n", 3, "**************"},
      {"MultiLineLiteralEnd", "[providers.openai]\napi_key = \'\'\'sk-a\n\u20acsk-b\'\'\' # c\nkind = 5\n", 3,
       "*****\'\'\' # c"},
      {"UnclosedMultiLineRunsToTheEnd", "api_key = \"\"\"\nsk-1\nsk-2", 3, "****"},
      {"AfterTheStringNothingMasked", "api_key = \"\"\"\nsk-1\"\"\"\nkind = \"openai\"\n", 3, "kind = \"openai\""},
      {"ArrayOfTablesUntouched", "[[extensions]]\nargs = [\"a\", \"b\"]\n", 2, "args = [\"a\", \"b\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines inside a multi-line api_key string are masked character by character up to the closing
    // quotes, or to the end of the document when the string is never closed; the line after the
    // string is shown as written.
    const ConfigError error = ConfigError::located(c.document, ConfigSpan{c.line, 1, c.line, 2}, "why");
    const std::string number = std::to_string(c.line);
    EXPECT_EQ(error.message(), "TOML parse error at line " + number + ", column 1\n  |\n" + number + " | " +
                                   std::string(c.shown) + "\n  | ^\nwhy");
  }
}

// A non-empty key path is added on a new line after the reason, inside backticks; an empty path
// leaves the reason alone.
TEST(ConfigErrorTest, UnlocatedReportNamesTheKeyPath) {
  const ConfigError error = ConfigError::unlocated("invalid type: integer `1`, expected a string", "dag.name");
  EXPECT_EQ(error.message(), "invalid type: integer `1`, expected a string\nin `dag.name`");
  EXPECT_FALSE(error.span().has_value());
  EXPECT_EQ(ConfigError::unlocated("why", "").message(), "why");
}

// The given text serves as both message and reason, with no span and no key path.
TEST(ConfigErrorTest, UnreadableFileIsTheSystemsText) {
  const ConfigError error = ConfigError::unreadable("Permission denied (os error 13)");
  EXPECT_EQ(error.message(), "Permission denied (os error 13)");
  EXPECT_EQ(error.reason(), error.message());
  EXPECT_FALSE(error.span().has_value());
  EXPECT_TRUE(error.key_path().empty());
}

}  // namespace
}  // namespace agent_runtime::config
