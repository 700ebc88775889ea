/*
 * Checks how the registration handshake messages are read from JSON and written back. Most tests
 * hand the test_support helpers rows of a name, a message tag, an input payload and either the
 * expected written text or the expected error, so a new rule is usually one more row. message_from
 * reads a tagged payload into the message variant, and the tests open it with std::get. Written
 * text has its keys in ascending order at every depth, keys the types do not know are dropped, and
 * null optional keys read as absent. The redaction test requires that both API keys stay in the
 * JSON form but never appear in any debug or printed form.
 */
#include "agent_proto/message/registration_messages.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_round_trips;
using test_support::message_from;
using test_support::payload_text;

// Permissions is written as an empty object even when the input has none, while an absent or null
// protocol_version, api_key or process_info is left out. Unknown keys vanish from the output,
// including one inside capabilities and a stray handle or type.
TEST(RegisterMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"RequiredKeysOnly", "register", R"({"id":"ext","version":"1.0","capabilities":{}})",
       R"({"capabilities":{},"id":"ext","permissions":{},"version":"1.0"})"},
      {"NullOptionalKeysAreAbsent", "register",
       R"({"id":"ext","version":"1.0","capabilities":{},"protocol_version":null,"api_key":null,)"
       R"("process_info":null})",
       R"({"capabilities":{},"id":"ext","permissions":{},"version":"1.0"})"},
      {"EveryKey", "register",
       R"({"process_info":{"sdk_version":"0.1.6","pid":7,"language":"rust"},"permissions":{"network":["a:443"]},)"
       R"("capabilities":{"events_subscribe":["dag.*"],"session_storage":true},"api_key":"k",)"
       R"("protocol_version":"0.1.9","version":"2","id":"ext"})",
       R"({"api_key":"k","capabilities":{"events_subscribe":["dag.*"],"session_storage":true},"id":"ext",)"
       R"("permissions":{"network":["a:443"]},"process_info":{"language":"rust","pid":7,"sdk_version":"0.1.6"},)"
       R"("protocol_version":"0.1.9","version":"2"})"},
      {"UnknownKeysAreDropped", "register",
       R"({"id":"ext","version":"1","capabilities":{"later":1},"handle":"h","type":"register_ack"})",
       R"({"capabilities":{},"id":"ext","permissions":{},"version":"1"})"},
  });
}

// Only protocol_version is given, and as null; the checks below show that each missing optional
// reads as nullopt or an empty default rather than failing.
TEST(RegisterMsgTest, ReadsMissingAndNullKeysByTheirRules) {
  auto message = message_from("register", R"({"id":"ext","version":"1","capabilities":{},"protocol_version":null})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  const auto& registration = std::get<RegisterMsg>(*message);
  EXPECT_EQ(registration.id, "ext");
  EXPECT_EQ(registration.version, "1");
  EXPECT_EQ(registration.protocol_version, std::nullopt);
  EXPECT_EQ(registration.api_key, std::nullopt);
  EXPECT_EQ(registration.permissions, Permissions{});
  EXPECT_EQ(registration.process_info, std::nullopt);
  EXPECT_TRUE(registration.capabilities.tools.empty());
  EXPECT_TRUE(registration.capabilities.workers.empty());
  EXPECT_TRUE(registration.capabilities.teams.empty());
  EXPECT_EQ(registration.capabilities.orchestrator, std::nullopt);
}

// Only id, version and capabilities are required, and they are reported in that order, so an empty
// payload names id first. A key that may be left out is still refused when sent as null, as
// permissions and capabilities show.
TEST(RegisterMsgTest, Refusals) {
  expect_refused({
      {"EmptyPayload", "register", "{}", "missing field `id`"},
      {"NoVersion", "register", R"({"id":"ext","capabilities":{}})", "missing field `version`"},
      {"NoCapabilities", "register", R"({"id":"ext","version":"1"})", "missing field `capabilities`"},
      {"NullCapabilities", "register", R"({"id":"ext","version":"1","capabilities":null})",
       "invalid type: null, expected struct Capabilities"},
      {"NullPermissions", "register", R"({"id":"ext","version":"1","capabilities":{},"permissions":null})",
       "invalid type: null, expected struct Permissions"},
      {"NullId", "register", R"({"id":null,"version":"1","capabilities":{}})", "invalid type: null, expected a string"},
      {"NumericProtocolVersion", "register", R"({"id":"e","version":"1","capabilities":{},"protocol_version":0.1})",
       "invalid type: floating point `0.1`, expected a string"},
      {"ApiKeyNotText", "register", R"({"id":"e","version":"1","capabilities":{},"api_key":["k"]})",
       "invalid type: sequence, expected a string"},
      {"ProcessInfoWithoutPid", "register",
       R"({"id":"e","version":"1","capabilities":{},"process_info":{"language":"go","sdk_version":"1"}})",
       "missing field `pid`"},
      {"CapabilityListOfTheWrongKind", "register", R"({"id":"e","version":"1","capabilities":{"tools":"grep"}})",
       "invalid type: string \"grep\", expected a sequence"},
  });
}

// A key given as a value of another type is refused by its kind alone, in a value and in text:
// the error is logged by connections, so the value must not appear in it.
TEST(RegisterMsgTest, KeyOfAnotherTypeIsRefusedWithoutItsValue) {
  // Source picks whether the payload is read as an already parsed value or as text; only the text
  // cases expect a position in the error.
  struct KeyCase {
    std::string_view name;
    test_support::Source source;
    std::string_view key;
    std::string_view error;
  };
  // Each text column points at the last character of the value: the prefix built below is 52
  // characters long, so the value starts at column 53, the 8-digit integer ends at 60, the
  // 9-character float at 61 and the 16-character object at 68.
  const std::vector<KeyCase> cases{
      {"Integer", test_support::Source::value, "73194627", "invalid type: integer, expected a string"},
      {"NegativeInteger", test_support::Source::value, "-73194627", "invalid type: integer, expected a string"},
      {"Float", test_support::Source::value, "7319.4627", "invalid type: floating point, expected a string"},
      {"Boolean", test_support::Source::value, "true", "invalid type: boolean, expected a string"},
      {"Object", test_support::Source::value, R"({"k":"73194627"})", "invalid type: map, expected a string"},
      {"IntegerInText", test_support::Source::text, "73194627",
       "invalid type: integer, expected a string at line 1 column 60"},
      {"FloatInText", test_support::Source::text, "7319.4627",
       "invalid type: floating point, expected a string at line 1 column 61"},
      {"ObjectInText", test_support::Source::text, R"({"k":"73194627"})",
       "invalid type: map, expected a string at line 1 column 68"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same payload with only the api_key value changed, so a shift in any
    // expected column means this prefix changed.
    const std::string payload = R"({"id":"e","version":"1","capabilities":{},"api_key":)" + std::string(c.key) + "}";
    auto message = test_support::read_from<RegisterMsg>(c.source, payload);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().text(), c.error);
    // Every value contains 7319, so this catches any part of it leaking into the text. Unlike
    // protocol_version, whose refusal above quotes `0.1`, an api_key error names only the kind.
    EXPECT_EQ(message.error().text().find("7319"), std::string::npos);
  }
}

// Both api_key fields are checked: the one on the message and the one inside the orchestrator
// capability.
TEST(RegisterMsgTest, DiagnosticFormsHideBothKeys) {
  auto message = message_from(
      "register", R"({"id":"ext","version":"1","api_key":"sk-extension-key","capabilities":{"orchestrator":)"
                  R"({"name":"p","description":"d","api_key":"sk-orchestrator-key"}}})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  const auto& registration = std::get<RegisterMsg>(*message);
  // The JSON form carries both keys unchanged.
  const std::string payload = payload_text(*message);
  EXPECT_NE(payload.find("sk-extension-key"), std::string::npos);
  EXPECT_NE(payload.find("sk-orchestrator-key"), std::string::npos);

  std::ostringstream streamed;
  streamed << registration;
  // All five diagnostic forms are covered: debug_string on the struct and on the message variant,
  // the stream operator, and gtest's PrintToString on both.
  for (const std::string& form : {registration.debug_string(), streamed.str(), testing::PrintToString(registration),
                                  message->debug_string(), testing::PrintToString(*message)}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(form.find("sk-"), std::string::npos);
  }
  // debug_string fills in orchestrator defaults absent from the input (max_dag_depth 5,
  // max_parallel_dags 1, empty strategies) and replaces each present api_key with the placeholder
  // rather than dropping it.
  EXPECT_EQ(registration.debug_string(),
            R"(RegisterMsg {"api_key":"[REDACTED]","capabilities":{"orchestrator":{"api_key":"[REDACTED]",)"
            R"("description":"d","max_dag_depth":5,"max_parallel_dags":1,"name":"p","strategies":[]}},"id":"ext",)"
            R"("permissions":{},"version":"1"})");
  // With no api_key set, nothing is redacted: the placeholder appears only for keys that exist,
  // and absent optionals stay out, as in the JSON form.
  const RegisterMsg without_keys{"ext", "1", std::nullopt, std::nullopt, {}, {}, std::nullopt};
  EXPECT_EQ(without_keys.debug_string(),
            R"(RegisterMsg {"capabilities":{},"id":"ext","permissions":{},"version":"1"})");
}

// The keys are listed unsorted, so the round trip below also checks that they are reordered on
// write.
constexpr std::string_view kAck =
    R"({"handle":"h","runtime_version":"0.1.6","runtime_protocol_version":"0.1","minimum_supported_version":"0.1",)"
    R"("active_extensions":["ext"],"available_tools":[],"available_workers":["w1","w2"],"available_teams":[]})";

TEST(RegisterAckMsgTest, WritesItsKeysInAscendingOrder) {
  expect_round_trips({
      {"Ack", "register_ack", kAck,
       R"({"active_extensions":["ext"],"available_teams":[],"available_tools":[],"available_workers":["w1","w2"],)"
       R"("handle":"h","minimum_supported_version":"0.1","runtime_protocol_version":"0.1","runtime_version":"0.1.6"})"},
  });
  auto message = message_from("register_ack", kAck);
  ASSERT_TRUE(message.has_value()) << message.error().text();
  // Built positionally in the order kAck lists its keys; the empty lists read as empty vectors.
  const RegisterAckMsg expected{"h", "0.1.6", "0.1", "0.1", {"ext"}, {}, {"w1", "w2"}, {}};
  EXPECT_EQ(std::get<RegisterAckMsg>(*message), expected);
}

// Unlike RegisterMsg, the ack has no defaults: all eight of its keys must be present, and a null
// list is refused rather than read as empty.
TEST(RegisterAckMsgTest, EveryFieldIsRequired) {
  expect_refused({
      {"Empty", "register_ack", "{}", "missing field `handle`"},
      {"NoTeams", "register_ack",
       R"({"handle":"h","runtime_version":"v","runtime_protocol_version":"p","minimum_supported_version":"m",)"
       R"("active_extensions":[],"available_tools":[],"available_workers":[]})",
       "missing field `available_teams`"},
      {"NullList", "register_ack",
       R"({"handle":"h","runtime_version":"v","runtime_protocol_version":"p","minimum_supported_version":"m",)"
       R"("active_extensions":null,"available_tools":[],"available_workers":[],"available_teams":[]})",
       "invalid type: null, expected a sequence"},
  });
}

}  // namespace
}  // namespace agent_proto
