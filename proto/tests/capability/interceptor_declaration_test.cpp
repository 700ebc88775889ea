/*
 * Tests how InterceptorDeclaration is read from JSON, which defaults fill omitted keys and how
 * those defaults are written back. It checks each exact refusal text for bad hooks, modes,
 * priorities and array lengths. It also checks the text form of every InterceptorHook and
 * InterceptorMode in both directions. The helper interceptor builds expected values with the same
 * defaults the reader applies.
 */
#include "agent_proto/capability/interceptor_declaration.hpp"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Makes gtest print a failing declaration as its encoded text rather than in its default form.
[[maybe_unused]] static void PrintTo(const InterceptorDeclaration& d, std::ostream* os) { *os << encoding::to_text(d); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::parsed;
using test_support::Source;

// The defaults here mirror what the reader fills in for omitted keys: priority 100, observe mode
// and no filter. Cases that leave these arguments out therefore expect exactly the read defaults.
InterceptorDeclaration interceptor(InterceptorHook hook, std::int32_t priority = 100,
                                   InterceptorMode mode = InterceptorMode::observe,
                                   std::optional<Json> filter = std::nullopt) {
  return InterceptorDeclaration{hook, priority, mode, std::move(filter)};
}

// This is the expected-variant list exactly as the unknown-hook error prints it, in
// InterceptorHook order. It must change together with the enum.
constexpr std::string_view kHooks =
    "one of `before_model_call`, `after_model_call`, `before_tool_execution`, `after_tool_execution`, "
    "`on_context_mutation`, `on_compaction`, `before_skill_call`";

TEST(InterceptorDeclarationTest, ReadsWithDefaultsAndWritesThemBack) {
  // An omitted priority and mode are written back explicitly as 100 and observe, while an absent
  // or null filter is left out. NameKeySkipped shows that unknown keys are ignored and that key
  // matching is case sensitive, so "Mode" leaves mode at its default. The array form is hook,
  // priority, mode, filter.
  expect_read<InterceptorDeclaration>({
      {"OnlyHook", Source::value, R"({"hook":"before_tool_execution"})",
       interceptor(InterceptorHook::before_tool_execution),
       R"({"hook":"before_tool_execution","mode":"observe","priority":100})"},
      {"NegativePriorityModifyFilter", Source::value,
       R"({"hook":"after_model_call","priority":-5,"mode":"modify","filter":{"tool_name":"search"}})",
       interceptor(InterceptorHook::after_model_call, -5, InterceptorMode::modify, parsed(R"({"tool_name":"search"})")),
       R"({"filter":{"tool_name":"search"},"hook":"after_model_call","mode":"modify","priority":-5})"},
      {"NullFilterAbsent", Source::value, R"({"hook":"on_compaction","filter":null})",
       interceptor(InterceptorHook::on_compaction)},
      {"LargestPriority", Source::value, R"({"hook":"on_compaction","priority":2147483647})",
       interceptor(InterceptorHook::on_compaction, 2147483647)},
      {"NameKeySkipped", Source::value, R"({"hook":"on_compaction","name":"x","Mode":"modify"})",
       interceptor(InterceptorHook::on_compaction)},
      {"ArrayOfFour", Source::value, R"(["before_skill_call",1,"modify",null])",
       interceptor(InterceptorHook::before_skill_call, 1, InterceptorMode::modify)},
  });
}

TEST(InterceptorDeclarationTest, RefusesWithExactTexts) {
  // Priority is an i32, so 2147483648 (one past the maximum) and 1.5 are refused rather than
  // clamped or truncated. Null is refused for priority and mode even though omitting them is
  // allowed. The text source reports a repeated key with its position: column 30 is the closing
  // quote of the second "hook".
  expect_refused<InterceptorDeclaration>({
      {"MissingHook", Source::value, R"({"priority":1,"mode":"modify","filter":{}})", "missing field `hook`"},
      {"UnknownHook", Source::value, R"({"hook":"before_everything"})",
       "unknown variant `before_everything`, expected " + std::string(kHooks)},
      {"ModeOtherCase", Source::value, R"({"hook":"on_compaction","mode":"Modify"})",
       "unknown variant `Modify`, expected `observe` or `modify`"},
      {"PriorityTooLarge", Source::value, R"({"hook":"on_compaction","priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"PriorityFraction", Source::value, R"({"hook":"on_compaction","priority":1.5})",
       "invalid type: floating point `1.5`, expected i32"},
      {"PriorityNull", Source::value, R"({"hook":"on_compaction","priority":null})",
       "invalid type: null, expected i32"},
      {"ModeNull", Source::value, R"({"hook":"on_compaction","mode":null})",
       "invalid type: null, expected string or map"},
      {"EmptyArray", Source::value, "[]", "invalid length 0, expected struct InterceptorDeclaration with 4 elements"},
      {"ArrayOfHookOnly", Source::value, R"(["on_compaction"])",
       "invalid length 3, expected struct InterceptorDeclaration with 4 elements"},
      {"ArrayOfThree", Source::value, R"(["on_compaction",1,"observe"])",
       "invalid length 3, expected struct InterceptorDeclaration with 4 elements"},
      {"ArrayOfFive", Source::value, R"(["on_compaction",1,"observe",null,1])",
       "invalid length 5, expected fewer elements in array"},
      {"Text", Source::value, R"("on_compaction")",
       R"(invalid type: string "on_compaction", expected struct InterceptorDeclaration)"},
      {"RepeatedKeyInText", Source::text, R"({"hook":"on_compaction","hook":"on_compaction"})",
       "duplicate field `hook` at line 1 column 30"},
  });
}

TEST(InterceptorDeclarationTest, HookAndModeTexts) {
  // Each hook maps to its snake_case text in both directions. This list, kHooks and the mode error
  // wording must stay in step if a variant is added.
  expect_written_and_read_as_text<InterceptorHook>({
      {InterceptorHook::before_model_call, "before_model_call"},
      {InterceptorHook::after_model_call, "after_model_call"},
      {InterceptorHook::before_tool_execution, "before_tool_execution"},
      {InterceptorHook::after_tool_execution, "after_tool_execution"},
      {InterceptorHook::on_context_mutation, "on_context_mutation"},
      {InterceptorHook::on_compaction, "on_compaction"},
      {InterceptorHook::before_skill_call, "before_skill_call"},
  });
  // Mode texts are lowercase only, which matches the refusal of "Modify" above.
  expect_written_and_read_as_text<InterceptorMode>({
      {InterceptorMode::observe, "observe"},
      {InterceptorMode::modify, "modify"},
  });
}

}  // namespace
}  // namespace agent_proto
