/*
 * Checks the four stream messages, open, chunk, steer and close, through the shared round-trip and
 * refusal helpers. The cases pin how defaults are written: a missing metadata is written as null
 * and a missing is_partial as false, while a null final_data is dropped. Enumerated fields such as
 * purpose and status take only their snake_case wire names, and integer fields are range-checked
 * against their unsigned type.
 */
#include "agent_proto/message/stream_messages.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_round_trips;
using test_support::message_from;

// metadata, unlike final_data on close, is kept and written as null when absent.
TEST(StreamOpenMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NoMetadataIsNull", "stream_open", R"({"stream_id":"s","purpose":"dag_events"})",
       R"({"metadata":null,"purpose":"dag_events","stream_id":"s"})"},
      {"Metadata", "stream_open", R"({"stream_id":"s","purpose":"llm_response","metadata":{"model":"m"}})",
       R"({"metadata":{"model":"m"},"purpose":"llm_response","stream_id":"s"})"},
  });
}

TEST(StreamOpenMsgTest, Refusals) {
  expect_refused({
      {"NoStreamId", "stream_open", R"({"purpose":"dag_events"})", "missing field `stream_id`"},
      {"NoPurpose", "stream_open", R"({"stream_id":"s"})", "missing field `purpose`"},
      {"UnknownPurpose", "stream_open", R"({"stream_id":"s","purpose":"DagEvents"})",
       "unknown variant `DagEvents`, expected one of `llm_response`, `tool_output`, `worker_partial`, `peer_message`, "
       "`dag_events`"},
  });
}

// is_partial defaults to false and is always written; null data is kept.
TEST(StreamChunkMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NoIsPartialIsFalse", "stream_chunk", R"({"stream_id":"s","seq":0,"data":{"b":1,"a":2}})",
       R"({"data":{"a":2,"b":1},"is_partial":false,"seq":0,"stream_id":"s"})"},
      {"NullData", "stream_chunk", R"({"stream_id":"s","seq":4,"data":null,"is_partial":true})",
       R"({"data":null,"is_partial":true,"seq":4,"stream_id":"s"})"},
  });
  auto message = message_from("stream_chunk", R"({"stream_id":"s","seq":3,"data":"x"})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_FALSE(std::get<StreamChunkMsg>(*message).is_partial);
}

// Leaving is_partial out yields false, but sending it as null is refused; seq must fit u64, so -1
// fails.
TEST(StreamChunkMsgTest, Refusals) {
  expect_refused({
      {"NoData", "stream_chunk", R"({"stream_id":"s","seq":0})", "missing field `data`"},
      {"NoSeq", "stream_chunk", R"({"stream_id":"s","data":1})", "missing field `seq`"},
      {"NegativeSeq", "stream_chunk", R"({"stream_id":"s","seq":-1,"data":1})",
       "invalid value: integer `-1`, expected u64"},
      {"NullIsPartial", "stream_chunk", R"({"stream_id":"s","seq":0,"data":1,"is_partial":null})",
       "invalid type: null, expected a boolean"},
  });
}

// The signal variant is chosen by its kind key, and on write kind is sorted in with the other
// keys; 255 is the largest level that fits u8.
TEST(StreamSteerMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"Cancel", "stream_steer", R"({"stream_id":"s","signal":{"kind":"cancel","reason":"enough"}})",
       R"({"signal":{"kind":"cancel","reason":"enough"},"stream_id":"s"})"},
      {"Priority", "stream_steer", R"({"signal":{"level":255,"kind":"priority"},"stream_id":"s"})",
       R"({"signal":{"kind":"priority","level":255},"stream_id":"s"})"},
      {"Context", "stream_steer", R"({"stream_id":"s","signal":{"kind":"context","data":{"y":1,"x":2}}})",
       R"({"signal":{"data":{"x":2,"y":1},"kind":"context"},"stream_id":"s"})"},
  });
}

// Level 256 is one past the u8 range.
TEST(StreamSteerMsgTest, Refusals) {
  expect_refused({
      {"NoSignal", "stream_steer", R"({"stream_id":"s"})", "missing field `signal`"},
      {"SignalWithoutKind", "stream_steer", R"({"stream_id":"s","signal":{"reason":"r"}})", "missing field `kind`"},
      {"PriorityOutOfRange", "stream_steer", R"({"stream_id":"s","signal":{"kind":"priority","level":256}})",
       "invalid value: integer `256`, expected u8"},
  });
}

// A null final_data is dropped on write, and the error object gains retryable false and has its
// details keys sorted.
TEST(StreamCloseMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NullFinalDataIsAbsent", "stream_close", R"({"stream_id":"s","status":"completed","final_data":null})",
       R"({"status":"completed","stream_id":"s"})"},
      {"FinalData", "stream_close", R"({"stream_id":"s","status":"cancelled","final_data":{"status":"cancelled"}})",
       R"({"final_data":{"status":"cancelled"},"status":"cancelled","stream_id":"s"})"},
      {"Error", "stream_close",
       R"({"stream_id":"s","status":"error","error":{"code":"DAG_TIMEOUT","message":"late","details":{"b":1,"a":1}}})",
       R"({"error":{"code":"DAG_TIMEOUT","details":{"a":1,"b":1},"message":"late","retryable":false},)"
       R"("status":"error","stream_id":"s"})"},
  });
}

// Stream close statuses form their own set, so failed, a run status in team_status, is refused
// here. The ErrorNotAnError text shows that an array is read as the positional form of
// FrameworkError, which needs 5 elements, so an empty array fails on its length.
TEST(StreamCloseMsgTest, Refusals) {
  expect_refused({
      {"RunStatusIsNoStreamStatus", "stream_close", R"({"stream_id":"s","status":"failed"})",
       "unknown variant `failed`, expected one of `completed`, `cancelled`, `error`"},
      {"NoStatus", "stream_close", R"({"stream_id":"s"})", "missing field `status`"},
      {"ErrorNotAnError", "stream_close", R"({"stream_id":"s","status":"error","error":[]})",
       "invalid length 0, expected struct FrameworkError with 5 elements"},
  });
}

}  // namespace
}  // namespace agent_proto
