/*
 * Tests how the conversation enums are written and read. Each ConversationShape must have a quoted
 * hyphenated text and a CamelCase name. TurnType must round-trip and must refuse every other JSON
 * shape with an exact error message that includes the line and column. A list of TurnType must be
 * a plain array of texts. ParticipantCrashPolicy, ConversationPersist and IdScheme round-trip
 * through the shared helper expect_written_and_read_as_text.
 */
#include "agent_proto/types/conversation_values.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// These overloads let gtest print a failing enum value by its wire text instead of as a raw
// integer.
[[maybe_unused]] static void PrintTo(TurnType type, std::ostream* os) { *os << encoding::text_of(type); }
[[maybe_unused]] static void PrintTo(ConversationShape shape, std::ostream* os) { *os << encoding::text_of(shape); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;

// Holds the shared tail of every unknown-variant message, listing all six texts in declaration
// order. Each refusal case appends it to build the exact expected message.
constexpr std::string_view kTurnTypes = "expected one of `speak`, `address`, `reply`, `pushback`, `agree`, `pass`";

TEST(ConversationShapeTest, HasTextAndCamelCaseName) {
  struct Case {
    ConversationShape shape;
    std::string_view text;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {ConversationShape::decision, "decision", "Decision"},
      {ConversationShape::brainstorm, "brainstorm", "Brainstorm"},
      {ConversationShape::status_sync, "status-sync", "StatusSync"},
      {ConversationShape::freeform, "freeform", "Freeform"},
      {ConversationShape::custom, "custom", "Custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both paths add quotes around the text. For example, status_sync is written as "status-sync",
    // with a hyphen, while its CamelCase name is StatusSync.
    EXPECT_EQ(encoding::to_text(c.shape), "\"" + std::string(c.text) + "\"");
    EXPECT_EQ(json::dump(encoding::to_json(c.shape)), "\"" + std::string(c.text) + "\"");
    EXPECT_EQ(encoding::camel_case_name(c.shape), c.name);
  }
}

TEST(TurnTypeTest, WritesAndReadsEachTextAndHasCamelCaseName) {
  expect_written_and_read_as_text<TurnType>({
      {TurnType::speak, "speak"},
      {TurnType::address, "address"},
      {TurnType::reply, "reply"},
      {TurnType::pushback, "pushback"},
      {TurnType::agree, "agree"},
      {TurnType::pass, "pass"},
  });
  EXPECT_EQ(encoding::camel_case_name(TurnType::speak), "Speak");
  EXPECT_EQ(encoding::camel_case_name(TurnType::address), "Address");
  EXPECT_EQ(encoding::camel_case_name(TurnType::reply), "Reply");
  EXPECT_EQ(encoding::camel_case_name(TurnType::pushback), "Pushback");
  EXPECT_EQ(encoding::camel_case_name(TurnType::agree), "Agree");
  EXPECT_EQ(encoding::camel_case_name(TurnType::pass), "Pass");
}

// Columns point to where parsing stops. "Speak" fails at 7, its closing quote. {"speak":1} fails
// at 10, the 1, because a one-key object must hold null. A second key fails at 13, the end of the
// first entry's null. Bare numbers, booleans, null and arrays fail at column 1.
TEST(TurnTypeTest, RefusesOtherValuesReadFromText) {
  expect_refused<TurnType>({
      {"CamelCaseName", Source::text, R"("Speak")", "unknown variant `Speak`, " + std::string(kTurnTypes) + " at line 1 column 7"},
      {"Number", Source::text, "0", "expected value at line 1 column 1"},
      {"Boolean", Source::text, "true", "expected value at line 1 column 1"},
      {"Null", Source::text, "null", "expected value at line 1 column 1"},
      {"Array", Source::text, R"(["speak"])", "expected value at line 1 column 1"},
      {"ObjectWithSecondKey", Source::text, R"({"speak":null,"pass":null})", "expected value at line 1 column 13"},
      {"ObjectWithValue", Source::text, R"({"speak":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {"ObjectWithUnknownKey", Source::text, R"({"shout":null})",
       "unknown variant `shout`, " + std::string(kTurnTypes) + " at line 1 column 8"},
  });
}

// Writing produces a compact array, and reading accepts spaces after the commas. An empty array
// reads back as an empty vector.
TEST(TurnTypeTest, StoredListIsAnArrayOfTexts) {
  const std::vector<TurnType> list = {TurnType::speak, TurnType::pass, TurnType::speak};
  EXPECT_EQ(encoding::to_text(list), R"(["speak","pass","speak"])");
  auto back = encoding::from_text<std::vector<TurnType>>(R"(["speak", "pass", "speak"])");
  // Streaming the error text shows the parser's message on failure. ASSERT stops the test before
  // the dereference below.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, list);
  auto empty = encoding::from_text<std::vector<TurnType>>("[]");
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // An element error points into the array: in ["speak","Speak"], column 16 is the closing quote
  // of the second element. A map is refused as a whole instead of being read as the one-key form
  // that a single TurnType accepts.
  expect_refused<std::vector<TurnType>>({
      {"CapitalisedElement", Source::text, R"(["speak","Speak"])",
       "unknown variant `Speak`, " + std::string(kTurnTypes) + " at line 1 column 16"},
      {"NotAnArray", Source::text, R"("speak")", R"(invalid type: string "speak", expected a sequence at line 1 column 7)"},
      {"Object", Source::text, R"({"speak":null})", "invalid type: map, expected a sequence at line 1 column 0"},
  });
}

// This enum's texts use an underscore, as in auto_pass, while ConversationShape uses hyphens. Each
// enum has its own spelling.
TEST(ParticipantCrashPolicyTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<ParticipantCrashPolicy>({
      {ParticipantCrashPolicy::auto_pass, "auto_pass"},
      {ParticipantCrashPolicy::wait, "wait"},
      {ParticipantCrashPolicy::terminate, "terminate"},
  });
}

TEST(ConversationPersistTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<ConversationPersist>({
      {ConversationPersist::memory, "memory"},
      {ConversationPersist::db, "db"},
  });
}

TEST(IdSchemeTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<IdScheme>({
      {IdScheme::ulid, "ulid"},
      {IdScheme::uuid, "uuid"},
  });
}

}  // namespace
}  // namespace agent_proto
