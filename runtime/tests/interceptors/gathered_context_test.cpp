/*
 * Tests GatheredContext::merge and to_json by folding each case's provider answers into a fresh
 * GatheredContext and comparing the resulting JSON exactly.
 */
#include "agent_runtime/interceptors/gathered_context.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"

namespace agent_runtime::interceptors {
namespace {

using agent_proto::Json;

// Answers folded in order, and the JSON form of the result.
TEST(GatheredContextTest, MergesAnswersInOrder) {
  struct Case {
    std::string_view name;
    std::vector<Json> answers;
    Json expected;
  };
  const auto form = [](Json messages, Json skills, const char* system) {
    return Json{{"messages", std::move(messages)}, {"skills", std::move(skills)}, {"system", system}};
  };
  // The cases show the merge rules. Skills keep only string entries, each once, in first-seen
  // order. Non-empty system strings are joined by a blank line, while empty or non-string ones add
  // nothing. Messages keep entries of any type. Non-array messages or skills, answers that are not
  // objects, and unknown members are all ignored.
  const std::vector<Case> cases = {
      {"NothingGathered", {}, form(Json::array(), Json::array(), "")},
      {"SkillsOnceInOrderOfFirstAppearance",
       {Json{{"skills", {"a", "b"}}}, Json{{"skills", {"b", "c", 5}}}},
       form(Json::array(), Json{"a", "b", "c"}, "")},
      {"SkillsComparedByteForByte", {Json{{"skills", {"a", "A", "a "}}}}, form(Json::array(), Json{"a", "A", "a "}, "")},
      {"SystemPartsJoinedByABlankLine",
       {Json{{"system", "A"}}, Json{{"system", ""}}, Json{{"system", "B"}}},
       form(Json::array(), Json::array(), "A\n\nB")},
      {"NonTextSystemAddsNothing", {Json{{"system", 5}}, Json{{"system", {"A"}}}}, form(Json::array(), Json::array(), "")},
      {"MessagesOfAnyType",
       {Json{{"messages", {{{"role", "user"}}, "plain", 3}}}, Json{{"messages", {nullptr}}}},
       form(Json{{{"role", "user"}}, "plain", 3, nullptr}, Json::array(), "")},
      {"NonArrayMembersAddNothing",
       {Json{{"messages", {{"role", "user"}}}, {"skills", "a"}}},
       form(Json::array(), Json::array(), "")},
      {"AnswersThatAreNotObjects", {Json("system"), Json::array(), Json(nullptr)}, form(Json::array(), Json::array(), "")},
      {"OtherMembersIgnored", {Json{{"context", "x"}, {"system", "S"}}}, form(Json::array(), Json::array(), "S")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case means no case sees another case's answers.
    GatheredContext gathered;
    for (const Json& answer : c.answers) gathered.merge(answer);
    const Json got = gathered.to_json();
    // dump() prints the JSON actually produced when the comparison fails.
    EXPECT_TRUE(agent_proto::json::exact_equal(got, c.expected)) << got.dump();
  }
}

}  // namespace
}  // namespace agent_runtime::interceptors
