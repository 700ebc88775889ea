/*
 * Checks reading and writing of Role, ContextMessage and Context, where a Context carries an
 * optional system prompt and a list of messages. A Role is one of three lowercase strings, or a
 * one-key object naming it with a null value. A ContextMessage is a role with a list of content
 * blocks, written as an object or as a [role, content] array. A Context holds system and then
 * messages in the same two forms. Errors from inner values, such as a bad block, fail the whole
 * message or context with that inner error.
 */
#include "agent_proto/types/context.hpp"

#include <optional>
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

// Failure output shows a value as its JSON text.
[[maybe_unused]] static void PrintTo(const Context& context, std::ostream* os) { *os << encoding::to_text(context); }
[[maybe_unused]] static void PrintTo(const ContextMessage& message, std::ostream* os) {
  *os << encoding::to_text(message);
}
// A Role prints as the same string it is written as.
[[maybe_unused]] static void PrintTo(Role role, std::ostream* os) { *os << encoding::text_of(role); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::expect_read;

// The shared tail of every unknown-role message. Each case prefixes it with "unknown variant `X`,
// ".
constexpr std::string_view kUnknownRole = "expected one of `system`, `user`, `assistant`";

ContextMessage message(Role role, std::vector<ContentBlock> content) { return ContextMessage{role, std::move(content)}; }

// Each Role is written as its lowercase name, and that name reads back as the same Role.
TEST(RoleTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<Role>({
      {Role::system, "system"},
      {Role::user, "user"},
      {Role::assistant, "assistant"},
  });
}

// Only exact lowercase names are accepted. A one-key object read as a value must hold null, and an
// object with two keys is refused as a whole. Read from text, the same object fails at column 17,
// right after the first key's null, with a different message.
TEST(RoleTest, RefusesOtherValues) {
  expect_refused<Role>({
      {"OtherCase", Source::value, R"("System")", "unknown variant `System`, expected one of `system`, `user`, `assistant`"},
      {"OtherText", Source::value, R"("tool")", "unknown variant `tool`, expected one of `system`, `user`, `assistant`"},
      {"OtherCaseInText", Source::text, R"("USER")",
       "unknown variant `USER`, expected one of `system`, `user`, `assistant` at line 1 column 6"},
      {"Integer", Source::value, "1", "invalid type: integer `1`, expected string or map"},
      {"ObjectWithSecondKey", Source::value, R"({"assistant":null,"user":null})",
       "invalid value: map, expected map with a single key"},
      {"ObjectWithValue", Source::value, R"({"assistant":true})", "invalid type: boolean `true`, expected unit"},
      {"ObjectWithSecondKeyInText", Source::text, R"({"assistant":null,"user":null})",
       "expected value at line 1 column 17"},
  });
}

// Extra keys are skipped and an empty content list is allowed. In the array form, the content may
// itself use the array form of blocks, as [["text","a"]].
TEST(ContextMessageTest, ReadsObjectAndArrayForms) {
  expect_read<ContextMessage>({
      {"TextContent", Source::value, R"({"role":"user","content":[{"type":"text","text":"hi"}]})",
       message(Role::user, {ContentBlock::Text{"hi"}})},
      {"EmptyContent", Source::value, R"({"content":[],"role":"assistant"})", message(Role::assistant, {})},
      {"SystemMessage", Source::text, R"({"role":"system","content":[{"type":"thinking","text":"t"}],"x":1})",
       message(Role::system, {ContentBlock::Thinking{"t"}})},
      {"RoleAsOneKeyObject", Source::value, R"({"role":{"assistant":null},"content":[]})", message(Role::assistant, {})},
      {"ArrayOfUserAndEmptyContent", Source::value, R"(["user",[]])", message(Role::user, {})},
      {"ArrayFromText", Source::text, R"(["assistant",[["text","a"]]])",
       message(Role::assistant, {ContentBlock::Text{"a"}})},
  });
}

// An empty object reports the missing role before the missing content. The array form needs
// exactly two elements.
TEST(ContextMessageTest, RefusesInvalidInput) {
  expect_refused<ContextMessage>({
      {"ContentAsText", Source::value, R"({"role":"user","content":"hello"})",
       R"(invalid type: string "hello", expected a sequence)"},
      {"ContentNull", Source::value, R"({"role":"user","content":null})", "invalid type: null, expected a sequence"},
      {"RoleInOtherCase", Source::value, R"({"role":"System","content":[]})",
       "unknown variant `System`, " + std::string(kUnknownRole)},
      {"UnknownRole", Source::value, R"({"role":"tool","content":[]})",
       "unknown variant `tool`, " + std::string(kUnknownRole)},
      {"MissingBoth", Source::value, "{}", "missing field `role`"},
      {"MissingContent", Source::value, R"({"role":"user"})", "missing field `content`"},
      {"BadBlockFailsMessage", Source::value, R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"x"}]})",
       "unknown variant `x`, expected one of `text`, `image`, `tool_use`, `tool_result`, `thinking`"},
      {"ArrayOfRoleOnly", Source::value, R"(["user"])", "invalid length 1, expected struct ContextMessage with 2 elements"},
      {"ArrayOfThree", Source::value, R"(["user",[],1])", "invalid length 3, expected fewer elements in array"},
      {"Text", Source::value, R"("user")", R"(invalid type: string "user", expected struct ContextMessage)"},
      {"RepeatedRoleInText", Source::text, R"({"role":"user","role":"user","content":[]})",
       "duplicate field `role` at line 1 column 21"},
  });
}

// An absent system and a null system both read as nullopt and are written back as "system":null,
// while an empty string stays an empty string. A message with the system role may sit beside a
// system prompt, and nothing here ties the two together.
TEST(ContextTest, ReadsSystemPromptAbsentNullOrText) {
  expect_read<Context>({
      {"SystemNull", Source::value, R"({"system":null,"messages":[]})", Context{std::nullopt, {}},
       R"({"messages":[],"system":null})"},
      {"SystemLeftOut", Source::value, R"({"messages":[]})", Context{std::nullopt, {}}, R"({"messages":[],"system":null})"},
      {"SystemText", Source::value, R"({"system":"be brief","messages":[]})", Context{"be brief", {}},
       R"({"messages":[],"system":"be brief"})"},
      {"SystemEmptyText", Source::text, R"({"system":"","messages":[]})", Context{"", {}},
       R"({"messages":[],"system":""})"},
      {"TwoMessages", Source::value,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[]}]})",
       Context{std::nullopt, {message(Role::user, {ContentBlock::Text{"q"}}), message(Role::assistant, {})}},
       R"({"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"},{"content":[],"role":"assistant"}],)"
       R"("system":null})"},
      {"SystemMessageBesideSystem", Source::value,
       R"({"system":"s","messages":[{"role":"system","content":[]}]})",
       Context{"s", {message(Role::system, {})}}, R"({"messages":[{"content":[],"role":"system"}],"system":"s"})"},
      {"ArrayWithNullSystem", Source::value, R"([null,[]])", Context{std::nullopt, {}}, R"({"messages":[],"system":null})"},
      {"ArrayWithSystem", Source::text, R"(["s",[]])", Context{"s", {}}, R"({"messages":[],"system":"s"})"},
  });
}

// Straight to text, system comes first, written as null when absent, followed by messages.
TEST(ContextTest, WritesDeclarationOrderStraightToText) {
  const Context context{std::nullopt, {message(Role::user, {ContentBlock::Text{"q"}})}};
  EXPECT_EQ(encoding::to_text(context), R"({"system":null,"messages":[{"role":"user","content":[{"type":"text","text":"q"}]}]})");
}

// In the array form the first element is always the system prompt. So [[]] fails because a list is
// not a string, and [null] is one element short.
TEST(ContextTest, RefusesInvalidInput) {
  expect_refused<Context>({
      {"MissingMessages", Source::value, R"({"system":"s"})", "missing field `messages`"},
      {"EmptyObject", Source::value, "{}", "missing field `messages`"},
      {"MessagesNull", Source::value, R"({"messages":null})", "invalid type: null, expected a sequence"},
      {"MessagesObject", Source::value, R"({"messages":{}})", "invalid type: map, expected a sequence"},
      {"SystemNumber", Source::value, R"({"system":1,"messages":[]})", "invalid type: integer `1`, expected a string"},
      {"BadMessageFailsContext", Source::value, R"({"messages":[{"role":"user","content":"x"}]})",
       R"(invalid type: string "x", expected a sequence)"},
      {"ArrayWithoutSystemElement", Source::value, R"([[]])", "invalid type: sequence, expected a string"},
      {"ArrayOfOneNull", Source::value, R"([null])", "invalid length 1, expected struct Context with 2 elements"},
      {"EmptyArray", Source::value, "[]", "invalid length 0, expected struct Context with 2 elements"},
      {"ArrayOfThree", Source::value, R"([null,[],null])", "invalid length 3, expected fewer elements in array"},
      {"Text", Source::value, R"("ctx")", R"(invalid type: string "ctx", expected struct Context)"},
      {"TextInText", Source::text, "true", "invalid type: boolean `true`, expected struct Context at line 1 column 4"},
  });
}

}  // namespace
}  // namespace agent_proto
