/*
 * Tests how heartbeat, shutdown and capability-update payloads are read into typed messages and
 * written back. The shared helpers take tables of case name, kind text, input payload and either
 * the expected written text or the exact error text; message_from gives the typed message for
 * direct field checks. The cases fix which keys are required, which defaults fill in, when null or
 * empty parts are kept or dropped, and the key order of output. RemovedCapabilities is also
 * checked on its own through the encoding functions. The diagnostic forms of a capability update
 * are checked to hide the orchestrator api key.
 */
#include "agent_proto/message/control_messages.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/messages.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_round_trips;
using test_support::message_from;
using test_support::parsed;
using test_support::payload_text;

TEST(HeartbeatMsgTest, ReadsAndWritesBack) {
  // A null load reads as absent and is left out when written. Written keys come in ascending
  // order, so active_tasks precedes memory_mb and load precedes seq. The largest seq,
  // 18446744073709551615, is the top of the u64 range and round trips unchanged.
  expect_round_trips({
      {"NullLoadIsAbsent", "heartbeat", R"({"seq":7,"load":null})", R"({"seq":7})"},
      {"LoadIsWrittenBeforeSeq", "heartbeat", R"({"seq":1,"load":{"memory_mb":64,"active_tasks":2}})",
       R"({"load":{"active_tasks":2,"memory_mb":64},"seq":1})"},
      {"LargestSeq", "heartbeat", R"({"seq":18446744073709551615})", R"({"seq":18446744073709551615})"},
  });
  auto message = message_from("heartbeat", R"({"seq":7,"load":null})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  // Comparing the struct proves the null load became std::nullopt, not merely that it was left out
  // of the output.
  EXPECT_EQ(std::get<HeartbeatMsg>(*message), (HeartbeatMsg{7, std::nullopt}));
}

TEST(HeartbeatMsgTest, Refusals) {
  expect_refused({
      {"NoSeq", "heartbeat", R"({"load":{"active_tasks":0,"memory_mb":0}})", "missing field `seq`"},
      {"EmptyPayload", "heartbeat", "null", "missing field `seq`"},
      {"NegativeSeq", "heartbeat", R"({"seq":-1})", "invalid value: integer `-1`, expected u64"},
      {"FractionalSeq", "heartbeat", R"({"seq":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {"TextSeq", "heartbeat", R"({"seq":"1"})", "invalid type: string \"1\", expected u64"},
      {"SeqAboveRange", "heartbeat", R"({"seq":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"LoadMissingAField", "heartbeat", R"({"seq":1,"load":{"active_tasks":1}})", "missing field `memory_mb`"},
  });
}

TEST(ShutdownMsgTest, ReadsAndWritesBack) {
  // A missing timeout_ms takes 5000, while explicit values from 0 up to the u64 maximum are kept.
  // Unknown keys, even nested objects, are read past and never written back.
  expect_round_trips({
      {"ReasonOnlyTakesTheDefaultTimeout", "shutdown", R"({"reason":"bye"})", R"({"reason":"bye","timeout_ms":5000})"},
      {"TimeoutGiven", "shutdown", R"({"timeout_ms":0,"reason":""})", R"({"reason":"","timeout_ms":0})"},
      {"LargestTimeout", "shutdown", R"({"reason":"r","timeout_ms":18446744073709551615})",
       R"({"reason":"r","timeout_ms":18446744073709551615})"},
      {"UnknownKeysAreDropped", "shutdown", R"({"reason":"r","later":{"x":1}})", R"({"reason":"r","timeout_ms":5000})"},
  });
  auto message = message_from("shutdown", R"({"reason":"stopping"})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(std::get<ShutdownMsg>(*message), (ShutdownMsg{"stopping", 5000}));
}

TEST(ShutdownMsgTest, Refusals) {
  expect_refused({
      {"NoReason", "shutdown", R"({"timeout_ms":1})", "missing field `reason`"},
      {"NullTimeout", "shutdown", R"({"reason":"r","timeout_ms":null})", "invalid type: null, expected u64"},
      {"NegativeTimeout", "shutdown", R"({"reason":"r","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"FractionalTimeout", "shutdown", R"({"reason":"r","timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"ReasonNotText", "shutdown", R"({"reason":7})", "invalid type: integer `7`, expected a string"},
  });
}

TEST(CapabilityUpdateMsgTest, ReadsAndWritesBack) {
  // added and removed are written only when present, but a present part stays as {} even when
  // empty. Inside it, empty lists are left out, so "tools":[] writes as {}. A read team gains
  // empty entry_bindings and exit_bindings, and the unknown top-level key is dropped.
  expect_round_trips({
      {"NeitherPart", "capability_update", "{}", "{}"},
      {"NullPartsAreAbsent", "capability_update", R"({"added":null,"removed":null})", "{}"},
      {"RemovedWorkersOnly", "capability_update", R"({"removed":{"workers":["w"]}})",
       R"({"removed":{"workers":["w"]}})"},
      {"EmptyPartsStayPresent", "capability_update", R"({"added":{},"removed":{"tools":[]}})",
       R"({"added":{},"removed":{}})"},
      {"AddedTeam", "capability_update",
       R"({"added":{"teams":[{"name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":["w"],)"
       R"("entry":"w","exit":"w"}]},"extra":true})",
       R"({"added":{"teams":[{"description":"d","entry":"w","entry_bindings":{},"exit":"w","exit_bindings":{},)"
       R"("input_schema":{},"name":"t","nodes":["w"],"output_schema":{}}]}})"},
  });
  auto message = message_from("capability_update", R"({"removed":{"workers":["w"]}})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  const auto& update = std::get<CapabilityUpdateMsg>(*message);
  EXPECT_EQ(update.added, std::nullopt);
  // RemovedCapabilities is built as tools, workers, teams, so {{}, {"w"}, {}} sets only workers.
  EXPECT_EQ(update.removed, (RemovedCapabilities{{}, {"w"}, {}}));
}

TEST(CapabilityUpdateMsgTest, Refusals) {
  expect_refused({
      {"AddedNotAnObject", "capability_update", R"({"added":"tools"})",
       "invalid type: string \"tools\", expected struct Capabilities"},
      {"RemovedListNull", "capability_update", R"({"removed":{"teams":null}})",
       "invalid type: null, expected a sequence"},
      {"AddedWorkerWithoutSchema", "capability_update",
       R"({"added":{"workers":[{"name":"w","description":"d","input_schema":{}}]}})", "missing field `output_schema`"},
  });
}

TEST(CapabilityUpdateMsgTest, DiagnosticFormsHideTheOrchestratorKey) {
  auto message = message_from("capability_update",
                              R"({"added":{"orchestrator":{"name":"p","description":"d","api_key":"sk-secret"}}})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  const auto& update = std::get<CapabilityUpdateMsg>(*message);
  // The payload text still carries the api key value, so the checks below prove that each
  // diagnostic form hides it rather than the reader losing it.
  EXPECT_NE(payload_text(*message).find("sk-secret"), std::string::npos);
  std::ostringstream streamed;
  streamed << update;
  // Three routes are checked: debug_string on the update, the stream operator, and debug_string on
  // the whole message.
  for (const std::string& form : {update.debug_string(), streamed.str(), message->debug_string()}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(form.find("sk-secret"), std::string::npos);
  }
  // Besides the redaction, the debug form shows the orchestrator defaults filled in on read:
  // max_dag_depth 5, max_parallel_dags 1 and empty strategies.
  EXPECT_EQ(update.debug_string(),
            R"(CapabilityUpdateMsg {"added":{"orchestrator":{"api_key":"[REDACTED]","description":"d",)"
            R"("max_dag_depth":5,"max_parallel_dags":1,"name":"p","strategies":[]}}})");
  // A default-built update has neither part, so only the type name and an empty object remain.
  EXPECT_EQ(CapabilityUpdateMsg{}.debug_string(), "CapabilityUpdateMsg {}");
}

TEST(RemovedCapabilitiesTest, MissingListsAreEmptyAndEmptyListsAreLeftOut) {
  struct Case {
    std::string_view name;
    std::string_view input;
    RemovedCapabilities expected;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {"Empty", "{}", {}, "{}"},
      {"WorkersOnly", R"({"workers":["w"]})", {{}, {"w"}, {}}, R"({"workers":["w"]})"},
      {"ExplicitEmptyLists", R"({"tools":[],"workers":[],"teams":[]})", {}, "{}"},
      {"All", R"({"teams":["t"],"tools":["a","b"],"workers":["w"]})", {{"a", "b"}, {"w"}, {"t"}},
       R"({"tools":["a","b"],"workers":["w"],"teams":["t"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads from an already parsed JSON value, so these cases test the typed reader apart from the
    // text parser.
    auto read = encoding::from_json<RemovedCapabilities>(parsed(c.input));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, c.expected);
    // Straight to text in declaration order; as a JSON value in ascending key order.
    EXPECT_EQ(encoding::to_text(*read), c.written);
    // Dumping both sides lets the JSON-value path be checked against the expected text whatever
    // order that text lists its keys in.
    EXPECT_EQ(json::dump(encoding::to_json(*read)), json::dump(parsed(c.written)));
  }
}

TEST(RemovedCapabilitiesTest, Refusals) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view error;
  };
  // A null list is refused even though a missing list reads as empty.
  const std::vector<Case> cases = {
      {"NullList", R"({"tools":null})", "invalid type: null, expected a sequence"},
      {"TextForList", R"({"workers":"w"})", "invalid type: string \"w\", expected a sequence"},
      {"NumberInList", R"({"teams":[1]})", "invalid type: integer `1`, expected a string"},
      {"NotAnObject", "7", "invalid type: integer `7`, expected struct RemovedCapabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = encoding::from_json<RemovedCapabilities>(parsed(c.input));
    ASSERT_FALSE(read.has_value());
    // Errors from from_json carry no line or column, unlike those from reading envelope text.
    EXPECT_EQ(read.error().text(), c.error);
  }
}

}  // namespace
}  // namespace agent_proto
