// The one parameter rule: parameters exist only inside an object, and a text parameter only as a
// JSON string, taken unchanged.

#include "agent_runtime/server/request_params.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::server {
namespace {

using agent_proto::Json;

TEST(RequestParamsTest, ReadsTextOnlyFromAStringInsideAnObject) {
  struct Case {
    std::string_view name;
    Json params;
    std::optional<std::string_view> text;  // what text("name") reads
    std::optional<Json> value;             // what value("name") finds
  };
  // Only the exact key "name" inside an object counts: text keeps blanks and the empty string
  // unchanged, non-string values are found by value but give no text, and when params is null, an
  // array or a string both lookups are empty, even when an array element would match.
  const std::vector<Case> cases = {
      {"String", Json{{"name", "search"}}, "search", Json("search")},
      {"EmptyString", Json{{"name", ""}}, "", Json("")},
      {"Blanks", Json{{"name", " a "}}, " a ", Json(" a ")},
      {"Number", Json{{"name", 42}}, std::nullopt, Json(42)},
      {"Null", Json{{"name", nullptr}}, std::nullopt, Json(nullptr)},
      {"Object", Json{{"name", {{"a", 1}}}}, std::nullopt, Json{{"a", 1}}},
      {"OtherKey", Json{{"Name", "x"}}, std::nullopt, std::nullopt},
      {"EmptyObject", Json::object(), std::nullopt, std::nullopt},
      {"ParamsNull", Json(nullptr), std::nullopt, std::nullopt},
      {"ParamsArray", Json::array({Json{{"name", "x"}}}), std::nullopt, std::nullopt},
      {"ParamsString", Json("name"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestParams params(c.params);
    EXPECT_EQ(params.text("name"), c.text);
    const Json* value = params.value("name");
    // Presence is compared first, so the dereference below runs only when both sides hold a value.
    ASSERT_EQ(value != nullptr, c.value.has_value());
    if (value != nullptr) {
      EXPECT_EQ(*value, *c.value);
    }
  }
}

}  // namespace
}  // namespace agent_runtime::server
