/*
 * Checks shape_defaults, which turns a conversation shape and a participant count into an optional
 * speaker policy, a list of allowed turn types and termination criteria. Each part is written to
 * text with the encoding codec and compared as a string. verb_allowed is checked as a membership
 * test on turn-type lists, including lists that shape_defaults itself returns.
 */
#include "agent_proto/conversation/shape_defaults.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto::conversation {
namespace {

// The status_sync rows tie turn_cap to the participant count: 3 gives 3, 0 gives 1, and the
// largest size_t gives 4294967295. The expected cap is therefore never below one and never above
// the 32-bit unsigned range.
TEST(ShapeDefaultsTest, GivesEachShapesPolicyTurnTypesAndCriteria) {
  struct Case {
    ConversationShape shape;
    std::size_t participants;
    std::string_view policy;  // "" for none
    std::string_view turn_types;
    std::string_view criteria;  // straight to text: declaration order
  };
  // Names all six turn types in their declaration order; decision, freeform and custom are
  // expected to allow every one of them.
  constexpr std::string_view kAll = R"(["speak","address","reply","pushback","agree","pass"])";
  const std::vector<Case> cases = {
      {ConversationShape::decision, 4, R"({"kind":"address-by-name"})", kAll,
       R"({"turn_cap":20,"consecutive_passes":2,"convergence_count":3,"silent_for_ms":120000})"},
      {ConversationShape::brainstorm, 4, R"({"kind":"free-for-all"})", R"(["speak","address","reply","pass"])",
       R"({"turn_cap":30,"silent_for_ms":60000})"},
      {ConversationShape::status_sync, 3, R"({"kind":"round-robin"})", R"(["speak"])",
       R"({"turn_cap":3,"all_have_spoken_once":true})"},
      {ConversationShape::status_sync, 0, R"({"kind":"round-robin"})", R"(["speak"])",
       R"({"turn_cap":1,"all_have_spoken_once":true})"},
      {ConversationShape::status_sync, std::numeric_limits<std::size_t>::max(), R"({"kind":"round-robin"})",
       R"(["speak"])", R"({"turn_cap":4294967295,"all_have_spoken_once":true})"},
      {ConversationShape::freeform, 2, R"({"kind":"free-for-all"})", kAll,
       R"({"turn_cap":200,"silent_for_ms":600000,"manual_only":true})"},
      {ConversationShape::custom, 2, "", kAll, "{}"},
  };
  for (const auto& c : cases) {
    // Labels each failure with the shape's text and the participant count, so a failing
    // status_sync row shows which count went wrong.
    SCOPED_TRACE(std::string(encoding::text_of(c.shape)) + " with " + std::to_string(c.participants));
    const ShapeDefaults defaults = shape_defaults(c.shape, c.participants);
    // An absent policy maps to "", so the custom row's empty string matches the nullopt case and
    // no empty optional is ever dereferenced.
    EXPECT_EQ(defaults.policy ? encoding::to_text(*defaults.policy) : "", c.policy);
    EXPECT_EQ(encoding::to_text(defaults.allowed_turn_types), c.turn_types);
    EXPECT_EQ(encoding::to_text(defaults.terminate_on), c.criteria);
  }
}

TEST(ShapeDefaultsTest, ParticipantCountMattersOnlyForStatusSync) {
  for (const auto shape : {ConversationShape::decision, ConversationShape::brainstorm, ConversationShape::freeform,
                           ConversationShape::custom}) {
    SCOPED_TRACE(encoding::text_of(shape));
    // Compares whole ShapeDefaults values, so every field must match for the counts 1 and 50.
    EXPECT_EQ(shape_defaults(shape, 1), shape_defaults(shape, 50));
  }
  // status_sync must differ between 1 and 50 participants because its turn_cap follows the count.
  EXPECT_NE(shape_defaults(ConversationShape::status_sync, 1), shape_defaults(ConversationShape::status_sync, 50));
}

// Position in the list does not matter, a duplicate still matches, and an empty list refuses every
// turn type. The last two rows check the brainstorm and status_sync defaults through the same
// lookup.
TEST(VerbAllowedTest, FindsTheTurnTypeAnywhereInTheList) {
  struct Case {
    std::string_view name;
    std::vector<TurnType> allowed;
    TurnType turn_type;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"EmptyListAllowsNothing", {}, TurnType::speak, false},
      {"First", {TurnType::speak, TurnType::pass}, TurnType::speak, true},
      {"Last", {TurnType::speak, TurnType::address, TurnType::pass}, TurnType::pass, true},
      {"Missing", {TurnType::speak, TurnType::address, TurnType::reply, TurnType::pass}, TurnType::agree, false},
      {"Duplicates", {TurnType::reply, TurnType::reply}, TurnType::reply, true},
      {"BrainstormRefusesPushback", shape_defaults(ConversationShape::brainstorm, 2).allowed_turn_types,
       TurnType::pushback, false},
      {"StatusSyncAllowsOnlySpeak", shape_defaults(ConversationShape::status_sync, 2).allowed_turn_types,
       TurnType::pass, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verb_allowed(c.allowed, c.turn_type), c.expected);
  }
}

}  // namespace
}  // namespace agent_proto::conversation
