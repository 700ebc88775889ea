/*
 * Tests FrameworkErrorCode against an independently written list of its 83 wire texts, so that a
 * reordered or renamed code in the library's table is caught. Position i in the list must match
 * the enumerator of that value, its text and its EnumTexts entry. Helpers build the expected
 * unknown-variant message and convert between wire texts and CamelCase names. Reading accepts the
 * bare string or a one-key object with a null value; errors from parsed values carry no position,
 * while from_text appends line and column.
 */
#include "agent_proto/error/framework_error_code.hpp"

#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::parsed;

// The wire texts in position order, written out independently of the library's table.
constexpr std::array<std::string_view, 83> kWireTexts{
    "PROTO_MALFORMED_MESSAGE",
    "PROTO_UNKNOWN_TYPE",
    "PROTO_INVALID_CORRELATION_ID",
    "PROTO_CODEC_ERROR",
    "PROTO_VERSION_INCOMPATIBLE",
    "REGISTRY_DUPLICATE_ID",
    "REGISTRY_INVALID_SCHEMA",
    "REGISTRY_VERSION_CONFLICT",
    "REGISTRY_NOT_FOUND",
    "REGISTRY_CONFLICT",
    "ORCHESTRATOR_AMBIGUOUS",
    "ORCHESTRATOR_PLAN_ERROR",
    "POLICY_VIOLATION",
    "TOOL_NOT_FOUND",
    "TOOL_VALIDATION_FAILED",
    "TOOL_EXECUTION_ERROR",
    "TOOL_TIMEOUT",
    "TOOL_PERMISSION_DENIED",
    "WORKER_NOT_FOUND",
    "WORKER_INPUT_VALIDATION_FAILED",
    "WORKER_OUTPUT_VALIDATION_FAILED",
    "WORKER_EXECUTION_ERROR",
    "WORKER_TIMEOUT",
    "WORKER_PERMISSION_DENIED",
    "DAG_CYCLE_DETECTED",
    "DAG_NODE_FAILED",
    "DAG_TIMEOUT",
    "DAG_BUDGET_EXCEEDED",
    "DAG_VALIDATION_FAILED",
    "BINDING_SCHEMA_MISMATCH",
    "BINDING_SOURCE_NOT_FOUND",
    "BINDING_FIELD_NOT_FOUND",
    "BINDING_MAPPING_FAILED",
    "BINDING_MAPPING_VALIDATION_FAILED",
    "BINDING_PARSE_ERROR",
    "PROVIDER_AUTH_FAILED",
    "PROVIDER_RATE_LIMITED",
    "PROVIDER_MODEL_NOT_FOUND",
    "PROVIDER_CONTEXT_TOO_LONG",
    "PROVIDER_ERROR",
    "BUDGET_SOFT_LIMIT",
    "BUDGET_HARD_LIMIT",
    "BUDGET_PER_CALL_LIMIT",
    "BUDGET_WORKER_LIMIT",
    "BUDGET_DAG_LIMIT",
    "SESSION_NOT_FOUND",
    "SESSION_STORAGE_ERROR",
    "SESSION_CORRUPTED",
    "SESSION_VERSION_CONFLICT",
    "SKILL_NOT_FOUND",
    "SKILL_INVALID_FORMAT",
    "SKILL_LOAD_ERROR",
    "WEBHOOK_CONFIG_INVALID",
    "WEBHOOK_DISPATCH_FAILED",
    "EVENT_BUS_CONFIG_INVALID",
    "EVENT_BUS_DISPATCH_FAILED",
    "AUTHENTICATION_REQUIRED",
    "AUTHENTICATION_FAILED",
    "AUTHORIZATION_DENIED",
    "INLINE_CREDENTIALS_DENIED",
    "SCHEDULE_CONFIG_INVALID",
    "SCHEDULE_DISPATCH_FAILED",
    "CONVERSATION_CONFIG_INVALID",
    "CONVERSATION_NOT_FOUND",
    "CONVERSATION_TERMINATED",
    "CONVERSATION_PARTICIPANT_NOT_IN_ROOM",
    "CONVERSATION_DISPATCH_FAILED",
    "CONVERSATION_SHAPE_VIOLATION",
    "CONVERSATION_COST_CAP_EXCEEDED",
    "CONVERSATION_TOKEN_CAP_EXCEEDED",
    "CONVERSATION_TURN_TIMEOUT",
    "SANDBOX_UNDECLARED",
    "SANDBOX_DENIED",
    "SANDBOX_OVERRIDE_WIDENING",
    "SKILL_INSTALL_MISSING_CAPABILITIES",
    "SANDBOX_BACKEND_UNAVAILABLE",
    "STORAGE_DRIVER_FAILS_CONTRACT",
    "APPROVAL_DENIED",
    "APPROVAL_TIMED_OUT",
    "WORKER_EXTERNAL_SIDE_EFFECT_AT_RESUME",
    "DAG_RUN_NOT_FOUND",
    "DURABILITY_NOT_ENABLED",
    "INTERNAL_ERROR",
};

// Turns a list position into the enumerator of that value; this yields a real code only for 0 to
// 82, and relies on the enumerators being numbered from zero in list order, which the count test
// checks.
FrameworkErrorCode code_at(std::size_t position) { return static_cast<FrameworkErrorCode>(position); }

// "unknown variant `{given}`, expected one of `A`, `B`, ..." over every wire text in order.
std::string unknown_variant(std::string_view given) {
  // For "NOPE" the result is "unknown variant `NOPE`, expected one of `PROTO_MALFORMED_MESSAGE`,
  // ..., `INTERNAL_ERROR`", with all 83 texts in list order and the given text inserted as is.
  std::string out = "unknown variant `";
  out.append(given).append("`, expected one of ");
  for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
    // The separator goes before every item but the first, so nothing trails after INTERNAL_ERROR.
    if (i > 0) out.append(", ");
    out.append("`").append(kWireTexts[i]).append("`");
  }
  return out;
}

// The CamelCase name built from a wire text: each word capitalised, the rest lower case, joined.
std::string camel_from_wire(std::string_view wire) {
  std::string out;
  // word_start begins true so the first letter is capitalised; underscores are dropped and only
  // mark the next letter, so "DAG_RUN_NOT_FOUND" gives "DagRunNotFound".
  bool word_start = true;
  for (const char c : wire) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    // The cast to unsigned char keeps toupper and tolower defined for bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(word_start ? std::toupper(u) : std::tolower(u)));
    word_start = false;
  }
  return out;
}

// The wire text built from a CamelCase name: split before each capital, upper-cased, joined by "_".
std::string wire_from_camel(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const auto u = static_cast<unsigned char>(camel[i]);
    // An underscore goes before each capital except the first character, so "DagRunNotFound" gives
    // "DAG_RUN_NOT_FOUND". This undoes camel_from_wire only when each word starts with one
    // capital, and the word-rule test checks that for every code.
    if (i > 0 && std::isupper(u)) out.push_back('_');
    out.push_back(static_cast<char>(std::toupper(u)));
  }
  return out;
}

TEST(FrameworkErrorCodeTest, HasEightyThreeCodesInListOrder) {
  // Three sources must agree on the count: the library constant, the EnumTexts table and this
  // list.
  ASSERT_EQ(kFrameworkErrorCodeCount, kWireTexts.size());
  ASSERT_EQ(encoding::EnumTexts<FrameworkErrorCode>::texts.size(), kWireTexts.size());
  for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
    SCOPED_TRACE(kWireTexts[i]);
    // The unqualified to_text gives the bare wire text, without the quotes that encoding::to_text
    // adds.
    EXPECT_EQ(to_text(code_at(i)), kWireTexts[i]);
    EXPECT_EQ(encoding::EnumTexts<FrameworkErrorCode>::texts[i], kWireTexts[i]);
  }
  // Spot checks pin named enumerators to list positions; 74 and 75 place
  // SKILL_INSTALL_MISSING_CAPABILITIES just before SANDBOX_BACKEND_UNAVAILABLE, as in the list.
  EXPECT_EQ(static_cast<std::size_t>(FrameworkErrorCode::ProtoMalformedMessage), 0u);
  EXPECT_EQ(static_cast<std::size_t>(FrameworkErrorCode::ToolTimeout), 16u);
  EXPECT_EQ(static_cast<std::size_t>(FrameworkErrorCode::DagTimeout), 26u);
  EXPECT_EQ(static_cast<std::size_t>(FrameworkErrorCode::SkillInstallMissingCapabilities), 74u);
  EXPECT_EQ(static_cast<std::size_t>(FrameworkErrorCode::SandboxBackendUnavailable), 75u);
  EXPECT_EQ(static_cast<std::size_t>(FrameworkErrorCode::WorkerExternalSideEffectAtResume), 79u);
  EXPECT_EQ(static_cast<std::size_t>(FrameworkErrorCode::DagRunNotFound), 80u);
  EXPECT_EQ(static_cast<std::size_t>(FrameworkErrorCode::InternalError), 82u);
}

// Each code must survive every path: written as a JSON string and as quoted text, looked up by
// framework_error_code_from_text, and read back from the string and from the one-key object by
// value, text and buffered reads.
TEST(FrameworkErrorCodeTest, EveryCodeRoundTripsThroughEachForm) {
  for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
    const FrameworkErrorCode code = code_at(i);
    const std::string wire(kWireTexts[i]);
    SCOPED_TRACE(wire);

    // Written only ever as the bare string, in both writers.
    EXPECT_EQ(encoding::to_json(code), Json(wire));
    EXPECT_EQ(encoding::to_text(code), "\"" + wire + "\"");

    EXPECT_EQ(framework_error_code_from_text(wire), code);

    auto from_string = encoding::from_json<FrameworkErrorCode>(encoding::to_json(code));
    ASSERT_TRUE(from_string.has_value()) << from_string.error().text();
    EXPECT_EQ(*from_string, code);

    auto from_text = encoding::from_text<FrameworkErrorCode>(encoding::to_text(code));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, code);

    // Built by hand from the wire text, for example {"TOOL_TIMEOUT":null} for position 16.
    const std::string object_text = "{\"" + wire + "\":null}";
    auto from_object = encoding::from_json<FrameworkErrorCode>(parsed(object_text));
    ASSERT_TRUE(from_object.has_value()) << from_object.error().text();
    EXPECT_EQ(*from_object, code);

    auto from_object_text = encoding::from_text<FrameworkErrorCode>(object_text);
    ASSERT_TRUE(from_object_text.has_value()) << from_object_text.error().text();
    EXPECT_EQ(*from_object_text, code);

    auto from_buffered = encoding::from_buffered<FrameworkErrorCode>(parsed(object_text));
    ASSERT_TRUE(from_buffered.has_value()) << from_buffered.error().text();
    EXPECT_EQ(*from_buffered, code);
  }
}

TEST(FrameworkErrorCodeTest, CamelCaseNamesFollowTheWordRule) {
  for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
    SCOPED_TRACE(kWireTexts[i]);
    // camel_case_name must follow the word rule both ways: built from the wire text, and turned
    // back into it.
    const std::string_view camel = camel_case_name(code_at(i));
    EXPECT_EQ(camel, camel_from_wire(kWireTexts[i]));
    EXPECT_EQ(wire_from_camel(camel), kWireTexts[i]);
  }
}

TEST(FrameworkErrorCodeTest, CamelCaseNamesOfNamedCodes) {
  struct Case {
    FrameworkErrorCode code;
    std::string_view camel;
  };
  // Cases mix positions and named enumerators, so the names are checked against both the list and
  // the enum's spelling; position 65 is CONVERSATION_PARTICIPANT_NOT_IN_ROOM.
  const std::vector<Case> cases = {
      {code_at(0), "ProtoMalformedMessage"},
      {code_at(65), "ConversationParticipantNotInRoom"},
      {code_at(79), "WorkerExternalSideEffectAtResume"},
      {FrameworkErrorCode::BindingParseError, "BindingParseError"},
      {FrameworkErrorCode::DagTimeout, "DagTimeout"},
      {FrameworkErrorCode::DagRunNotFound, "DagRunNotFound"},
      {FrameworkErrorCode::InternalError, "InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camel);
    EXPECT_EQ(camel_case_name(c.code), c.camel);
  }
}

TEST(FrameworkErrorCodeTest, UnknownVariantListsEveryWireTextInOrder) {
  auto result = encoding::from_json<FrameworkErrorCode>(Json("NOPE"));
  ASSERT_FALSE(result.has_value());
  const std::string& message = result.error().message();
  EXPECT_EQ(message, unknown_variant("NOPE"));
  // Besides the full comparison, the start and end are checked against literal text, so the
  // expectation does not rest only on unknown_variant.
  EXPECT_TRUE(message.starts_with(
      "unknown variant `NOPE`, expected one of `PROTO_MALFORMED_MESSAGE`, `PROTO_UNKNOWN_TYPE`, "))
      << message;
  EXPECT_TRUE(message.ends_with(", `DURABILITY_NOT_ENABLED`, `INTERNAL_ERROR`")) << message;
  // A read from a parsed value has no source position to report.
  EXPECT_FALSE(result.error().position().has_value());
}

TEST(FrameworkErrorCodeTest, RefusesStringsThatAreNotWireTexts) {
  struct Case {
    std::string_view name;
    std::string given;
  };
  // None of these is an exact wire text: case is not folded, spaces are not trimmed, and neither
  // the CamelCase name nor the decimal position is accepted.
  const std::vector<Case> cases = {
      {"LowerCase", "internal_error"},
      {"MixedCase", "Internal_Error"},
      {"CamelCaseName", "InternalError"},
      {"LeadingSpace", " INTERNAL_ERROR"},
      {"TrailingSpace", "INTERNAL_ERROR "},
      {"EmptyLeavesNothingBetweenFirstBackticks", ""},
      {"Position", "82"},
      {"QuoteInsideIsNotEscaped", "TOOL\"TIMEOUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // framework_error_code_from_text and the JSON decoder must both refuse each given text.
    EXPECT_FALSE(framework_error_code_from_text(c.given).has_value());
    auto result = encoding::from_json<FrameworkErrorCode>(Json(c.given));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), unknown_variant(c.given));
  }
}

TEST(FrameworkErrorCodeTest, RefusesOtherJsonValues) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string error;
  };
  // Numbers are refused even when they are valid positions, such as 16 for TOOL_TIMEOUT. The
  // one-key value must be null, so an empty object or any other value is refused, and a lowercase
  // key is an unknown variant.
  const std::vector<Case> cases = {
      {"ValidPositionNumber", "3", "invalid type: integer `3`, expected string or map"},
      {"PositionOfToolTimeout", "16", "invalid type: integer `16`, expected string or map"},
      {"NegativeNumber", "-1", "invalid type: integer `-1`, expected string or map"},
      {"FloatingNumber", "1.5", "invalid type: floating point `1.5`, expected string or map"},
      {"Null", "null", "invalid type: null, expected string or map"},
      {"Boolean", "true", "invalid type: boolean `true`, expected string or map"},
      {"Array", R"(["DAG_TIMEOUT"])", "invalid type: sequence, expected string or map"},
      {"EmptyObject", "{}", "invalid value: map, expected map with a single key"},
      {"TwoMembers", R"({"DAG_TIMEOUT":null,"TOOL_TIMEOUT":null})",
       "invalid value: map, expected map with a single key"},
      {"OneMemberIntegerValue", R"({"TOOL_TIMEOUT":1})", "invalid type: integer `1`, expected unit"},
      {"OneMemberStringValue", R"({"TOOL_TIMEOUT":"x"})", "invalid type: string \"x\", expected unit"},
      {"OneMemberBooleanValue", R"({"TOOL_TIMEOUT":false})", "invalid type: boolean `false`, expected unit"},
      {"OneMemberEmptyObjectValue", R"({"TOOL_TIMEOUT":{}})", "invalid type: map, expected unit"},
      {"OneMemberArrayValue", R"({"TOOL_TIMEOUT":[]})", "invalid type: sequence, expected unit"},
      {"OneMemberUnknownKey", R"({"tool_timeout":null})", unknown_variant("tool_timeout")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = encoding::from_json<FrameworkErrorCode>(parsed(c.input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    // For value reads message() and text() are equal, since no position is appended.
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST(FrameworkErrorCodeTest, ReadsNamedExamples) {
  struct Case {
    std::string_view input;
    FrameworkErrorCode code;
  };
  const std::vector<Case> cases = {
      {R"("INTERNAL_ERROR")", code_at(82)},
      {R"({"TOOL_TIMEOUT":null})", code_at(16)},
      {R"({"DAG_TIMEOUT":null})", code_at(26)},
      {R"("PROTO_CODEC_ERROR")", code_at(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto from_value = encoding::from_json<FrameworkErrorCode>(parsed(c.input));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, c.code);
    auto from_text = encoding::from_text<FrameworkErrorCode>(c.input);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, c.code);
  }
}

// Read straight from text, failures carry the line and column where the reader stood.
TEST(FrameworkErrorCodeTest, TextReadErrorsCarryPosition) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string error;
  };
  // Columns fall on the last byte read: 16 is the closing quote of "internal_error", and two
  // spaces plus the 14-byte quoted "DAG_TIMEOUTX" also reach column 16. Column 6 is the closing
  // quote of the key "Dag", and 17 is the 1. The two-member object fails at column 19, the final l
  // of the first null, just before the comma.
  const std::vector<Case> cases = {
      {"UnknownText", R"("internal_error")", unknown_variant("internal_error") + " at line 1 column 16"},
      {"UnknownTextOnSecondLine", "\n  \"DAG_TIMEOUTX\"", unknown_variant("DAG_TIMEOUTX") + " at line 2 column 16"},
      {"UnknownObjectKey", R"({"Dag":null})", unknown_variant("Dag") + " at line 1 column 6"},
      {"OneMemberIntegerValue", R"({"TOOL_TIMEOUT":1})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      // In text, a value that can start neither form is a syntax error at the byte that starts it.
      {"Number", "3", "expected value at line 1 column 1"},
      {"EmptyObject", "{}", "expected value at line 1 column 2"},
      {"TwoMembers", R"({"DAG_TIMEOUT":null,"TOOL_TIMEOUT":null})", "expected value at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = encoding::from_text<FrameworkErrorCode>(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

}  // namespace
}  // namespace agent_proto
