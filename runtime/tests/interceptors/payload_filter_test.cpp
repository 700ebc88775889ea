/*
 * Table test of filter_matches, which decides whether an optional JSON filter accepts a payload.
 * With no filter, anything is accepted. An object filter needs each of its members present in the
 * payload with an exactly equal value. Any other filter must equal the whole payload.
 */
#include "agent_runtime/interceptors/payload_filter.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::interceptors {
namespace {

using agent_proto::Json;

TEST(FilterMatchesTest, ComparesTheFilterWithThePayload) {
  struct Case {
    std::string_view name;
    std::optional<Json> filter;
    Json payload;
    bool matches;
  };
  // A one-member object filter: the payload may carry extra top-level members, but the member's
  // value must match exactly, letter case included.
  const Json search{{"tool_name", "search"}};
  const std::vector<Case> cases = {
      {"NoFilterMatchesAnything", std::nullopt, Json("anything"), true},
      {"ObjectFilterMember", search, Json{{"tool_name", "search"}, {"arguments", Json::object()}}, true},
      {"ObjectFilterCaseMatters", search, Json{{"tool_name", "Search"}}, false},
      {"ObjectFilterMissingMember", search, Json{{"arguments", Json::object()}}, false},
      {"ObjectFilterOnTextPayload", search, Json("search"), false},
      {"EmptyObjectMatchesAnObject", Json::object(), Json{{"a", 1}}, true},
      {"EmptyObjectMatchesANonObject", Json::object(), Json("x"), true},
      {"EmptyObjectMatchesNull", Json::object(), Json(nullptr), true},
      {"TextFilterMatchesOnlyThatText", Json("x"), Json("x"), true},
      {"TextFilterOtherText", Json("x"), Json("y"), false},
      {"TextFilterAgainstAnObjectHoldingIt", Json("x"), Json{{"x", "x"}}, false},
      {"IntegerMemberAgainstFloat", Json{{"n", 1}}, Json{{"n", 1.0}}, false},
      {"FloatMemberAgainstFloat", Json{{"n", 1.5}}, Json{{"n", 1.5}}, true},
      {"IntegerFilterAgainstFloat", Json(1), Json(1.0), false},
      {"NestedObjectMemberEqual", Json{{"a", {{"b", {1, 2}}}}}, Json{{"a", {{"b", {1, 2}}}}, {"c", 3}}, true},
      {"NestedObjectMemberHasMore", Json{{"a", {{"b", 1}}}}, Json{{"a", {{"b", 1}, {"c", 2}}}}, false},
      {"ArrayFilterOrderMatters", Json{1, 2}, Json{2, 1}, false},
      {"NullFilterMatchesNull", Json(nullptr), Json(nullptr), true},
  };
  // Exact equality keeps types apart, so integer 1 and float 1.0 differ; a nested object must
  // match in full, so only the top level tolerates extra members.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_matches(c.filter, c.payload), c.matches);
  }
}

}  // namespace
}  // namespace agent_runtime::interceptors
