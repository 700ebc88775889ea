#include "agent_proto/capability/context_provider_declaration.hpp"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const ContextProviderDeclaration& d, std::ostream* os) {
  *os << encoding::to_text(d);
}

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::Source;

TEST(ContextProviderDeclarationTest, ReadsWithDefaultsAndWritesThemBack) {
  expect_read<ContextProviderDeclaration>({
      {"OnlyName", Source::value, R"({"name":"memory"})", ContextProviderDeclaration{"memory", 100, std::nullopt},
       R"({"name":"memory","priority":100})"},
      {"EmptyNameNegativePriority", Source::value, R"({"name":"","priority":-20})",
       ContextProviderDeclaration{"", -20, std::nullopt}, R"({"name":"","priority":-20})"},
      {"FilterAnyValue", Source::value, R"({"name":"m","filter":[1,"a"]})",
       ContextProviderDeclaration{"m", 100, Json::array({1, "a"})}, R"({"filter":[1,"a"],"name":"m","priority":100})"},
      {"NullFilterAbsent", Source::value, R"({"name":"m","filter":null})",
       ContextProviderDeclaration{"m", 100, std::nullopt}},
      {"ArrayOfThree", Source::value, R"(["m",7,null])", ContextProviderDeclaration{"m", 7, std::nullopt}},
  });
}

TEST(ContextProviderDeclarationTest, RefusesWithExactTexts) {
  expect_refused<ContextProviderDeclaration>({
      {"MissingName", Source::value, R"({"priority":1})", "missing field `name`"},
      {"PriorityNull", Source::value, R"({"name":"m","priority":null})", "invalid type: null, expected i32"},
      {"PriorityTooSmall", Source::value, R"({"name":"m","priority":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"EmptyArray", Source::value, "[]",
       "invalid length 0, expected struct ContextProviderDeclaration with 3 elements"},
      {"ArrayOfName", Source::value, R"(["m"])",
       "invalid length 2, expected struct ContextProviderDeclaration with 3 elements"},
      {"ArrayOfTwo", Source::value, R"(["m",1])",
       "invalid length 2, expected struct ContextProviderDeclaration with 3 elements"},
      {"Number", Source::value, "5", "invalid type: integer `5`, expected struct ContextProviderDeclaration"},
  });
}

}  // namespace
}  // namespace agent_proto
