/*
 * Tests the session JSON codec: writing a Session in indented, compact and JSON-value form,
 * reading it back from text or from a parsed value, and summarising sessions into SessionMeta
 * lists. Most read tests give one input to both read_session_text and read_session_value, so the
 * two readers must accept the same sessions and agree on the result. Text errors end with a line
 * and column, while value errors carry only the message. The support helpers (chain_session,
 * text_node, at, parsed) build the fixtures and instants.
 */
#include "agent_sessions/model/session_json.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sessions.hpp"
#include "support/sources.hpp"

namespace agent_sessions::model {
namespace {

using agent_proto::Json;
using agent_proto::json::dump;
using agent_proto::test_support::parsed;
using test_support::at;
using test_support::text_node;

// A session that uses every field and every kind of content block.
Session full_session() {
  // The id and the text hold a non-ASCII letter, a quote, a backslash and a newline, so every
  // written form must escape them and read them back unchanged.
  Session s = test_support::chain_session("s-\u00e9\"1", 3, "line\nbreak \\ \"quoted\"");
  MessageNode tools;
  tools.id = "t";
  tools.parent_id = "n2";
  tools.role = agent_proto::Role::assistant;
  tools.content.push_back(agent_proto::ContentBlock::Thinking{"hmm"});
  // The tool input is a nested object holding a string and an integer, so member values and number
  // kinds must survive each round trip.
  tools.content.push_back(agent_proto::ContentBlock::ToolUse{"u1", "search", Json{{"q", "x"}, {"n", 3}}});
  tools.content.push_back(agent_proto::ContentBlock::ToolResult{"u1", "found", true});
  tools.content.push_back(agent_proto::ContentBlock::Image{"aGk=", "image/png"});
  // A microsecond fraction here and a nanosecond fraction on the next node check that timestamps
  // keep their full precision in every form.
  tools.metadata.timestamp = at("2025-01-02T03:04:05.000001Z");
  tools.metadata.branch_label = "tools";
  s.nodes.emplace("t", std::move(tools));
  s.nodes.emplace("empty", text_node("empty", "t", agent_proto::Role::system, "", at("2025-01-02T03:04:05.000000001Z")));
  // Clearing the content leaves an empty array, which must be written and read back as empty
  // rather than dropped.
  s.nodes.at("empty").content.clear();
  s.checkpoints.emplace("start", "n0");
  // A checkpoint named by the empty string must survive as an object key.
  s.checkpoints.emplace("", "t");
  return s;
}

TEST(SessionJsonTest, OneSessionReadsBackEqualFromEachWrittenForm) {
  const Session session = full_session();
  const std::string indented = write_session_indented(session);
  const std::string compact = write_session_compact(session);
  // The payload form is the JSON value dumped with sorted members, unlike the two text writers,
  // which keep declaration order.
  const std::string payload = dump(session_to_json(session));
  struct Case {
    std::string_view name;
    // A reference is enough because the three strings above outlive the loop.
    const std::string& text;
  };
  for (const auto& c : std::vector<Case>{{"Indented", indented}, {"Compact", compact}, {"Payload", payload}}) {
    SCOPED_TRACE(c.name);
    auto from_text = read_session_text(c.text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, session);
    auto from_value = read_session_value(parsed(c.text));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, session);
  }
  // The three differ only in layout and member order.
  EXPECT_TRUE(agent_proto::json::exact_equal(parsed(indented), parsed(compact)));
  // Parsing the indented text must give exactly the value that session_to_json builds directly.
  EXPECT_TRUE(agent_proto::json::exact_equal(parsed(indented), session_to_json(session)));
}

// One node and one checkpoint, so that the maps have only one order.
Session small_session() {
  Session s;
  s.id = "s1";
  s.created_at = at("2025-01-02T03:04:05Z");
  s.updated_at = at("2025-01-02T03:04:05.120Z");
  auto node = text_node("n0", std::nullopt, agent_proto::Role::user, "hi", at("2025-01-02T03:04:05.000120Z"));
  // The five fields appear below as tokens_in 1, tokens_out 2, cache_read_tokens 3,
  // cache_write_tokens 4 and cost_usd 0.5.
  node.metadata.usage = agent_proto::UsageStats{1, 2, 3, 4, 0.5};
  s.nodes.emplace("n0", std::move(node));
  s.active_branch = "n0";
  s.checkpoints.emplace("cp", "n0");
  return s;
}

TEST(SessionJsonTest, WritesDeclarationOrderToTextAndSortedMembersToValues) {
  const Session session = small_session();
  // The indented form uses two-space steps, ": " after keys and no trailing newline. Absent
  // optionals such as root_id and the node's parent_id are omitted rather than written as null.
  EXPECT_EQ(write_session_indented(session),
            "{\n"
            "  \"id\": \"s1\",\n"
            "  \"created_at\": \"2025-01-02T03:04:05Z\",\n"
            "  \"updated_at\": \"2025-01-02T03:04:05.120Z\",\n"
            "  \"nodes\": {\n"
            "    \"n0\": {\n"
            "      \"id\": \"n0\",\n"
            "      \"role\": \"user\",\n"
            "      \"content\": [\n"
            "        {\n"
            "          \"type\": \"text\",\n"
            "          \"text\": \"hi\"\n"
            "        }\n"
            "      ],\n"
            "      \"metadata\": {\n"
            "        \"timestamp\": \"2025-01-02T03:04:05.000120Z\",\n"
            "        \"usage\": {\n"
            "          \"tokens_in\": 1,\n"
            "          \"tokens_out\": 2,\n"
            "          \"cache_read_tokens\": 3,\n"
            "          \"cache_write_tokens\": 4,\n"
            "          \"cost_usd\": 0.5\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"active_branch\": \"n0\",\n"
            "  \"checkpoints\": {\n"
            "    \"cp\": \"n0\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_session_compact(session),
            R"({"id":"s1","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05.120Z","nodes":)"
            R"({"n0":{"id":"n0","role":"user","content":[{"type":"text","text":"hi"}],"metadata":)"
            R"({"timestamp":"2025-01-02T03:04:05.000120Z","usage":{"tokens_in":1,"tokens_out":2,)"
            R"("cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5}}}},"active_branch":"n0",)"
            R"("checkpoints":{"cp":"n0"}})");
  // The value form sorts members by key at every level: active_branch comes first at the top, and
  // cache_read_tokens comes first inside usage.
  EXPECT_EQ(dump(session_to_json(session)),
            R"({"active_branch":"n0","checkpoints":{"cp":"n0"},"created_at":"2025-01-02T03:04:05Z","id":"s1",)"
            R"("nodes":{"n0":{"content":[{"text":"hi","type":"text"}],"id":"n0","metadata":{"timestamp":)"
            R"("2025-01-02T03:04:05.000120Z","usage":{"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5,)"
            R"("tokens_in":1,"tokens_out":2}},"role":"user"}},"updated_at":"2025-01-02T03:04:05.120Z"})");
}

// With no nodes or checkpoints, both maps are still written as {}, while the absent active_branch
// is left out.
TEST(SessionJsonTest, EmptyMapsAreWrittenAsEmptyObjects) {
  Session session;
  session.id = "e";
  session.created_at = at("2025-01-02T03:04:05Z");
  session.updated_at = session.created_at;
  EXPECT_EQ(write_session_indented(session),
            "{\n  \"id\": \"e\",\n  \"created_at\": \"2025-01-02T03:04:05Z\",\n"
            "  \"updated_at\": \"2025-01-02T03:04:05Z\",\n  \"nodes\": {},\n  \"checkpoints\": {}\n}");
}

TEST(SessionJsonTest, TimestampsKeepTheFewestFractionDigitsThatHoldThem) {
  struct Case {
    std::chrono::nanoseconds past_second;
    std::string_view written;
  };
  // Fraction digits come only in groups of three. 0 ns gives no fraction, 120 ms gives ".120"
  // rather than ".12", 1 µs needs six digits, and 7 ns needs nine. 123456780 ns keeps its trailing
  // zero because nine digits is the smallest group that holds it.
  const std::vector<Case> cases = {
      {std::chrono::nanoseconds(0), "2025-01-02T03:04:05Z"},
      {std::chrono::milliseconds(120), "2025-01-02T03:04:05.120Z"},
      {std::chrono::microseconds(1), "2025-01-02T03:04:05.000001Z"},
      {std::chrono::nanoseconds(7), "2025-01-02T03:04:05.000000007Z"},
      {std::chrono::nanoseconds(123456780), "2025-01-02T03:04:05.123456780Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Session session;
    session.id = "t";
    session.created_at = at("2025-01-02T03:04:05Z") + c.past_second;
    session.updated_at = session.created_at;
    const Json value = session_to_json(session);
    // The value form holds the same timestamp string as the text forms.
    EXPECT_EQ(value.at("created_at"), c.written);
    // Reading the compact text back must give the exact same instant, down to the nanosecond.
    auto back = read_session_text(write_session_compact(session));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->created_at, session.created_at);
  }
}

// Reads `input` from text and, when it parses, from a JSON value too; both must give the same
// session, which is then written compactly.
struct ReadCase {
  std::string_view name;
  std::string_view input;
  std::string_view written;  // compact text of the session read
};

TEST(SessionJsonTest, ReadsWhatThePartsOfASessionAllow) {
  // Required members alone give empty maps. Null optionals read as absent. Unknown members are
  // dropped at any depth, including "ID", which differs from "id" only in case. Offsets are moved
  // to UTC: +02:00 turns 03:04:05 into 01:04:05Z, and -01:30 turns 03:04:05.5 into 04:34:05.500Z.
  // A repeated key inside the nodes or checkpoints map keeps its last value, while a repeated
  // struct member is refused.
  const std::vector<ReadCase> cases = {
      {"OnlyTheRequiredMembers", R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z"})",
       R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","nodes":{},)"
       R"("checkpoints":{}})"},
      {"NullOptionalsReadAsAbsent",
       R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","root_id":null,)"
       R"("active_branch":null,"nodes":{"x":{"id":"x","parent_id":null,"role":"system","content":[],)"
       R"("metadata":{"timestamp":"2025-01-02T03:04:05Z","model":null,"usage":null,"branch_label":null}}}})",
       R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","nodes":{"x":)"
       R"({"id":"x","role":"system","content":[],"metadata":{"timestamp":"2025-01-02T03:04:05Z"}}},)"
       R"("checkpoints":{}})"},
      {"UnknownMembersAreDropped",
       R"({"extra":[1,{"deep":null}],"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":)"
       R"("2025-01-02T03:04:05Z","nodes":{"x":{"ID":1,"id":"x","role":"user","content":[],"metadata":)"
       R"({"timestamp":"2025-01-02T03:04:05Z","note":"n"},"tags":[]}},"version":2})",
       R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","nodes":{"x":)"
       R"({"id":"x","role":"user","content":[],"metadata":{"timestamp":"2025-01-02T03:04:05Z"}}},)"
       R"("checkpoints":{}})"},
      {"OffsetsAreConvertedToUtc",
       R"({"id":"a","created_at":"2025-01-02T03:04:05+02:00","updated_at":"2025-01-02T03:04:05.5-01:30"})",
       R"({"id":"a","created_at":"2025-01-02T01:04:05Z","updated_at":"2025-01-02T04:34:05.500Z","nodes":{},)"
       R"("checkpoints":{}})"},
      {"FractionDigitsZeroThreeSixNine",
       R"({"id":"a","created_at":"2025-01-02T03:04:05.000Z","updated_at":"2025-01-02T03:04:05.000001Z",)"
       R"("nodes":{"x":{"id":"x","role":"user","content":[],"metadata":{"timestamp":)"
       R"("2025-01-02T03:04:05.000000001Z"}},"y":{"id":"y","role":"user","content":[],"metadata":{"timestamp":)"
       R"("2025-01-02T03:04:05.100Z"}}}})",
       ""},
      {"RepeatedNodeAndCheckpointKeepTheirLastValue",
       R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","nodes":{"x":)"
       R"({"id":"1","role":"user","content":[],"metadata":{"timestamp":"2025-01-02T03:04:05Z"}},"x":)"
       R"({"id":"2","role":"user","content":[],"metadata":{"timestamp":"2025-01-02T03:04:05Z"}}},)"
       R"("checkpoints":{"c":"1","c":"2"}})",
       R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","nodes":{"x":)"
       R"({"id":"2","role":"user","content":[],"metadata":{"timestamp":"2025-01-02T03:04:05Z"}}},)"
       R"("checkpoints":{"c":"2"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = read_session_text(c.input);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    auto from_value = read_session_value(parsed(c.input));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    // Both readers must build equal sessions from the same input, whatever the case.
    EXPECT_EQ(*from_text, *from_value);
    // An empty expected text checks only that the input reads; the fraction case is pinned to
    // exact instants by the next test.
    if (!c.written.empty()) {
      EXPECT_EQ(write_session_compact(*from_text), c.written);
    }
  }
}

// ".000Z" reads as the whole second, ".000001Z" lies 1 µs after it and ".000000001Z" lies 1 ns
// after it, so the number of fraction digits does not change the instant.
TEST(SessionJsonTest, FractionDigitsReadAsTheSameInstants) {
  auto session = read_session_text(
      R"({"id":"a","created_at":"2025-01-02T03:04:05.000Z","updated_at":"2025-01-02T03:04:05.000001Z",)"
      R"("nodes":{"x":{"id":"x","role":"user","content":[],"metadata":{"timestamp":"2025-01-02T03:04:05.000000001Z"}}}})");
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(session->created_at, at("2025-01-02T03:04:05Z"));
  EXPECT_EQ(session->updated_at - session->created_at, std::chrono::microseconds(1));
  EXPECT_EQ(session->nodes.at("x").metadata.timestamp - session->created_at, std::chrono::nanoseconds(1));
}

// `input` must fail from text with `from_text` (message and position) and, when it is valid
// JSON, from a JSON value with `from_value` (no position).
struct ErrorCase {
  std::string_view name;
  std::string_view input;
  std::string_view from_text;
  std::string_view from_value;  // empty: the input is not read as a value
};

constexpr std::string_view kTimes = R"("created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z")";

// The members are appended after the two times, so each argument must start with a comma.
std::string session_with(std::string_view members) {
  return R"({"id":"a",)" + std::string(kTimes) + std::string(members) + "}";
}

TEST(SessionJsonTest, RefusesMalformedSessionsWithTheReadersTexts) {
  const std::string node_without_content =
      session_with(R"(,"nodes":{"x":{"id":"x","role":"user","metadata":{"timestamp":"2025-01-02T03:04:05Z"}}})");
  const std::string node_without_metadata = session_with(R"(,"nodes":{"x":{"id":"x","role":"user","content":[]}})");
  const std::string metadata_without_timestamp =
      session_with(R"(,"nodes":{"x":{"id":"x","role":"user","content":[],"metadata":{"model":"m"}}})");
  const std::string bad_role = session_with(
      R"(,"nodes":{"x":{"id":"x","role":"robot","content":[],"metadata":{"timestamp":"2025-01-02T03:04:05Z"}}})");
  const std::string node_as_array = session_with(R"(,"nodes":{"x":["x",null,"user",[],{}]})");
  const std::string metadata_as_array =
      session_with(R"(,"nodes":{"x":{"id":"x","role":"user","content":[],"metadata":["2025-01-02T03:04:05Z"]}})");
  const std::string nodes_null = session_with(R"(,"nodes":null)");
  const std::string checkpoint_number = session_with(R"(,"checkpoints":{"c":5})");
  const std::string checkpoints_null = session_with(R"(,"checkpoints":null)");
  const std::string duplicate_id = R"({"id":"a","id":"b",)" + std::string(kTimes) + "}";
  const std::string duplicate_in_node = session_with(
      "\n,\"nodes\":{\"x\":{\"id\":\"x\",\"role\":\"user\",\"role\":\"user\",\"content\":[],\"metadata\":{}}}");
  const std::string bad_usage = session_with(
      R"(,"nodes":{"x":{"id":"x","role":"user","content":[],"metadata":{"timestamp":"2025-01-02T03:04:05Z",)"
      R"("usage":{"tokens_in":1}}}})");
  const std::string bad_block = session_with(
      R"(,"nodes":{"x":{"id":"x","role":"user","content":[{"type":"video"}],"metadata":{"timestamp":"2025-01-02T03:04:05Z"}}})");

  // Text columns point at the end of the offending token. In MissingId, column 37 is the closing
  // brace of a 37-byte object. In DuplicateSessionMember, column 14 ends the second "id" key. In
  // Null, column 4 ends "null". In TrailingText, column 84 is the x after the object and a space.
  // An empty from_value marks duplicates, trailing text and cut-off input, which are checked from
  // text only.
  const std::vector<ErrorCase> cases = {
      {"MissingId", R"({"created_at":"2025-01-02T03:04:05Z"})", "missing field `id` at line 1 column 37",
       "missing field `id`"},
      {"MissingCreatedAt", R"({"id":"a","updated_at":"2025-01-02T03:04:05Z"})",
       "missing field `created_at` at line 1 column 46", "missing field `created_at`"},
      {"MissingUpdatedAt", R"({"id":"a","created_at":"2025-01-02T03:04:05Z"})",
       "missing field `updated_at` at line 1 column 46", "missing field `updated_at`"},
      {"NodeWithoutContent", node_without_content, "missing field `content` at line 1 column 167",
       "missing field `content`"},
      {"NodeWithoutMetadata", node_without_metadata, "missing field `metadata` at line 1 column 132",
       "missing field `metadata`"},
      {"MetadataWithoutTimestamp", metadata_without_timestamp, "missing field `timestamp` at line 1 column 156",
       "missing field `timestamp`"},
      {"DuplicateSessionMember", duplicate_id, "duplicate field `id` at line 1 column 14", ""},
      {"DuplicateNodeMemberOnSecondLine", duplicate_in_node, "duplicate field `role` at line 2 column 44", ""},
      {"NotAnObject", R"(["a","2025-01-02T03:04:05Z","2025-01-02T03:04:05Z"])",
       "invalid type: sequence, expected struct Session at line 1 column 0",
       "invalid type: sequence, expected struct Session"},
      {"AString", R"("a")", "invalid type: string \"a\", expected struct Session at line 1 column 3",
       "invalid type: string \"a\", expected struct Session"},
      {"Null", "null", "invalid type: null, expected struct Session at line 1 column 4",
       "invalid type: null, expected struct Session"},
      {"NodeAsArray", node_as_array, "invalid type: sequence, expected struct MessageNode at line 1 column 95",
       "invalid type: sequence, expected struct MessageNode"},
      {"MetadataAsArray", metadata_as_array,
       "invalid type: sequence, expected struct NodeMetadata at line 1 column 143",
       "invalid type: sequence, expected struct NodeMetadata"},
      {"NodesNull", nodes_null, "invalid type: null, expected a map at line 1 column 94",
       "invalid type: null, expected a map"},
      {"CheckpointsNull", checkpoints_null, "invalid type: null, expected a map at line 1 column 100",
       "invalid type: null, expected a map"},
      {"NumberInsideCheckpoints", checkpoint_number, "invalid type: integer `5`, expected a string at line 1 column 102",
       "invalid type: integer `5`, expected a string"},
      {"TimestampNotAString", R"({"id":"a","created_at":20250102,"updated_at":"2025-01-02T03:04:05Z"})",
       "invalid type: integer `20250102`, expected an RFC 3339 formatted date and time string at line 1 column 31",
       "invalid type: integer `20250102`, expected an RFC 3339 formatted date and time string"},
      {"TimestampWithInvalidCharacters", R"({"id":"a","created_at":"2025-01-02 03h04","updated_at":"x"})",
       "input contains invalid characters at line 1 column 41", "input contains invalid characters"},
      {"TimestampCutShort", R"({"id":"a","created_at":"2025-01-02T03:04","updated_at":"x"})",
       "premature end of input at line 1 column 41", "premature end of input"},
      {"UnknownRole", bad_role, "unknown variant `robot`, expected one of `system`, `user`, `assistant` at line 1 column 119",
       "unknown variant `robot`, expected one of `system`, `user`, `assistant`"},
      {"IncompleteUsage", bad_usage, "missing field `tokens_out` at line 1 column 202", "missing field `tokens_out`"},
      {"UnknownContentBlock", bad_block,
       "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result`, `thinking` at line 1 "
       "column 145",
       "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result`, `thinking`"},
      {"TrailingText", R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z"} x)",
       "trailing characters at line 1 column 84", ""},
      {"NotJson", "{\"id\":", "EOF while parsing a value at line 1 column 6", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = read_session_text(c.input);
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(from_text.error().text(), c.from_text);
    // Inputs with no value-form expectation are not given to read_session_value.
    if (c.from_value.empty()) continue;
    auto from_value = read_session_value(parsed(c.input));
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().text(), c.from_value);
  }
}

// Two hundred nested arrays inside a tool input pass the reader's nesting bound, and the read is
// refused instead of descending further.
TEST(SessionJsonTest, NestingBeyondTheBoundIsRefused) {
  std::string deep = session_with(R"(,"nodes":{"x":{"id":"x","role":"user","content":[{"type":"tool_use","id":"u",)"
                                  R"("name":"n","input":)" +
                                  std::string(200, '[') + std::string(200, ']') +
                                  R"(}],"metadata":{"timestamp":"2025-01-02T03:04:05Z"}}})");
  auto read = read_session_text(deep);
  ASSERT_FALSE(read.has_value());
  // Only message() is compared, so the position that text() would add is not part of the
  // expectation.
  EXPECT_EQ(read.error().message(), "recursion limit exceeded");
}

TEST(SessionJsonTest, SummariesWriteSortedAndReadBack) {
  // The second summary has no active branch and the largest 64-bit unsigned count, which must be
  // written and read back exactly.
  const std::vector<SessionMeta> list = {
      {"b", at("2025-01-02T03:04:05Z"), at("2025-01-02T03:04:06.250Z"), "n1", 2, 0},
      {"a", at("2025-01-02T03:04:05Z"), at("2025-01-02T03:04:05Z"), std::nullopt, 0,
       18446744073709551615ull},
  };
  const Json value = meta_list_to_json(list);
  // Members are sorted, the missing active_branch is omitted, and the elements keep their given
  // order (b before a) rather than being sorted by id.
  EXPECT_EQ(dump(value),
            R"([{"active_branch":"n1","checkpoint_count":0,"created_at":"2025-01-02T03:04:05Z","id":"b",)"
            R"("node_count":2,"updated_at":"2025-01-02T03:04:06.250Z"},{"checkpoint_count":18446744073709551615,)"
            R"("created_at":"2025-01-02T03:04:05Z","id":"a","node_count":0,"updated_at":"2025-01-02T03:04:05Z"}])");
  auto back = read_meta_list(value);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, list);
  // A null active_branch reads as absent, and the unknown member "other" is ignored.
  auto with_null = read_meta_list(parsed(
      R"([{"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","active_branch":null,)"
      R"("node_count":1,"checkpoint_count":0,"other":true}])"));
  ASSERT_TRUE(with_null.has_value()) << with_null.error().text();
  EXPECT_FALSE(with_null->at(0).active_branch.has_value());
}

TEST(SessionJsonTest, SummaryListFailsWholeOnOneBadElement) {
  const std::string good =
      R"({"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","node_count":1,)"
      R"("checkpoint_count":0})";
  const auto with_counts = [](std::string_view node_count) {
    return R"([{"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","node_count":)" +
           std::string(node_count) + R"(,"checkpoint_count":0}])";
  };
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view error;
  };
  // Counts must be non-negative integers: -1, 1.5 and "1" are each refused. A bad second element
  // fails the whole list, and a lone object is not read as a list.
  const std::vector<Case> cases = {
      {"NegativeCount", with_counts("-1"), "invalid type: integer `-1`, expected u64"},
      {"FractionalCount", with_counts("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"CountAsText", with_counts("\"1\""), "invalid type: string \"1\", expected u64"},
      {"MissingCount", R"([{"id":"a","created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z"}])",
       "missing field `node_count`"},
      {"SecondElementBad", "[" + good + ",[]]", "invalid type: sequence, expected struct SessionMeta"},
      {"NotAnArray", good, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_meta_list(parsed(c.input));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.error);
  }
}

TEST(SessionJsonTest, SummaryOfASessionCountsItsMaps) {
  Session session = test_support::chain_session("s", 4);
  session.checkpoints.emplace("a", "n0");
  session.checkpoints.emplace("b", "missing");
  const SessionMeta meta = summary_of(session);
  // The chain of four nodes gives node_count 4 and active branch n3. Both checkpoints are counted,
  // even the one that names a node that does not exist.
  EXPECT_EQ(meta, (SessionMeta{"s", session.created_at, session.updated_at, "n3", 4, 2}));
  // A default Session has no active branch, so its summary has none.
  EXPECT_EQ(summary_of(Session{}).active_branch, std::nullopt);
}

}  // namespace
}  // namespace agent_sessions::model
