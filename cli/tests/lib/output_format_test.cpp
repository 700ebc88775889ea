/*
 * Checks that OutputFormat::parse accepts only the exact lower-case words text and json. Any other
 * spelling, surrounding spaces or an empty word gives a CommandError that quotes the word as
 * given.
 */
#include "agent_cli/output_format.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

TEST(OutputFormatTest, OnlyTheExactWordsNameAFormat) {
  EXPECT_EQ(OutputFormat::parse("text"), OutputFormat(OutputFormat::Text));
  EXPECT_EQ(OutputFormat::parse("json"), OutputFormat(OutputFormat::Json));
  for (const std::string given : {"TEXT", "Json", " json", "json ", "", "yaml", "mermaid"}) {
    SCOPED_TRACE(given);
    const auto parsed = OutputFormat::parse(given);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), CommandError("unknown --format '" + given + "' (expected 'text' or 'json')"));
  }
}

}  // namespace
}  // namespace agent_cli
