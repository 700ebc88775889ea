/*
 * Checks that a ContentBlock is written and read back unchanged; the block's "type" names one of
 * text, image, tool_use, tool_result or thinking. Written straight to text, a block puts "type"
 * first and then its variant's fields in declaration order. Built as a JSON value, its keys come
 * out sorted. Reading accepts either key order and an array form led by the tag, and buffered
 * sources also accept the variant's position as the tag. Every other input is refused with an
 * exact message, which carries a line and column when read from text. Lists of blocks keep their
 * order and fail on their first bad element.
 */
#include "agent_proto/types/content_block.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Failure output shows a block as its JSON text.
[[maybe_unused]] static void PrintTo(const ContentBlock& block, std::ostream* os) { *os << encoding::to_text(block); }

namespace {

using test_support::Source;
using test_support::read_from;
using test_support::parsed;

using Blocks = std::vector<ContentBlock>;

// Builders that wrap each variant in a ContentBlock, so the case tables stay short.
ContentBlock text_block(std::string text) { return ContentBlock::Text{std::move(text)}; }
ContentBlock image(std::string data, std::string mime_type) {
  return ContentBlock::Image{std::move(data), std::move(mime_type)};
}
// The input is parsed from JSON text, so the block holds a JSON value rather than a string. When
// written, its object keys are sorted: {"query":"cats","limit":3} becomes
// {"limit":3,"query":"cats"} even in the type-first text form.
ContentBlock tool_use(std::string id, std::string name, std::string_view input) {
  return ContentBlock::ToolUse{std::move(id), std::move(name), parsed(input)};
}
// Pass false here to match a tool_result read without an is_error key, because that key reads as
// false.
ContentBlock tool_result(std::string tool_use_id, std::string content, bool is_error) {
  return ContentBlock::ToolResult{std::move(tool_use_id), std::move(content), is_error};
}
ContentBlock thinking(std::string text) { return ContentBlock::Thinking{std::move(text)}; }

// Each case is checked five ways. Both written forms must match exactly, and the type-first text,
// the sorted text and the JSON value must each read back equal to the original block.
TEST(ContentBlockTest, WritesTypeFirstThenEveryField) {
  struct Case {
    // Used only to label failures through SCOPED_TRACE.
    std::string_view name;
    ContentBlock block;
    std::string_view text;   // straight to text: "type", then declaration order
    std::string_view value;  // as a JSON value: sorted keys
  };
  // EmptyText shows that an empty string is still written. Thinking shows that newlines and quotes
  // are escaped in both forms.
  const std::vector<Case> cases = {
      {"Text", text_block("hello"), R"({"type":"text","text":"hello"})", R"({"text":"hello","type":"text"})"},
      {"EmptyText", text_block(""), R"({"type":"text","text":""})", R"({"text":"","type":"text"})"},
      {"Image", image("iVBORw0KGgo=", "image/png"), R"({"type":"image","data":"iVBORw0KGgo=","mime_type":"image/png"})",
       R"({"data":"iVBORw0KGgo=","mime_type":"image/png","type":"image"})"},
      {"ToolUse", tool_use("call_1", "search", R"({"query":"cats","limit":3})"),
       R"({"type":"tool_use","id":"call_1","name":"search","input":{"limit":3,"query":"cats"}})",
       R"({"id":"call_1","input":{"limit":3,"query":"cats"},"name":"search","type":"tool_use"})"},
      {"ToolUseWithNullInput", tool_use("call_2", "now", "null"),
       R"({"type":"tool_use","id":"call_2","name":"now","input":null})",
       R"({"id":"call_2","input":null,"name":"now","type":"tool_use"})"},
      {"ToolUseWithArrayInput", tool_use("c", "sum", "[1,2.5,\"x\"]"),
       R"({"type":"tool_use","id":"c","name":"sum","input":[1,2.5,"x"]})",
       R"({"id":"c","input":[1,2.5,"x"],"name":"sum","type":"tool_use"})"},
      {"ToolResultSucceeded", tool_result("call_1", "3 results", false),
       R"({"type":"tool_result","tool_use_id":"call_1","content":"3 results","is_error":false})",
       R"({"content":"3 results","is_error":false,"tool_use_id":"call_1","type":"tool_result"})"},
      {"ToolResultFailed", tool_result("call_1", "timeout", true),
       R"({"type":"tool_result","tool_use_id":"call_1","content":"timeout","is_error":true})",
       R"({"content":"timeout","is_error":true,"tool_use_id":"call_1","type":"tool_result"})"},
      {"Thinking", thinking("line one\nline \"two\""), R"({"type":"thinking","text":"line one\nline \"two\""})",
       R"({"text":"line one\nline \"two\"","type":"thinking"})"},
  };
  for (const auto& c : cases) {
    // Labels every failure below with the case name, since all cases run inside one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding::to_text(c.block), c.text);
    // json::dump writes object keys sorted, which puts "type" last for every variant in these
    // expected strings.
    EXPECT_EQ(json::dump(encoding::to_json(c.block)), c.value);

    auto from_text = encoding::from_text<ContentBlock>(c.text);
    // ASSERT returns from the whole test on failure, so later cases are skipped and the
    // dereference below only runs on a value. The streamed error text is shown only when the read
    // failed.
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, c.block);
    // The sorted form has "type" last, so this read proves that the tag need not come first.
    auto from_sorted = encoding::from_text<ContentBlock>(c.value);
    ASSERT_TRUE(from_sorted.has_value()) << from_sorted.error().text();
    EXPECT_EQ(*from_sorted, c.block);
    // Reads straight from the JSON value, with no text in between.
    auto from_value = encoding::from_json<ContentBlock>(encoding::to_json(c.block));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, c.block);
  }
}

// Values read from a JSON value keep the last of any repeated key, and fields that belong to other
// variants are skipped. Buffered sources also take the variant's position as the tag. Text is 0,
// tool_use 2 and thinking 4, the same order as the tag list in refusal messages, so {"type":4,...}
// reads as a thinking block and [2,...] as a tool_use.
TEST(ContentBlockTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view name;
    // Chooses the reading path that read_from takes: text, value, buffered or buffered_text.
    Source source;
    std::string_view input;
    ContentBlock expected;
  };
  const std::vector<Case> cases = {
      {"TypeFirst", Source::text, R"({"type":"text","text":"hi"})", text_block("hi")},
      {"TypeLast", Source::text, R"({"text":"hi","type":"text"})", text_block("hi")},
      {"TypeBetweenFields", Source::text, R"({"data":"d","type":"image","mime_type":"image/gif"})",
       image("d", "image/gif")},
      {"ValuesAreNotChecked", Source::value, R"({"type":"image","data":"","mime_type":"not/a-type"})",
       image("", "not/a-type")},
      {"ToolUseInputHeldAsRead", Source::text,
       R"({"type":"tool_use","id":"c1","name":"f","input":{"b":[true,null],"a":{"x":-1}}})",
       tool_use("c1", "f", R"({"a":{"x":-1},"b":[true,null]})")},
      {"ToolUseNullInput", Source::value, R"({"type":"tool_use","id":"c1","name":"f","input":null})",
       tool_use("c1", "f", "null")},
      {"ToolUseRepeatedKeyInsideInputKeepsLast", Source::text,
       R"({"type":"tool_use","id":"c1","name":"f","input":{"a":1,"a":2}})", tool_use("c1", "f", R"({"a":2})")},
      {"ToolResultWithoutIsError", Source::text, R"({"type":"tool_result","tool_use_id":"c1","content":"ok"})",
       tool_result("c1", "ok", false)},
      {"ToolResultWithIsError", Source::value,
       R"({"type":"tool_result","tool_use_id":"c1","content":"boom","is_error":true})",
       tool_result("c1", "boom", true)},
      {"ToolResultAnswersNoKnownCall", Source::value, R"({"type":"tool_result","tool_use_id":"","content":""})",
       tool_result("", "", false)},
      {"TextIgnoresOtherVariantsFields", Source::text, R"({"type":"text","id":"x","name":"y","text":"hi"})",
       text_block("hi")},
      {"ThinkingIgnoresUnknownKeys", Source::value, R"({"signature":"abc","type":"thinking","text":"hmm","is_error":1})",
       thinking("hmm")},
      {"RepeatedFieldInValueKeepsLast", Source::value, R"({"type":"text","text":"a","text":"b"})", text_block("b")},
      {"RepeatedTypeInValueKeepsLast", Source::value, R"({"type":"image","type":"text","text":"a"})",
       text_block("a")},
      {"IndentedText", Source::text, "{\n  \"type\": \"thinking\",\n  \"text\": \"hmm\"\n}\n", thinking("hmm")},
      // Array form: the tag, then the variant's fields in declaration order.
      {"ThinkingArray", Source::value, R"(["thinking","hmm"])", thinking("hmm")},
      {"TextArrayFromText", Source::text, R"(["text", "hi"])", text_block("hi")},
      {"ImageArray", Source::value, R"(["image","d","image/png"])", image("d", "image/png")},
      {"ToolUseArray", Source::text, R"(["tool_use","c1","f",{"x":1}])", tool_use("c1", "f", R"({"x":1})")},
      {"ToolResultArrayWithoutIsError", Source::value, R"(["tool_result","c1","ok"])", tool_result("c1", "ok", false)},
      {"ToolResultArrayWithIsError", Source::text, R"(["tool_result","c1","bad",true])",
       tool_result("c1", "bad", true)},
      // In buffered content the tag may be the variant's position.
      {"BufferedIndexTag", Source::buffered, R"({"type":4,"text":"r"})", thinking("r")},
      {"BufferedIndexTagInArray", Source::buffered, R"([2,"c1","f",null])", tool_use("c1", "f", "null")},
      {"BufferedTextIndexTag", Source::buffered_text, R"({"text":"t","type":0})", text_block("t")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = read_from<ContentBlock>(c.source, c.input);
    ASSERT_TRUE(block.has_value()) << block.error().text();
    // In ToolUseInputHeldAsRead the input compares equal to a parsed value whose keys were written
    // in another order.
    EXPECT_EQ(*block, c.expected);
  }
}

// Reading and then writing gives the type-first form. A missing is_error comes out as false, keys
// from other variants are dropped, keys return to declaration order, and an array-form block is
// written as an object.
TEST(ContentBlockTest, WritesBackOnlyWhatItHolds) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"MissingIsErrorWrittenAsFalse", R"({"type":"tool_result","tool_use_id":"c1","content":"ok"})",
       R"({"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false})"},
      {"NullInputWrittenAsNull", R"({"input":null,"name":"f","id":"c1","type":"tool_use"})",
       R"({"type":"tool_use","id":"c1","name":"f","input":null})"},
      {"OtherVariantsFieldsDropped", R"({"type":"text","id":"x","name":"y","text":"hi"})",
       R"({"type":"text","text":"hi"})"},
      {"ArrayFormWrittenAsObject", R"(["thinking","hmm"])", R"({"type":"thinking","text":"hmm"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = encoding::from_text<ContentBlock>(c.input);
    ASSERT_TRUE(block.has_value()) << block.error().text();
    EXPECT_EQ(encoding::to_text(*block), c.text);
  }
}

// A held-back field is only type-checked once the tag is known. In BadTagBeforeBadField the bad
// tag is reported at column 24, the closing quote of "bogus", before the integer under "text" is
// looked at. Reading from text also refuses repeated keys that reading from a value would resolve
// to the last one.
TEST(ContentBlockTest, RefusesInvalidInput) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view input;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      // Only an object or an array is a block.
      {"Text", Source::value, R"("text")", R"(invalid type: string "text", expected internally tagged enum ContentBlock)"},
      {"Integer", Source::value, "5", "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {"Boolean", Source::value, "true", "invalid type: boolean `true`, expected internally tagged enum ContentBlock"},
      {"Null", Source::value, "null", "invalid type: null, expected internally tagged enum ContentBlock"},
      // The tag.
      {"EmptyObject", Source::value, "{}", "missing field `type`"},
      {"EmptyArray", Source::value, "[]", "missing field `type`"},
      {"NoType", Source::value, R"({"text":"hi"})", "missing field `type`"},
      {"TagInOtherCase", Source::value, R"({"type":"Text","text":"hi"})",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result`, `thinking`"},
      {"UnknownTagInArray", Source::value, R"(["video","x"])",
       "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result`, `thinking`"},
      {"NullTag", Source::value, R"({"type":null,"text":"hi"})", "invalid type: null, expected variant identifier"},
      {"IntegerTagInValue", Source::value, R"({"type":0,"text":"hi"})",
       "invalid type: integer `0`, expected variant identifier"},
      {"IntegerTagInArray", Source::value, R"([1,"d","m"])", "invalid type: integer `1`, expected variant identifier"},
      {"IndexPastLastVariant", Source::buffered, R"({"type":5,"text":"hi"})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      // The tag is read before any held-back field.
      {"BadTagBeforeBadField", Source::text, R"({"text":5,"type":"bogus"})",
       "unknown variant `bogus`, expected one of `text`, `image`, `tool_use`, `tool_result`, `thinking` at line 1 column 24"},
      {"BadFieldAfterTag", Source::value, R"({"text":5,"type":"text"})",
       "invalid type: integer `5`, expected a string"},
      // Fields.
      {"ToolResultContentArray", Source::value,
       R"({"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"a"}]})",
       "invalid type: sequence, expected a string"},
      {"ToolResultContentObject", Source::value, R"({"type":"tool_result","tool_use_id":"c1","content":{"text":"a"}})",
       "invalid type: map, expected a string"},
      {"IsErrorNull", Source::value, R"({"type":"tool_result","tool_use_id":"c1","content":"x","is_error":null})",
       "invalid type: null, expected a boolean"},
      {"IsErrorText", Source::value, R"({"type":"tool_result","tool_use_id":"c1","content":"x","is_error":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"IsErrorInteger", Source::value, R"({"type":"tool_result","tool_use_id":"c1","content":"x","is_error":0})",
       "invalid type: integer `0`, expected a boolean"},
      {"ToolUseWithoutInput", Source::value, R"({"type":"tool_use","id":"c1","name":"f"})", "missing field `input`"},
      {"ToolUseWithoutIdAndInput", Source::value, R"({"type":"tool_use","name":"f"})", "missing field `id`"},
      {"ImageWithoutMimeType", Source::value, R"({"type":"image","data":"d"})", "missing field `mime_type`"},
      {"ToolResultWithoutContent", Source::value, R"({"type":"tool_result","tool_use_id":"c1","is_error":true})",
       "missing field `content`"},
      {"NullText", Source::value, R"({"type":"thinking","text":null})", "invalid type: null, expected a string"},
      {"NullToolName", Source::value, R"({"type":"tool_use","id":"c1","name":null,"input":1})",
       "invalid type: null, expected a string"},
      {"NumericImageData", Source::value, R"({"type":"image","data":1.5,"mime_type":"m"})",
       "invalid type: floating point `1.5`, expected a string"},
      // Array form.
      {"ToolUseArrayOfTwo", Source::value, R"(["tool_use","c1","f"])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {"TextArrayWithoutField", Source::value, R"(["text"])",
       "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {"ThinkingArrayWithoutField", Source::value, R"(["thinking"])",
       "invalid length 0, expected struct variant ContentBlock::Thinking with 1 element"},
      {"ImageArrayOfOne", Source::value, R"(["image","d"])",
       "invalid length 1, expected struct variant ContentBlock::Image with 2 elements"},
      {"ToolResultArrayOfOne", Source::value, R"(["tool_result","c1"])",
       "invalid length 1, expected struct variant ContentBlock::ToolResult with 3 elements"},
      {"TextArrayOfTwo", Source::value, R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"ToolResultArrayOfFour", Source::value, R"(["tool_result","c1","x",false,"more"])",
       "invalid length 4, expected 3 elements in sequence"},
      {"ArrayWithBadField", Source::value, R"(["tool_result","c1","x","no"])",
       R"(invalid type: string "no", expected a boolean)"},
      // Repeated keys are seen where the text is read; a repeated field fails before its value is read.
      {"RepeatedTextInText", Source::text, R"({"type":"text","text":"a","text":"b"})",
       "duplicate field `text` at line 1 column 37"},
      {"RepeatedTextInBufferedText", Source::buffered_text, R"({"type":"text","text":"a","text":"b"})",
       "duplicate field `text`"},
      {"RepeatedFieldWithBadValue", Source::text, R"({"type":"text","text":"a","text":5})",
       "duplicate field `text` at line 1 column 35"},
      {"RepeatedTypeInText", Source::text, R"({"type":"text","type":"text","text":"a"})",
       "duplicate field `type` at line 1 column 21"},
      {"RepeatedTypeInBufferedText", Source::buffered_text, R"({"type":"text","text":"a","type":"text"})",
       "duplicate field `type`"},
      // Errors from text carry their position; a failure inside the block is placed at its end.
      {"TextInText", Source::text, R"("text")",
       R"(invalid type: string "text", expected internally tagged enum ContentBlock at line 1 column 6)"},
      {"IntegerTagInText", Source::text, R"({"type":7,"text":"a"})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"ToolResultContentArrayInText", Source::text,
       R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"}]})",
       "invalid type: sequence, expected a string at line 1 column 80"},
      {"TextArrayOfTwoInText", Source::text, R"(["text","a","b"])",
       "invalid length 2, expected 1 element in sequence at line 1 column 16"},
      {"EmptyObjectInText", Source::text, "{ }", "missing field `type` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = read_from<ContentBlock>(c.source, c.input);
    // The streamed message is only built when the assertion fails, which happens only when a block
    // was read, so the dereference always has a value.
    ASSERT_FALSE(block.has_value()) << "read " << encoding::to_text(*block);
    // The whole error text is compared, position included. For EmptyObjectInText, "{ }" reports
    // the missing tag at column 3, the closing brace.
    EXPECT_EQ(block.error().text(), c.error);
  }
}

// A list is written as a JSON array of type-first blocks in list order. It reads back equal from
// text and from a JSON value.
TEST(ContentBlockTest, ReadsAndWritesListsInOrder) {
  const Blocks blocks = {thinking("plan"), text_block("answer"), tool_use("c1", "f", R"({"q":1})"),
                         tool_result("c1", "done", false), image("d", "image/png")};
  const std::string_view text =
      R"([{"type":"thinking","text":"plan"},{"type":"text","text":"answer"},)"
      R"({"type":"tool_use","id":"c1","name":"f","input":{"q":1}},)"
      R"({"type":"tool_result","tool_use_id":"c1","content":"done","is_error":false},)"
      R"({"type":"image","data":"d","mime_type":"image/png"}])";
  EXPECT_EQ(encoding::to_text(blocks), text);

  auto from_text = encoding::from_text<Blocks>(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
  EXPECT_EQ(*from_text, blocks);
  auto from_value = encoding::from_json<Blocks>(encoding::to_json(blocks));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_value, blocks);
}

// Reading a list stops at the first element that fails, so the second element's missing mime_type
// is reported, not the third element's unknown tag. From text, the error sits at column 55, the
// closing brace of that second element.
TEST(ContentBlockTest, ListFailsWithFirstFailingElement) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view input;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"FromValue", Source::value, R"([{"type":"text","text":"a"},{"type":"image","data":"d"},{"type":"bogus"}])",
       "missing field `mime_type`"},
      {"FromText", Source::text, R"([{"type":"text","text":"a"},{"type":"image","data":"d"},{"type":"bogus"}])",
       "missing field `mime_type` at line 1 column 55"},
      {"ElementNotABlock", Source::value, R"([{"type":"text","text":"a"},"b"])",
       R"(invalid type: string "b", expected internally tagged enum ContentBlock)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = read_from<Blocks>(c.source, c.input);
    ASSERT_FALSE(blocks.has_value()) << "read " << encoding::to_text(*blocks);
    EXPECT_EQ(blocks.error().text(), c.error);
  }
}

// The indented layout puts each key on its own line, indents two spaces per level and writes ": "
// between key and value. It ends without a newline and still sorts the keys inside the tool input.
TEST(ContentBlockTest, WritesIndentedTextThatReadsBack) {
  const ContentBlock block = tool_use("call_1", "search", R"({"query":"cats","limit":3})");
  // json::Layout::indented selects the multi-line form. Without a layout, to_text writes the
  // compact form used in the other tests.
  const std::string text = encoding::to_text(block, json::Layout::indented);
  EXPECT_EQ(text,
            "{\n"
            "  \"type\": \"tool_use\",\n"
            "  \"id\": \"call_1\",\n"
            "  \"name\": \"search\",\n"
            "  \"input\": {\n"
            "    \"limit\": 3,\n"
            "    \"query\": \"cats\"\n"
            "  }\n"
            "}");
  auto read = encoding::from_text<ContentBlock>(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, block);
}

}  // namespace
}  // namespace agent_proto
