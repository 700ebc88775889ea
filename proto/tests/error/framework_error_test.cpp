/*
 * Tests FrameworkError from end to end: building it, its bracketed text and debug forms, writing
 * it as JSON, and reading it back from four sources. The four sources are a parsed JSON value,
 * buffered content, raw text and buffered text. The helpers make, unknown_code and type_violation
 * build the fixtures that the table-driven tests share. Many expectations hinge on two writer
 * orders: a JSON value keeps its keys sorted, while direct text output follows declaration order.
 * Readers are checked both for the values they accept and for the exact wording and position of
 * each refusal.
 */
#include "agent_proto/error/framework_error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::parsed;

// U+2192 with one space on each side, as UTF-8 bytes.
constexpr std::string_view kArrow = " \xE2\x86\x92 ";

// Sets all five fields at once, since the constructor takes only a code and a message. Cases can
// then give retryable and partial_output directly instead of chaining builders.
FrameworkError make(FrameworkErrorCode code, std::string message, std::optional<Json> details, bool retryable,
                    std::optional<Json> partial_output) {
  FrameworkError error(code, std::move(message));
  error.details = std::move(details);
  error.retryable = retryable;
  error.partial_output = std::move(partial_output);
  return error;
}

// Builds the refusal text expected for a code string that is not an exact wire text. The list of
// accepted texts is taken from EnumTexts, so the expectation follows any change to the code set.
std::string unknown_code(std::string_view given) {
  return "unknown variant `" + std::string(given) + "`, expected " +
         json::one_of(encoding::EnumTexts<FrameworkErrorCode>::texts);
}

// kTypeViolationJson is the serialized form of this one ValidationError. It is reused by the
// validation and mapping tests to build their expected details.
ValidationError type_violation() {
  return ValidationError{"/name", "type: string", Json("type: string"), Json(5), "5 is not of type \"string\""};
}

// The keys appear in ascending order (actual, constraint, expected, message, path) because the
// record goes through a JSON value, not in the order the constructor arguments are given.
constexpr std::string_view kTypeViolationJson =
    R"({"actual":5,"constraint":"type: string","expected":"type: string","message":"5 is not of type \"string\"","path":"/name"})";

// ---- Construction and with_details --------------------------------------------------------

TEST(FrameworkErrorTest, ConstructorLeavesOptionalFieldsAbsentAndNotRetryable) {
  // The two-argument constructor sets only code and message. Every optional field starts absent
  // and retryable starts false.
  const FrameworkError error(FrameworkErrorCode::DagTimeout, "run took too long");
  EXPECT_EQ(error.code, FrameworkErrorCode::DagTimeout);
  EXPECT_EQ(error.message, "run took too long");
  EXPECT_FALSE(error.details.has_value());
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.partial_output.has_value());
}

TEST(FrameworkErrorTest, ConstructorWritesOnlyCodeMessageAndRetryableForEveryCode) {
  // Walks every code by casting each index from 0 to kFrameworkErrorCodeCount minus one. This
  // relies on the codes being numbered from zero without gaps.
  for (std::size_t i = 0; i < kFrameworkErrorCodeCount; ++i) {
    const auto code = static_cast<FrameworkErrorCode>(i);
    const std::string wire(to_text(code));
    // Labels any failure with the code's wire text, so a mismatch for one code out of the loop is
    // easy to find.
    SCOPED_TRACE(wire);
    const FrameworkError error(code, "m");
    // Both writers agree here because code, message and retryable are already in alphabetical
    // order. Absent optional fields are left out entirely, while retryable is always written.
    EXPECT_EQ(json::dump(encoding::to_json(error)), R"({"code":")" + wire + R"(","message":"m","retryable":false})");
    EXPECT_EQ(encoding::to_text(error), R"({"code":")" + wire + R"(","message":"m","retryable":false})");
  }
}

TEST(FrameworkErrorTest, WithDetailsReplacesEarlierDetailsWithoutMerging) {
  // Chaining two with_details calls keeps only the second value. The expected result has "b" and
  // no "a", which shows the details are replaced, not merged.
  const FrameworkError error =
      FrameworkError(FrameworkErrorCode::ToolNotFound, "m").with_details(parsed(R"({"a":1})")).with_details(parsed(R"({"b":2})"));
  ASSERT_TRUE(error.details.has_value());
  EXPECT_EQ(*error.details, parsed(R"({"b":2})"));
  EXPECT_EQ(error.code, FrameworkErrorCode::ToolNotFound);
  EXPECT_EQ(error.message, "m");
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.partial_output.has_value());
}

TEST(FrameworkErrorTest, WithDetailsOnConstErrorLeavesOriginalUnchanged) {
  // with_details can be called on a const error and returns a changed copy. The checks below show
  // the source object still holds its earlier details.
  const FrameworkError original = FrameworkError(FrameworkErrorCode::ToolNotFound, "m").with_details(parsed(R"({"a":1})"));
  const FrameworkError changed = original.with_details(parsed("[1,2]"));
  ASSERT_TRUE(original.details.has_value());
  EXPECT_EQ(*original.details, parsed(R"({"a":1})"));
  ASSERT_TRUE(changed.details.has_value());
  EXPECT_EQ(*changed.details, parsed("[1,2]"));
  EXPECT_EQ(changed.code, original.code);
  EXPECT_EQ(changed.message, original.message);
}

TEST(FrameworkErrorTest, WithDetailsNullIsPresentAndReadsBackAbsent) {
  // A present JSON null counts as having details, so has_value is true even though the value is
  // null.
  const FrameworkError error = FrameworkError(FrameworkErrorCode::DagTimeout, "m").with_details(Json(nullptr));
  ASSERT_TRUE(error.details.has_value());
  EXPECT_TRUE(error.details->is_null());

  // The value form places details right after code because the keys are sorted. The text form
  // places it after message, following declaration order.
  EXPECT_EQ(json::dump(encoding::to_json(error)), R"({"code":"DAG_TIMEOUT","details":null,"message":"m","retryable":false})");
  EXPECT_EQ(encoding::to_text(error), R"({"code":"DAG_TIMEOUT","message":"m","details":null,"retryable":false})");

  auto from_value = encoding::from_json<FrameworkError>(encoding::to_json(error));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  // Reading maps a null details back to absent, so this round trip yields the plain error, not the
  // one that was written.
  EXPECT_EQ(*from_value, FrameworkError(FrameworkErrorCode::DagTimeout, "m"));
  auto from_text = encoding::from_text<FrameworkError>(encoding::to_text(error));
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
  EXPECT_EQ(*from_text, FrameworkError(FrameworkErrorCode::DagTimeout, "m"));
}

// ---- Text and diagnostic forms ------------------------------------------------------------

TEST(FrameworkErrorTest, TextFormIsCamelCaseCodeInBracketsThenMessage) {
  // name only feeds SCOPED_TRACE. The error and its expected text() are compared directly.
  struct Case {
    std::string_view name;
    FrameworkError error;
    std::string_view text;
  };
  // text() is the CamelCase code in brackets, one space, then the message exactly as given. An
  // empty message leaves the trailing space, quotes and newlines are not escaped, and details,
  // retryable and partial_output never appear.
  const std::vector<Case> cases = {
      {"CycleDetected", FrameworkError(FrameworkErrorCode::DagCycleDetected, "a loops"), "[DagCycleDetected] a loops"},
      {"BindingParse", FrameworkError(FrameworkErrorCode::BindingParseError, "bad"), "[BindingParseError] bad"},
      {"EmptyMessage", FrameworkError(FrameworkErrorCode::InternalError, ""), "[InternalError] "},
      {"MessageKeptVerbatim", FrameworkError(FrameworkErrorCode::ToolTimeout, "  \"x\"\n"), "[ToolTimeout]   \"x\"\n"},
      {"DetailsNotShown",
       make(FrameworkErrorCode::WorkerTimeout, "slow", parsed(R"({"a":1})"), true, Json("half")),
       "[WorkerTimeout] slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

// Each case pairs an error with the exact string debug_string() must produce.
TEST(FrameworkErrorTest, DebugStringShowsFiveFieldsInDeclarationOrder) {
  struct Case {
    std::string_view name;
    FrameworkError error;
    std::string_view debug;
  };
  // Unlike text(), debug_string() quotes and escapes the message and shows each optional as
  // Some(compact JSON) or None. A present null detail shows as Some(null), even though the reader
  // would treat the same null as absent.
  const std::vector<Case> cases = {
      {"New", FrameworkError(FrameworkErrorCode::DagTimeout, "boom"),
       R"(FrameworkError { code: DagTimeout, message: "boom", details: None, retryable: false, partial_output: None })"},
      {"AllFieldsPresent",
       make(FrameworkErrorCode::ToolTimeout, "say \"hi\"\n", parsed(R"({"a":1})"), true, Json("p")),
       R"(FrameworkError { code: ToolTimeout, message: "say \"hi\"\n", details: Some({"a":1}), retryable: true, partial_output: Some("p") })"},
      {"NullDetails", FrameworkError(FrameworkErrorCode::InternalError, "").with_details(Json(nullptr)),
       R"(FrameworkError { code: InternalError, message: "", details: Some(null), retryable: false, partial_output: None })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// ---- JSON writers -------------------------------------------------------------------------

// As a JSON value the keys come out in ascending order; written straight to text they follow
// declaration order: code, message, details, retryable, partial_output.
TEST(FrameworkErrorTest, WritersUseSortedOrDeclarationKeyOrder) {
  // Each case lists the expected output of both writers, so the two key orders can be compared
  // side by side.
  struct Case {
    std::string_view name;
    FrameworkError error;
    std::string_view value_form;
    std::string_view text_form;
  };
  // In AllFields, nested objects come out sorted in both forms; {"b":1,"a":[true]} becomes a then
  // b. Only the top-level record order differs between the writers. PresentNullPartialOutput shows
  // that a present null is written as null rather than dropped.
  const std::vector<Case> cases = {
      {"AllFields",
       make(FrameworkErrorCode::ToolTimeout, "m", parsed(R"({"b":1,"a":[true]})"), true, parsed(R"({"z":null,"y":"p"})")),
       R"({"code":"TOOL_TIMEOUT","details":{"a":[true],"b":1},"message":"m","partial_output":{"y":"p","z":null},"retryable":true})",
       R"({"code":"TOOL_TIMEOUT","message":"m","details":{"a":[true],"b":1},"retryable":true,"partial_output":{"y":"p","z":null}})"},
      {"PartialOutputOnly", make(FrameworkErrorCode::WorkerTimeout, "m", std::nullopt, false, Json("half")),
       R"({"code":"WORKER_TIMEOUT","message":"m","partial_output":"half","retryable":false})",
       R"({"code":"WORKER_TIMEOUT","message":"m","retryable":false,"partial_output":"half"})"},
      {"PresentNullPartialOutput", make(FrameworkErrorCode::WorkerTimeout, "m", std::nullopt, false, Json(nullptr)),
       R"({"code":"WORKER_TIMEOUT","message":"m","partial_output":null,"retryable":false})",
       R"({"code":"WORKER_TIMEOUT","message":"m","retryable":false,"partial_output":null})"},
      {"RetryableWithoutDetails", make(FrameworkErrorCode::ProviderRateLimited, "slow down", std::nullopt, true, std::nullopt),
       R"({"code":"PROVIDER_RATE_LIMITED","message":"slow down","retryable":true})",
       R"({"code":"PROVIDER_RATE_LIMITED","message":"slow down","retryable":true})"},
      {"MessageEscaped", FrameworkError(FrameworkErrorCode::InternalError, "a\"b\\c\nd \xE2\x86\x92 e"),
       R"({"code":"INTERNAL_ERROR","message":"a\"b\\c\nd )" "\xE2\x86\x92" R"( e","retryable":false})",
       R"({"code":"INTERNAL_ERROR","message":"a\"b\\c\nd )" "\xE2\x86\x92" R"( e","retryable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(encoding::to_json(c.error)), c.value_form);
    EXPECT_EQ(encoding::to_text(c.error), c.text_form);
  }
}

TEST(FrameworkErrorTest, WrittenErrorReadsBackEqual) {
  // The values are chosen to survive a round trip: 0 and false are present non-null values and
  // read back as present. A null optional would come back absent and fail the equality check.
  const std::vector<FrameworkError> errors = {
      FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, ""),
      make(FrameworkErrorCode::ToolTimeout, "m", parsed(R"({"b":1,"a":[true]})"), true, parsed(R"([1,"two",null])")),
      make(FrameworkErrorCode::InternalError, "x", Json(0), false, Json(false)),
  };
  for (const auto& error : errors) {
    // The trace uses debug_string so a failing case shows every field of the error being
    // round-tripped.
    SCOPED_TRACE(error.debug_string());
    auto from_value = encoding::from_json<FrameworkError>(encoding::to_json(error));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, error);
    auto from_text = encoding::from_text<FrameworkError>(encoding::to_text(error));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, error);
  }
}

// ---- Reader -------------------------------------------------------------------------------

// Every accepted input reads the same from a JSON value, from buffered content, straight from
// text and from buffered text.
TEST(FrameworkErrorTest, ReadsObjectAndPositionalForms) {
  struct Case {
    std::string_view name;
    std::string_view input;
    FrameworkError expected;
  };
  // Most cases should read back as this error, which has only a code and a message.
  const FrameworkError plain(FrameworkErrorCode::DagTimeout, "m");
  // The object form accepts keys in any order and treats null optionals as absent. Unknown keys
  // are ignored, even when repeated, and key names are case-sensitive. code may also come as a
  // one-key object naming the variant. The array form is positional (code, message, details,
  // retryable, partial_output) and takes three to five elements; missing trailing elements default
  // to false or absent.
  const std::vector<Case> cases = {
      {"CodeAndMessageOnly", R"({"code":"DAG_TIMEOUT","message":"m"})", plain},
      {"KeysInAnyOrder", R"({"message":"m","code":"DAG_TIMEOUT"})", plain},
      {"NullDetailsIsAbsent", R"({"code":"DAG_TIMEOUT","message":"m","details":null})", plain},
      {"NullPartialOutputIsAbsent", R"({"code":"DAG_TIMEOUT","message":"m","partial_output":null})", plain},
      {"ExplicitFalseRetryable", R"({"code":"DAG_TIMEOUT","message":"m","retryable":false})", plain},
      {"UnknownKeyIgnored", R"({"code":"DAG_TIMEOUT","extra":[1,{"x":null}],"message":"m"})", plain},
      {"UnknownKeyRepeatedIgnored", R"({"x":1,"x":"two","code":"DAG_TIMEOUT","message":"m"})", plain},
      {"CamelCaseKeyIsUnknown", R"({"code":"DAG_TIMEOUT","message":"m","Retryable":true})", plain},
      {"CodeInOneKeyObjectForm", R"({"code":{"DAG_TIMEOUT":null},"message":"m"})", plain},
      {"AllFields", R"({"code":"TOOL_TIMEOUT","message":"t","details":{"a":1},"retryable":true,"partial_output":[2]})",
       make(FrameworkErrorCode::ToolTimeout, "t", parsed(R"({"a":1})"), true, parsed("[2]"))},
      {"DetailsOfAnyKind", R"({"code":"DAG_TIMEOUT","message":"m","details":"text"})",
       make(FrameworkErrorCode::DagTimeout, "m", Json("text"), false, std::nullopt)},
      {"ArrayOfThree", R"(["DAG_TIMEOUT","m",null])", plain},
      {"ArrayOfThreeWithDetails", R"(["DAG_TIMEOUT","m",{"d":1}])",
       make(FrameworkErrorCode::DagTimeout, "m", parsed(R"({"d":1})"), false, std::nullopt)},
      {"ArrayOfFour", R"(["DAG_TIMEOUT","m",null,true])",
       make(FrameworkErrorCode::DagTimeout, "m", std::nullopt, true, std::nullopt)},
      {"ArrayOfFive", R"(["DAG_TIMEOUT","m",null,true,"p"])",
       make(FrameworkErrorCode::DagTimeout, "m", std::nullopt, true, Json("p"))},
      {"ArrayOfFiveNullPartialOutput", R"(["DAG_TIMEOUT","m",null,false,null])", plain},
  };
  // Each input is read four ways, and every way must give the same error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_value = encoding::from_json<FrameworkError>(parsed(c.input));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, c.expected);
    auto from_buffered = encoding::from_buffered<FrameworkError>(parsed(c.input));
    ASSERT_TRUE(from_buffered.has_value()) << from_buffered.error().text();
    EXPECT_EQ(*from_buffered, c.expected);
    auto from_text = encoding::from_text<FrameworkError>(c.input);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, c.expected);
    auto from_buffered_text = encoding::from_buffered_text<FrameworkError>(c.input);
    ASSERT_TRUE(from_buffered_text.has_value()) << from_buffered_text.error().text();
    EXPECT_EQ(*from_buffered_text, c.expected);
  }
}

// The same input read from a JSON value (no position) and straight from text (with the line
// and column at which the reader stood).
TEST(FrameworkErrorTest, RefusesBadInputWithExactText) {
  // value_error and text_error are std::string because some expectations are built at run time by
  // unknown_code.
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string value_error;
    std::string text_error;
  };
  // Text positions mark the last character the reader consumed. "1.5" fails at column 3, and a
  // missing field fails at the closing brace: {"message":"m"} is 15 characters long, so column 15.
  // In MessageInteger the 5 sits at column 33, after the 32 characters of
  // {"code":"DAG_TIMEOUT","message":. When both code and message are missing, code is named first.
  const std::vector<Case> cases = {
      {"Integer", "5", "invalid type: integer `5`, expected struct FrameworkError",
       "invalid type: integer `5`, expected struct FrameworkError at line 1 column 1"},
      {"Float", "1.5", "invalid type: floating point `1.5`, expected struct FrameworkError",
       "invalid type: floating point `1.5`, expected struct FrameworkError at line 1 column 3"},
      {"String", R"("DAG_TIMEOUT")", "invalid type: string \"DAG_TIMEOUT\", expected struct FrameworkError",
       "invalid type: string \"DAG_TIMEOUT\", expected struct FrameworkError at line 1 column 13"},
      {"Null", "null", "invalid type: null, expected struct FrameworkError",
       "invalid type: null, expected struct FrameworkError at line 1 column 4"},
      {"Boolean", "false", "invalid type: boolean `false`, expected struct FrameworkError",
       "invalid type: boolean `false`, expected struct FrameworkError at line 1 column 5"},
      {"EmptyObject", "{}", "missing field `code`", "missing field `code` at line 1 column 2"},
      {"MissingCode", R"({"message":"m"})", "missing field `code`", "missing field `code` at line 1 column 15"},
      {"MissingMessage", R"({"code":"DAG_TIMEOUT"})", "missing field `message`",
       "missing field `message` at line 1 column 22"},
      {"BothMissingNamesCodeFirst", R"({"retryable":true})", "missing field `code`",
       "missing field `code` at line 1 column 18"},
      {"MessageInteger", R"({"code":"DAG_TIMEOUT","message":5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 33"},
      {"MessageNull", R"({"code":"DAG_TIMEOUT","message":null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 36"},
      {"MessageArray", R"({"code":"DAG_TIMEOUT","message":["m"]})", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a string at line 1 column 32"},
      {"RetryableNull", R"({"code":"DAG_TIMEOUT","message":"m","retryable":null})",
       "invalid type: null, expected a boolean", "invalid type: null, expected a boolean at line 1 column 52"},
      {"RetryableString", R"({"code":"DAG_TIMEOUT","message":"m","retryable":"true"})",
       "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean at line 1 column 54"},
      {"RetryableInteger", R"({"code":"DAG_TIMEOUT","message":"m","retryable":1})",
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean at line 1 column 49"},
      {"CodeCamelCase", R"({"code":"DagTimeout","message":"m"})", unknown_code("DagTimeout"),
       unknown_code("DagTimeout") + " at line 1 column 20"},
      {"CodeLowerCase", R"({"code":"dag_timeout","message":"m"})", unknown_code("dag_timeout"),
       unknown_code("dag_timeout") + " at line 1 column 21"},
      {"CodeNumber", R"({"code":3,"message":"m"})", "invalid type: integer `3`, expected string or map",
       "expected value at line 1 column 9"},
      // A JSON value holds its keys sorted, so `code` is read first there; text is read in order.
      {"FirstBadValueInInputOrder", R"({"message":5,"code":"nope"})", unknown_code("nope"),
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"EmptyArray", "[]", "invalid length 0, expected struct FrameworkError with 5 elements",
       "invalid length 0, expected struct FrameworkError with 5 elements at line 1 column 2"},
      {"ArrayOfOne", R"(["DAG_TIMEOUT"])", "invalid length 1, expected struct FrameworkError with 5 elements",
       "invalid length 1, expected struct FrameworkError with 5 elements at line 1 column 15"},
      {"ArrayWithoutDetails", R"(["DAG_TIMEOUT","m"])", "invalid length 2, expected struct FrameworkError with 5 elements",
       "invalid length 2, expected struct FrameworkError with 5 elements at line 1 column 19"},
      {"ArrayOfSix", R"(["DAG_TIMEOUT","m",null,false,null,1])", "invalid length 6, expected fewer elements in array",
       "trailing characters at line 1 column 36"},
      {"ArrayRetryableNull", R"(["DAG_TIMEOUT","m",null,null])", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 28"},
      {"ArrayMessageInteger", R"(["DAG_TIMEOUT",1,null])", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {"ArrayCodeInteger", R"([5,"m",null])", "invalid type: integer `5`, expected string or map",
       "expected value at line 1 column 2"},
      {"MultiLine", "{\n  \"code\": \"DAG_TIMEOUT\",\n  \"message\": 5\n}", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 3 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_value = encoding::from_json<FrameworkError>(parsed(c.input));
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().text(), c.value_error);
    // A JSON value carries no source text, so its errors never have a position.
    EXPECT_FALSE(from_value.error().position().has_value());
    auto from_text = encoding::from_text<FrameworkError>(c.input);
    ASSERT_FALSE(from_text.has_value());
    // Text errors add " at line L column C" to the same wording, except where the expectations
    // above differ, as in CodeNumber and ArrayOfSix.
    EXPECT_EQ(from_text.error().text(), c.text_error);
  }
}

// The same six-element array gives three different wordings across the four sources. Both buffered
// paths report the element count, the JSON value asks for fewer elements, and text reports
// trailing characters at the 1 element.
TEST(FrameworkErrorTest, SurplusArrayElementIsReportedPerSource) {
  constexpr std::string_view kSix = R"(["DAG_TIMEOUT","m",null,false,null,1])";
  struct Case {
    std::string_view name;
    // Each result is computed when the case vector is built, so the loop only checks the results
    // already stored.
    json::Result<FrameworkError> result;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"JsonValue", encoding::from_json<FrameworkError>(parsed(kSix)), "invalid length 6, expected fewer elements in array"},
      {"Buffered", encoding::from_buffered<FrameworkError>(parsed(kSix)), "invalid length 6, expected 5 elements in sequence"},
      {"Text", encoding::from_text<FrameworkError>(kSix), "trailing characters at line 1 column 36"},
      {"BufferedText", encoding::from_buffered_text<FrameworkError>(kSix),
       "invalid length 6, expected 5 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().text(), c.error);
  }
}

// A key repeated in text is refused where the reader sees it (text, buffered text); a JSON value
// has already kept the last occurrence.
TEST(FrameworkErrorTest, DuplicateKeyRefusedInTextAndLastWinsInValue) {
  // field is the key named in the refusal, and text_position is the suffix that only the direct
  // text reader adds.
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view field;
    std::string_view text_position;
    // What a JSON value of the same text reads as: the last occurrence has won there.
    json::Result<FrameworkError> from_value;
  };
  // The position is the closing quote of the repeated key, before its value is read. For Code, the
  // second "code" spans columns 23 to 28 after the first pair and comma fill 1 to 22. In the
  // Retryable case the last value, false, wins in the JSON value, which is why it equals the plain
  // error.
  const std::vector<Case> cases = {
      {"Code", R"({"code":"DAG_TIMEOUT","code":"TOOL_TIMEOUT","message":"m"})", "code", " at line 1 column 28",
       FrameworkError(FrameworkErrorCode::ToolTimeout, "m")},
      {"Message", R"({"code":"DAG_TIMEOUT","message":"a","message":"b"})", "message", " at line 1 column 45",
       FrameworkError(FrameworkErrorCode::DagTimeout, "b")},
      {"Details", R"({"code":"DAG_TIMEOUT","message":"m","details":1,"details":2})", "details", " at line 1 column 57",
       make(FrameworkErrorCode::DagTimeout, "m", Json(2), false, std::nullopt)},
      {"Retryable", R"({"code":"DAG_TIMEOUT","message":"m","retryable":true,"retryable":false})", "retryable",
       " at line 1 column 64", FrameworkError(FrameworkErrorCode::DagTimeout, "m")},
      {"PartialOutput", R"({"code":"DAG_TIMEOUT","message":"m","partial_output":1,"partial_output":2})",
       "partial_output", " at line 1 column 71", make(FrameworkErrorCode::DagTimeout, "m", std::nullopt, false, Json(2))},
      // Refused as soon as the second occurrence is met, before the missing message is noticed.
      {"BeforeMissingField", R"({"code":"DAG_TIMEOUT","code":"TOOL_TIMEOUT"})", "code", " at line 1 column 28",
       std::unexpected(json::ReadError::missing_field("message"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = "duplicate field `" + std::string(c.field) + "`";
    auto from_text = encoding::from_text<FrameworkError>(c.input);
    ASSERT_FALSE(from_text.has_value());
    // Only the direct text reader adds a position. The buffered text reader reports the same
    // wording without one.
    EXPECT_EQ(from_text.error().text(), message + std::string(c.text_position));
    auto from_buffered_text = encoding::from_buffered_text<FrameworkError>(c.input);
    ASSERT_FALSE(from_buffered_text.has_value());
    EXPECT_EQ(from_buffered_text.error().text(), message);
    auto from_value = encoding::from_json<FrameworkError>(parsed(c.input));
    // Compares presence first. After that it checks either the read value or the refusal text,
    // depending on what the case expects from the JSON value.
    ASSERT_EQ(from_value.has_value(), c.from_value.has_value());
    if (from_value) {
      EXPECT_EQ(*from_value, *c.from_value);
    } else {
      EXPECT_EQ(from_value.error().text(), c.from_value.error().text());
    }
  }
}

// ---- Named constructors -------------------------------------------------------------------

TEST(FrameworkErrorTest, BindingParseFixesCodeAndWordingWithoutDetails) {
  struct Case {
    std::string_view name;
    std::string_view expression;
    std::string_view reason;
    std::string_view message;
  };
  // binding_parse fills the message as "Failed to parse binding expression '<expression>':
  // <reason>". Both parts are inserted verbatim; a quote inside the expression is not escaped, and
  // empty inputs leave the quotes and colon in place.
  const std::vector<Case> cases = {
      {"Plain", "$.a..b", "unexpected '.' at 4", "Failed to parse binding expression '$.a..b': unexpected '.' at 4"},
      {"QuoteInsideExpression", "$.it's", "bad", "Failed to parse binding expression '$.it's': bad"},
      {"EmptyTexts", "", "", "Failed to parse binding expression '': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks every field, so the named constructor is shown to set only code and message. It
    // leaves details absent and retryable false.
    const FrameworkError error = FrameworkError::binding_parse(c.expression, c.reason);
    EXPECT_EQ(error.code, FrameworkErrorCode::BindingParseError);
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(error.details.has_value());
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
  // With no details, the written record has only the three always-present keys.
  EXPECT_EQ(json::dump(encoding::to_json(FrameworkError::binding_parse("x", "y"))),
            R"({"code":"BINDING_PARSE_ERROR","message":"Failed to parse binding expression 'x': y","retryable":false})");
}

TEST(FrameworkErrorTest, CycleDetectedJoinsNamesWithArrowInGivenOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::string> nodes;
    std::string message;
    std::string_view cycle_nodes;
  };
  // Names are joined with kArrow in the order given, never sorted. One node has no arrow. An empty
  // list leaves nothing after the colon and space and gives an empty cycle_nodes array.
  const std::vector<Case> cases = {
      {"ThreeNodes", {"a", "b", "c"},
       "Cycle detected involving nodes: a" + std::string(kArrow) + "b" + std::string(kArrow) + "c", R"(["a","b","c"])"},
      {"NotSorted", {"c", "a", "b"},
       "Cycle detected involving nodes: c" + std::string(kArrow) + "a" + std::string(kArrow) + "b", R"(["c","a","b"])"},
      {"SingleNode", {"solo"}, "Cycle detected involving nodes: solo", R"(["solo"])"},
      {"Empty", {}, "Cycle detected involving nodes: ", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameworkError error = FrameworkError::cycle_detected(c.nodes);
    EXPECT_EQ(error.code, FrameworkErrorCode::DagCycleDetected);
    EXPECT_EQ(error.message, c.message);
    ASSERT_TRUE(error.details.has_value());
    // The details object holds the node list under cycle_nodes, in the same order as the message.
    EXPECT_EQ(json::dump(*error.details), R"({"cycle_nodes":)" + std::string(c.cycle_nodes) + "}");
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
}

TEST(FrameworkErrorTest, ValidationFailedIsInputFailureAtEveryPoint) {
  struct Case {
    std::string_view name;
    std::string_view worker;
    std::string_view point;
    std::vector<ValidationError> errors;
    std::string_view message;
    std::string details;
  };
  // The code is WorkerInputValidationFailed at every point, including "output". Details keys are
  // sorted (errors, validation_point, worker), but the errors array keeps list order: "/b" stays
  // before "/a".
  const std::vector<Case> cases = {
      {"Dispatch", "summariser", "dispatch", {type_violation()}, "Validation failed for worker 'summariser' at dispatch",
       R"({"errors":[)" + std::string(kTypeViolationJson) + R"(],"validation_point":"dispatch","worker":"summariser"})"},
      {"OutputPointStaysInput", "w", "output", {}, "Validation failed for worker 'w' at output",
       R"({"errors":[],"validation_point":"output","worker":"w"})"},
      {"QuoteInWorkerName", "o'brien", "input", {}, "Validation failed for worker 'o'brien' at input",
       R"({"errors":[],"validation_point":"input","worker":"o'brien"})"},
      {"ErrorsInListOrder", "w", "dispatch",
       {ValidationError{"/b", "c2", Json("c2"), Json(nullptr), "second"},
        ValidationError{"/a", "c1", Json("c1"), parsed(R"({"k":[1]})"), "first"}},
       "Validation failed for worker 'w' at dispatch",
       R"({"errors":[{"actual":null,"constraint":"c2","expected":"c2","message":"second","path":"/b"},)"
       R"({"actual":{"k":[1]},"constraint":"c1","expected":"c1","message":"first","path":"/a"}],)"
       R"("validation_point":"dispatch","worker":"w"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The point text is copied unchanged into both the message and the validation_point detail.
    const FrameworkError error = FrameworkError::validation_failed(c.worker, c.point, c.errors);
    EXPECT_EQ(error.code, FrameworkErrorCode::WorkerInputValidationFailed);
    EXPECT_EQ(error.message, c.message);
    ASSERT_TRUE(error.details.has_value());
    EXPECT_EQ(json::dump(*error.details), c.details);
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
}

TEST(FrameworkErrorTest, PolicyValidationFailedPicksOutputCodeOnlyForExactOutput) {
  struct Case {
    std::string_view point;
    FrameworkErrorCode code;
  };
  // Only the exact text "output" selects WorkerOutputValidationFailed. Any change of case, added
  // whitespace, suffix, other word or empty text falls back to the input code.
  const std::vector<Case> cases = {
      {"output", FrameworkErrorCode::WorkerOutputValidationFailed},
      {"input", FrameworkErrorCode::WorkerInputValidationFailed},
      {"Output", FrameworkErrorCode::WorkerInputValidationFailed},
      {"OUTPUT", FrameworkErrorCode::WorkerInputValidationFailed},
      {"output ", FrameworkErrorCode::WorkerInputValidationFailed},
      {" output", FrameworkErrorCode::WorkerInputValidationFailed},
      {"outputs", FrameworkErrorCode::WorkerInputValidationFailed},
      {"dispatch", FrameworkErrorCode::WorkerInputValidationFailed},
      {"", FrameworkErrorCode::WorkerInputValidationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("point '" + std::string(c.point) + "'");
    // The message and details are built from the point as given, whichever code is chosen. The
    // details list failures under "failures", not "errors".
    const FrameworkError error = FrameworkError::policy_validation_failed("w", c.point, {});
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, "Validation failed for worker 'w' at " + std::string(c.point));
    ASSERT_TRUE(error.details.has_value());
    EXPECT_EQ(json::dump(*error.details),
              R"({"failures":[],"validation_point":")" + std::string(c.point) + R"(","worker":"w"})");
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
}

TEST(FrameworkErrorTest, PolicyValidationFailedListsFailuresInOrder) {
  // Each failure is written with its keys sorted (field, layer, policy, reason), not in the order
  // of the braced initializer.
  const std::vector<PolicyEnforcementFailure> failures = {
      {"summary", "max_length", "output", "too long"},
      {"email", "pii", "guard", "contains an address"},
  };
  // A quote in the worker name is kept as it is in the message and in the details.
  const FrameworkError error = FrameworkError::policy_validation_failed("it's-me", "output", failures);
  EXPECT_EQ(error.code, FrameworkErrorCode::WorkerOutputValidationFailed);
  EXPECT_EQ(error.message, "Validation failed for worker 'it's-me' at output");
  ASSERT_TRUE(error.details.has_value());
  EXPECT_EQ(json::dump(*error.details),
            R"({"failures":[{"field":"summary","layer":"output","policy":"max_length","reason":"too long"},)"
            R"({"field":"email","layer":"guard","policy":"pii","reason":"contains an address"}],)"
            R"("validation_point":"output","worker":"it's-me"})");
}

TEST(FrameworkErrorTest, MappingValidationFailedNamesEdgeAndField) {
  // mapping_validation_failed takes the source node, target node, target field, binding expression
  // and errors. The message joins the two nodes with kArrow and quotes the field.
  const FrameworkError error =
      FrameworkError::mapping_validation_failed("fetch", "summarise", "text", "$.fetch.body", {type_violation()});
  EXPECT_EQ(error.code, FrameworkErrorCode::BindingMappingValidationFailed);
  EXPECT_EQ(error.message,
            "Data mapping validation failed on edge fetch" + std::string(kArrow) + "summarise for field 'text'");
  ASSERT_TRUE(error.details.has_value());
  // The six detail keys come out sorted, and validation_point is always the fixed text "mapping".
  EXPECT_EQ(json::dump(*error.details),
            R"({"binding_expression":"$.fetch.body","errors":[)" + std::string(kTypeViolationJson) +
                R"(],"source_node":"fetch","target_field":"text","target_node":"summarise","validation_point":"mapping"})");
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.partial_output.has_value());
}

TEST(FrameworkErrorTest, MappingValidationFailedInsertsNamesUnchanged) {
  // Quotes and spaces in names pass through unchanged. An empty binding expression is still
  // written as an empty string rather than left out.
  const FrameworkError error = FrameworkError::mapping_validation_failed("a'b", "c d", "it's", "", {});
  EXPECT_EQ(error.message, "Data mapping validation failed on edge a'b" + std::string(kArrow) + "c d for field 'it's'");
  ASSERT_TRUE(error.details.has_value());
  EXPECT_EQ(json::dump(*error.details),
            R"({"binding_expression":"","errors":[],"source_node":"a'b","target_field":"it's","target_node":"c d","validation_point":"mapping"})");
}

// Named errors travel inside JSON values: the whole record, details included, in sorted order.
TEST(FrameworkErrorTest, NamedErrorWritesSortedRecordWithoutPartialOutput) {
  // The whole record comes out with details nested and partial_output left out, because
  // cycle_detected never sets it.
  const FrameworkError error = FrameworkError::cycle_detected({"b", "a"});
  EXPECT_EQ(json::dump(encoding::to_json(error)),
            R"({"code":"DAG_CYCLE_DETECTED","details":{"cycle_nodes":["b","a"]},"message":"Cycle detected involving nodes: b)" +
                std::string(kArrow) + R"(a","retryable":false})");
  // text() shows only the CamelCase code and the message. The cycle_nodes detail is left out.
  EXPECT_EQ(error.text(), "[DagCycleDetected] Cycle detected involving nodes: b" + std::string(kArrow) + "a");
}

}  // namespace
}  // namespace agent_proto
