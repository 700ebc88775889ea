#include "agent_cli/logging/log_format.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli::logging {
namespace {

struct LogFormatCase {
  std::string_view name;
  std::optional<std::string_view> value;
  bool terminal;
  LogFormat format;
};

TEST(SelectFormatTest, ChoosesFromTheValueElseFromTheTerminal) {
  const std::vector<LogFormatCase> cases = {
      {"JsonOnATerminal", "json", true, LogFormat::Json},
      {"TrimmedAndCaseFolded", " JSON ", true, LogFormat::Json},
      {"UnicodeSpacesAreTrimmed", "\u00a0json\u3000", true, LogFormat::Json},
      {"TextOffATerminal", "text", false, LogFormat::Human},
      {"HumanOffATerminal", "human", false, LogFormat::Human},
      {"PrettyInAnyCase", "Pretty", false, LogFormat::Human},
      {"OtherWordOffATerminal", "yaml", false, LogFormat::Json},
      {"OtherWordOnATerminal", "yaml", true, LogFormat::Human},
      {"EmptyValueOnATerminal", "", true, LogFormat::Human},
      {"UnsetOnATerminal", std::nullopt, true, LogFormat::Human},
      {"UnsetOffATerminal", std::nullopt, false, LogFormat::Json},
      {"WordsInsideOtherTextDoNotCount", "jsonl", true, LogFormat::Human},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_format(c.value, c.terminal), c.format);
  }
}

}  // namespace
}  // namespace agent_cli::logging
