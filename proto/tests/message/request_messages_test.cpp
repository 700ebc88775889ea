/*
 * Checks the request, response and event messages through the shared round-trip and refusal
 * helpers. The three treat null differently: a request always writes params, even as null, and
 * drops a null timeout_ms; a response drops a null result and a null error alike; an event keeps
 * null data. Free-form JSON values such as params and data are written with object keys sorted at
 * every depth, while arrays keep their order.
 */
#include "agent_proto/message/request_messages.hpp"

#include <optional>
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
using test_support::parsed;

// NestedKeysSorted follows the sort into an object inside an array: {"b":0,"a":0} becomes
// {"a":0,"b":0}, while the array order and the null member stay as they were.
TEST(RequestMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"MethodOnly", "request", R"({"method":"tool.call"})", R"({"method":"tool.call","params":null})"},
      {"WithTimeout", "request", R"({"timeout_ms":30000,"params":{"b":1,"a":2},"method":"m"})",
       R"({"method":"m","params":{"a":2,"b":1},"timeout_ms":30000})"},
      {"NullTimeoutIsAbsent", "request", R"({"method":"m","params":[1],"timeout_ms":null})",
       R"({"method":"m","params":[1]})"},
      {"ParamsOfAnyKind", "request", R"({"method":"m","params":"text"})", R"({"method":"m","params":"text"})"},
      {"NestedKeysSorted", "request", R"({"method":"m","params":{"z":{"y":1,"x":[{"b":0,"a":0}]},"a":null}})",
       R"({"method":"m","params":{"a":null,"z":{"x":[{"a":0,"b":0}],"y":1}}})"},
  });
  // A missing params reads as JSON null, which is why MethodOnly writes it back as null.
  auto message = message_from("request", R"({"method":"tool.call"})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  const auto& request = std::get<RequestMsg>(*message);
  EXPECT_TRUE(request.params.is_null());
  EXPECT_EQ(request.timeout_ms, std::nullopt);
}

// timeout_ms must be a whole number that fits u64; negative, fractional and quoted numbers are
// refused, not converted.
TEST(RequestMsgTest, Refusals) {
  expect_refused({
      {"NoMethod", "request", R"({"params":{}})", "missing field `method`"},
      {"NullMethod", "request", R"({"method":null})", "invalid type: null, expected a string"},
      {"NegativeTimeout", "request", R"({"method":"m","timeout_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {"FractionalTimeout", "request", R"({"method":"m","timeout_ms":0.5})",
       "invalid type: floating point `0.5`, expected u64"},
      {"TextTimeout", "request", R"({"method":"m","timeout_ms":"1"})", "invalid type: string \"1\", expected u64"},
  });
}

// An error without retryable is written with retryable false, and result and error may both be
// present in one response.
TEST(ResponseMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NullResultIsNoResult", "response", R"({"result":null})", "{}"},
      {"Empty", "response", "{}", "{}"},
      {"Result", "response", R"({"result":{"ok":true}})", R"({"result":{"ok":true}})"},
      {"Error", "response", R"({"error":{"code":"INTERNAL_ERROR","message":"boom"}})",
       R"({"error":{"code":"INTERNAL_ERROR","message":"boom","retryable":false}})"},
      {"Both", "response", R"({"result":1,"error":{"code":"DAG_TIMEOUT","message":"late","retryable":true}})",
       R"({"error":{"code":"DAG_TIMEOUT","message":"late","retryable":true},"result":1})"},
      {"NullError", "response", R"({"error":null,"result":false})", R"({"result":false})"},
  });
}

// Any payload that is not an object, whether null, an array, a number or a string, reads as an
// empty response instead of failing; only a malformed error object is refused.
TEST(ResponseMsgTest, PayloadThatIsNoObjectReadsAsAnEmptyResponse) {
  for (const std::string_view payload : {"null", "[1,2]", "{}", "3", "\"x\""}) {
    SCOPED_TRACE(payload);
    auto message = message_from("response", payload);
    ASSERT_TRUE(message.has_value()) << message.error().text();
    EXPECT_EQ(std::get<ResponseMsg>(*message), ResponseMsg{});
  }
}

TEST(ResponseMsgTest, Refusals) {
  expect_refused({
      {"ErrorWithoutCode", "response", R"({"error":{"message":"m"}})", "missing field `code`"},
      {"ErrorAsText", "response", R"({"error":"boom"})",
       "invalid type: string \"boom\", expected struct FrameworkError"},
  });
  // An unknown code lists all codes; its head is enough here.
  auto unknown = message_from("response", R"({"error":{"code":"NOPE","message":"m"}})");
  ASSERT_FALSE(unknown.has_value());
  // The expected prefix requires PROTO_MALFORMED_MESSAGE to be the first code in the list.
  EXPECT_TRUE(unknown.error().text().starts_with("unknown variant `NOPE`, expected one of `PROTO_MALFORMED_MESSAGE`, "))
      << unknown.error().text();
}

// Null data is kept in the output, unlike a null result in a response.
TEST(EventMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NullData", "event", R"({"category":"dag","event_type":"node_started","data":null})",
       R"({"category":"dag","data":null,"event_type":"node_started"})"},
      {"OutboundBus", "event", R"({"data":{"z":1,"a":2},"event_type":"flushed","category":"outbound_bus"})",
       R"({"category":"outbound_bus","data":{"a":2,"z":1},"event_type":"flushed"})"},
  });
  // The wire name schedule reads as EventCategory::schedule, and data is compared as parsed JSON.
  auto message = message_from("event", R"({"category":"schedule","event_type":"fired","data":[1]})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(std::get<EventMsg>(*message), (EventMsg{EventCategory::schedule, "fired", parsed("[1]")}));
}

// data is required even though null is accepted for it. Categories are read only by their
// snake_case wire names, so OutboundBus is refused while outbound_bus reads; the error lists all
// twelve accepted names.
TEST(EventMsgTest, Refusals) {
  expect_refused({
      {"NoData", "event", R"({"category":"dag","event_type":"x"})", "missing field `data`"},
      {"NoEventType", "event", R"({"category":"dag","data":1})", "missing field `event_type`"},
      {"NoCategory", "event", R"({"event_type":"x","data":1})", "missing field `category`"},
      {"CategoryByItsName", "event", R"({"category":"OutboundBus","event_type":"x","data":1})",
       "unknown variant `OutboundBus`, expected one of `agent`, `dag`, `extension`, `budget`, `session`, `skill`, "
       "`registry`, `webhook`, `outbound_bus`, `schedule`, `sandbox`, `conversation`"},
      {"NullCategory", "event", R"({"category":null,"event_type":"x","data":1})",
       "invalid type: null, expected string or map"},
  });
}

}  // namespace
}  // namespace agent_proto
