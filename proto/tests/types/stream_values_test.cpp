/*
 * Checks the stream value types. StreamPurpose and StreamStatus are enums written and read as
 * lower-case snake_case texts. SteerSignal has four kinds tagged by a "kind" field. A signal is
 * written as an object with kind first and then its one field. It is read from an object with keys
 * in any order, or from an array of the kind followed by the field. Buffered sources also accept
 * the kind as an index from 0 to 3, and errors from text give the line and column.
 */
#include "agent_proto/types/stream_values.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Failure output shows a value as its JSON text.
[[maybe_unused]] static void PrintTo(const SteerSignal& signal, std::ostream* os) { *os << encoding::to_text(signal); }
// Enum values print through text_of instead of the JSON writer.
[[maybe_unused]] static void PrintTo(StreamPurpose purpose, std::ostream* os) { *os << encoding::text_of(purpose); }
[[maybe_unused]] static void PrintTo(StreamStatus status, std::ostream* os) { *os << encoding::text_of(status); }

namespace {

using test_support::Source;
using test_support::read_from;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::parsed;

TEST(StreamPurposeTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<StreamPurpose>({
      {StreamPurpose::llm_response, "llm_response"},
      {StreamPurpose::tool_output, "tool_output"},
      {StreamPurpose::worker_partial, "worker_partial"},
      {StreamPurpose::peer_message, "peer_message"},
      {StreamPurpose::dag_events, "dag_events"},
  });
}

// Texts must match exactly, so hyphens or upper case fail, and an integer never selects a variant
// by position.
TEST(StreamPurposeTest, RefusesUnknownText) {
  expect_refused<StreamPurpose>({
      {"Hyphenated", Source::value, R"("llm-response")",
       "unknown variant `llm-response`, expected one of `llm_response`, `tool_output`, `worker_partial`, "
       "`peer_message`, `dag_events`"},
      {"UpperCase", Source::value, R"("DAG_EVENTS")",
       "unknown variant `DAG_EVENTS`, expected one of `llm_response`, `tool_output`, `worker_partial`, "
       "`peer_message`, `dag_events`"},
      {"IntegerNeverSelects", Source::value, "0", "invalid type: integer `0`, expected string or map"},
  });
}

TEST(StreamStatusTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<StreamStatus>({
      {StreamStatus::completed, "completed"},
      {StreamStatus::cancelled, "cancelled"},
      {StreamStatus::error, "error"},
  });
}

// Apart from a bare string, the accepted form is an object with a single key naming a variant and
// a null value. An unknown key, a non-null or object value, an empty object or a second key each
// fail with their own message. "canceled" with one l is refused. Column 8 in text is the end of
// the quoted "failed".
TEST(StreamStatusTest, RefusesInvalidInput) {
  expect_refused<StreamStatus>({
      {"Failed", Source::value, R"("failed")", "unknown variant `failed`, expected one of `completed`, `cancelled`, `error`"},
      {"OtherCase", Source::value, R"("Completed")",
       "unknown variant `Completed`, expected one of `completed`, `cancelled`, `error`"},
      {"AmericanSpelling", Source::value, R"("canceled")",
       "unknown variant `canceled`, expected one of `completed`, `cancelled`, `error`"},
      {"EmptyText", Source::value, R"("")", "unknown variant ``, expected one of `completed`, `cancelled`, `error`"},
      {"FailedInText", Source::text, R"("failed")",
       "unknown variant `failed`, expected one of `completed`, `cancelled`, `error` at line 1 column 8"},
      {"Integer", Source::value, "0", "invalid type: integer `0`, expected string or map"},
      {"Null", Source::value, "null", "invalid type: null, expected string or map"},
      {"Array", Source::value, R"(["completed"])", "invalid type: sequence, expected string or map"},
      {"ObjectWithUnknownKey", Source::value, R"({"failed":null})",
       "unknown variant `failed`, expected one of `completed`, `cancelled`, `error`"},
      {"ObjectWithNonNullValue", Source::value, R"({"completed":1})", "invalid type: integer `1`, expected unit"},
      {"ObjectWithEmptyObjectValue", Source::value, R"({"completed":{}})", "invalid type: map, expected unit"},
      {"EmptyObject", Source::value, "{}", "invalid value: map, expected map with a single key"},
      {"ObjectWithTwoKeys", Source::value, R"({"completed":null,"error":null})",
       "invalid value: map, expected map with a single key"},
  });
}

// Each signal is written both ways and read back from both. Priority 0 and 255 are the ends of the
// u8 range. Context data may be any JSON, including null or a string. It is kept as a value, so
// its keys come out sorted even in to_text.
TEST(SteerSignalTest, WritesKindThenItsField) {
  struct Case {
    std::string_view name;
    SteerSignal signal;
    std::string_view text;   // straight to text: "kind", then the field
    std::string_view value;  // as a JSON value: sorted keys
  };
  const std::vector<Case> cases = {
      {"Cancel", SteerSignal::Cancel{"user stopped"}, R"({"kind":"cancel","reason":"user stopped"})",
       R"({"kind":"cancel","reason":"user stopped"})"},
      {"PriorityZero", SteerSignal::Priority{0}, R"({"kind":"priority","level":0})", R"({"kind":"priority","level":0})"},
      {"PriorityHighest", SteerSignal::Priority{255}, R"({"kind":"priority","level":255})",
       R"({"kind":"priority","level":255})"},
      {"Context", SteerSignal::Context{parsed(R"({"b":1,"a":[true,0.5]})")},
       R"({"kind":"context","data":{"a":[true,0.5],"b":1}})", R"({"data":{"a":[true,0.5],"b":1},"kind":"context"})"},
      {"ContextNullData", SteerSignal::Context{Json(nullptr)}, R"({"kind":"context","data":null})",
       R"({"data":null,"kind":"context"})"},
      {"ContextTextData", SteerSignal::Context{Json("more detail")}, R"({"kind":"context","data":"more detail"})",
       R"({"data":"more detail","kind":"context"})"},
      {"Enough", SteerSignal::Enough{"that will do"}, R"({"kind":"enough","message":"that will do"})",
       R"({"kind":"enough","message":"that will do"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding::to_text(c.signal), c.text);
    EXPECT_EQ(json::dump(encoding::to_json(c.signal)), c.value);

    // Reading the direct text exercises the text reader, and both readers must rebuild an equal
    // signal.
    auto from_text = encoding::from_text<SteerSignal>(c.text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, c.signal);
    // The to_json value has sorted keys, so "data" comes before "kind" for a context signal, and
    // this read shows the value reader does not need kind first.
    auto from_value = encoding::from_json<SteerSignal>(encoding::to_json(c.signal));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, c.signal);
  }
}

// In an object the kind may come before or after the fields. Fields of other kinds and unknown
// keys are ignored, and in a value a repeated field keeps its last value. A null is a complete
// value for context data, not a missing field. In buffered sources an index selects the kind: 0
// cancel, 1 priority, 2 context, 3 enough, as the cases show.
TEST(SteerSignalTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view input;
    SteerSignal expected;
  };
  const std::vector<Case> cases = {
      {"KindFirst", Source::text, R"({"kind":"cancel","reason":"r"})", SteerSignal::Cancel{"r"}},
      {"KindLast", Source::text, R"({"reason":"r","kind":"cancel"})", SteerSignal::Cancel{"r"}},
      {"OtherKindsFieldsIgnored", Source::value, R"({"kind":"cancel","reason":"r","level":3,"message":"m"})",
       SteerSignal::Cancel{"r"}},
      {"UnknownKeysIgnored", Source::text, R"({"kind":"enough","at":{"t":[1,2]},"message":"m"})",
       SteerSignal::Enough{"m"}},
      {"LowestLevel", Source::value, R"({"kind":"priority","level":0})", SteerSignal::Priority{0}},
      {"HighestLevel", Source::text, R"({"kind":"priority","level":255})", SteerSignal::Priority{255}},
      {"ContextNullDataIsComplete", Source::value, R"({"kind":"context","data":null})",
       SteerSignal::Context{Json(nullptr)}},
      {"ContextObjectData", Source::text, R"({"data":{"b":[],"a":"x"},"kind":"context"})",
       SteerSignal::Context{parsed(R"({"a":"x","b":[]})")}},
      {"RepeatedFieldInValueKeepsLast", Source::value, R"({"kind":"enough","message":"a","message":"b"})",
       SteerSignal::Enough{"b"}},
      // Array form: the kind, then its one field.
      {"CancelArray", Source::value, R"(["cancel","r"])", SteerSignal::Cancel{"r"}},
      {"PriorityArray", Source::text, R"(["priority",7])", SteerSignal::Priority{7}},
      {"ContextArrayNullData", Source::value, R"(["context",null])", SteerSignal::Context{Json(nullptr)}},
      {"EnoughArray", Source::text, R"(["enough","m"])", SteerSignal::Enough{"m"}},
      // In buffered content the kind may be given by its index.
      {"BufferedIndexZero", Source::buffered, R"({"kind":0,"reason":"r"})", SteerSignal::Cancel{"r"}},
      {"BufferedIndexTwo", Source::buffered, R"({"kind":2,"data":{"a":1}})", SteerSignal::Context{parsed(R"({"a":1})")}},
      {"BufferedIndexInArray", Source::buffered, "[1,9]", SteerSignal::Priority{9}},
      {"BufferedTextIndexThree", Source::buffered_text, R"({"message":"m","kind":3})", SteerSignal::Enough{"m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signal = read_from<SteerSignal>(c.source, c.input);
    ASSERT_TRUE(signal.has_value()) << signal.error().text();
    EXPECT_EQ(*signal, c.expected);
  }
}

// What was read is written back normalised. An index becomes the kind's text, fields of other
// kinds are gone, and an array comes out as an object.
TEST(SteerSignalTest, WritesBackOnlyWhatItHolds) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view input;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"IndexWrittenAsText", Source::buffered, R"({"kind":2,"data":{"a":1}})", R"({"kind":"context","data":{"a":1}})"},
      {"OtherKindsFieldDropped", Source::value, R"({"kind":"cancel","reason":"r","level":3})",
       R"({"kind":"cancel","reason":"r"})"},
      {"ArrayWrittenAsObject", Source::text, R"(["priority",200])", R"({"kind":"priority","level":200})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signal = read_from<SteerSignal>(c.source, c.input);
    ASSERT_TRUE(signal.has_value()) << signal.error().text();
    EXPECT_EQ(encoding::to_text(*signal), c.text);
  }
}

// In text a repeated kind is reported at the end of the second "kind" key, column 23. A repeated
// field or an out-of-range level is reported only at the closing brace, columns 43 and 31, once
// the object is complete. A numeric kind in text is reported at the number, column 9. For arrays
// the length counts elements after the kind, so ["enough","a","b"] has length 2.
TEST(SteerSignalTest, RefusesInvalidInput) {
  // An unknown kind lists all four kinds in index order.
  constexpr std::string_view kUnknownStop =
      "unknown variant `stop`, expected one of `cancel`, `priority`, `context`, `enough`";
  // A numeric kind fails outside buffered sources, and inside them only 0 to 3 pass. Negative,
  // fractional, boolean and null kinds are not variant identifiers. An empty array lacks a kind
  // just as an empty object does.
  expect_refused<SteerSignal>({
      // Only an object or an array is a signal.
      {"BareKindText", Source::value, R"("cancel")",
       R"(invalid type: string "cancel", expected internally tagged enum SteerSignal)"},
      {"BareKindTextInText", Source::text, R"("cancel")",
       R"(invalid type: string "cancel", expected internally tagged enum SteerSignal at line 1 column 8)"},
      {"Integer", Source::value, "3", "invalid type: integer `3`, expected internally tagged enum SteerSignal"},
      {"Null", Source::value, "null", "invalid type: null, expected internally tagged enum SteerSignal"},
      // The kind.
      {"EmptyObject", Source::value, "{}", "missing field `kind`"},
      {"EmptyArray", Source::value, "[]", "missing field `kind`"},
      {"NoKind", Source::value, R"({"reason":"r"})", "missing field `kind`"},
      {"UnknownKind", Source::value, R"({"kind":"stop","reason":"r"})", kUnknownStop},
      {"UnknownKindInArray", Source::value, R"(["stop","r"])", kUnknownStop},
      {"KindInOtherCase", Source::value, R"({"kind":"Cancel","reason":"r"})",
       "unknown variant `Cancel`, expected one of `cancel`, `priority`, `context`, `enough`"},
      {"IndexOutsideBufferedContent", Source::value, R"({"kind":2,"data":1})",
       "invalid type: integer `2`, expected variant identifier"},
      {"IndexInText", Source::text, R"({"kind":2,"data":1})",
       "invalid type: integer `2`, expected variant identifier at line 1 column 9"},
      {"IndexPastLastKind", Source::buffered, R"({"kind":4,"data":1})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"IndexPastLastKindInArray", Source::buffered, R"([4,"x"])",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"NegativeIndex", Source::buffered, R"({"kind":-1,"reason":"r"})",
       "invalid type: integer `-1`, expected variant identifier"},
      {"FractionalIndex", Source::buffered, R"({"kind":1.0,"level":1})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {"BooleanKind", Source::value, R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {"NullKind", Source::buffered, R"({"kind":null})", "invalid type: null, expected variant identifier"},
      // Each kind's one field is required.
      {"CancelWithoutReason", Source::value, R"({"kind":"cancel","message":"m"})", "missing field `reason`"},
      {"PriorityWithoutLevel", Source::value, R"({"kind":"priority","reason":"r"})", "missing field `level`"},
      {"ContextWithoutData", Source::value, R"({"kind":"context"})", "missing field `data`"},
      {"EnoughWithoutMessage", Source::value, R"({"kind":"enough"})", "missing field `message`"},
      // The level is an unsigned 8-bit integer.
      {"Level256", Source::value, R"({"kind":"priority","level":256})", "invalid value: integer `256`, expected u8"},
      {"LevelNegative", Source::value, R"({"kind":"priority","level":-1})", "invalid value: integer `-1`, expected u8"},
      {"LevelFraction", Source::value, R"({"kind":"priority","level":1.5})",
       "invalid type: floating point `1.5`, expected u8"},
      {"LevelText", Source::value, R"({"kind":"priority","level":"5"})", R"(invalid type: string "5", expected u8)"},
      {"LevelNull", Source::value, R"({"kind":"priority","level":null})", "invalid type: null, expected u8"},
      {"Level256InText", Source::text, R"({"kind":"priority","level":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 31"},
      {"ReasonNotText", Source::value, R"({"kind":"cancel","reason":7})", "invalid type: integer `7`, expected a string"},
      // Array form: exactly one element after the kind.
      {"CancelArrayWithoutField", Source::value, R"(["cancel"])",
       "invalid length 0, expected struct variant SteerSignal::Cancel with 1 element"},
      {"PriorityArrayWithoutField", Source::value, R"(["priority"])",
       "invalid length 0, expected struct variant SteerSignal::Priority with 1 element"},
      {"ContextArrayWithoutField", Source::value, R"(["context"])",
       "invalid length 0, expected struct variant SteerSignal::Context with 1 element"},
      {"EnoughArrayWithoutField", Source::value, R"(["enough"])",
       "invalid length 0, expected struct variant SteerSignal::Enough with 1 element"},
      {"ArrayWithTwoFields", Source::value, R"(["enough","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"ArrayWithLevelTooLarge", Source::value, R"(["priority",300])", "invalid value: integer `300`, expected u8"},
      // Repeated keys are seen where the text is read.
      {"RepeatedFieldInText", Source::text, R"({"kind":"cancel","reason":"a","reason":"b"})",
       "duplicate field `reason` at line 1 column 43"},
      {"RepeatedKindInText", Source::text, R"({"kind":"cancel","kind":"cancel","reason":"a"})",
       "duplicate field `kind` at line 1 column 23"},
      {"RepeatedFieldInBufferedText", Source::buffered_text, R"({"kind":"enough","message":"a","message":"b"})",
       "duplicate field `message`"},
      {"RepeatedKindInBufferedText", Source::buffered_text, R"({"kind":3,"message":"a","kind":3})",
       "duplicate field `kind`"},
  });
}

}  // namespace
}  // namespace agent_proto
