/*
 * Exercises ChannelStreamReceiver, which reads StreamEvents from an EventChannel, hands each one
 * out through next, and assembles a CompletionResponse that result returns. Each test fills a
 * channel on the fixture's io_context through send_all, usually finishing it, then builds a
 * receiver over it. It drains the receiver with next until empty and then asks for result. Case
 * tables fix how text, tool-call fragments, usage and Done events fold into the answer. The other
 * tests cover abort, calling result without draining, dropping the receiver, and a producer that
 * waits on a full channel.
 */
#include "agent_providers/stream/channel_stream_receiver.hpp"

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "stream/event_channel.hpp"
#include "support/run_async.hpp"

namespace agent_providers::stream {
namespace {

using agent_proto::CompletionResponse;
using agent_proto::StopReason;
using agent_proto::StreamEvent;
using agent_proto::UsageStats;
using agent_proto::encoding::to_text;
using test_support::run_async;

// Builders for each StreamEvent kind keep the case tables short. usage leaves both cache counts at
// zero.
StreamEvent text(std::string delta) { return StreamEvent::TextDelta{std::move(delta)}; }
StreamEvent start(std::string id, std::string name) {
  return StreamEvent::ToolCallStart{std::move(id), std::move(name)};
}
StreamEvent fragment(std::string id, std::string delta) {
  return StreamEvent::ToolCallDelta{std::move(id), std::move(delta)};
}
StreamEvent end(std::string id) { return StreamEvent::ToolCallEnd{std::move(id)}; }
StreamEvent done(StopReason reason) { return StreamEvent::Done{reason}; }
StreamEvent usage(std::uint64_t in, std::uint64_t out, double cost = 0.0) { return UsageStats{in, out, 0, 0, cost}; }

// Sends the events in order and stops at the first send the channel refuses, returning false. When
// finish is set, it also ends the channel and returns finish's own result.
boost::asio::awaitable<bool> send_all(std::shared_ptr<EventChannel> channel, std::vector<StreamEvent> events,
                                      bool finish) {
  for (auto& event : events) {
    const bool sent = co_await channel->send(std::move(event));
    if (!sent) co_return false;
  }
  if (finish) co_return co_await channel->finish();
  co_return true;
}

// Every event `next` yields, as JSON text, then the result.
struct Drained {
  // Each event from next, converted with to_text, in the order received.
  std::vector<std::string> events;
  CompletionResponse response;
};

// Calls next until it yields an empty value, then calls result, so the response reflects every
// event that was handed out.
boost::asio::awaitable<Drained> drain(ChannelStreamReceiver& receiver) {
  Drained drained;
  while (true) {
    auto event = co_await receiver.next();
    if (!event) break;
    drained.events.push_back(to_text(*event));
  }
  auto result = co_await receiver.result();
  drained.response = std::move(*result);
  co_return drained;
}

class ChannelStreamReceiverTest : public ::testing::Test {
 protected:
  // The default capacity of 64 is larger than any case list, so send can push every event before
  // any reader exists.
  std::shared_ptr<EventChannel> channel(std::size_t capacity = 64) {
    return std::make_shared<EventChannel>(io_.get_executor(), capacity);
  }
  // Runs the producer to completion on io_ before the receiver is built, so the receiver always
  // starts from a channel that is already filled.
  void send(const std::shared_ptr<EventChannel>& events, std::vector<StreamEvent> items, bool finish = true) {
    auto sent = run_async(io_, send_all(events, std::move(items), finish));
    ASSERT_TRUE(sent.has_value() && *sent);
  }
  // If the drain did not complete, a failure is recorded and an empty Drained is returned, so the
  // later expectations still run.
  Drained run(ChannelStreamReceiver& receiver) {
    auto drained = run_async(io_, drain(receiver));
    EXPECT_TRUE(drained.has_value());
    return drained ? std::move(*drained) : Drained{};
  }

  boost::asio::io_context io_;
};

// Text deltas join into one text block, and an empty one adds nothing. That block comes before
// every tool block, whatever the event order. The last Done sets stop_reason, which is end_turn
// when no Done arrives. Thinking and Error events add nothing to the content.
TEST_F(ChannelStreamReceiverTest, AssemblesTheAnswer) {
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> events;
    std::string content;
    StopReason stop_reason;
  };
  // Tool input is parsed as JSON when the fragments are complete. An ended call with incomplete
  // fragments keeps the raw text, and a call that never ended wraps it as __partial. Restarting an
  // unended id replaces that call. A restart after an end adds a second block unless the second
  // call also ends. Unknown ids are ignored.
  const std::vector<Case> cases = {
      {"NoEvents", {}, "[]", StopReason::end_turn},
      {"TextsJoinedInOrder", {text("A"), text("B")}, R"([{"type":"text","text":"AB"}])", StopReason::end_turn},
      {"EmptyTextGivesNoBlock", {text("")}, "[]", StopReason::end_turn},
      {"ToolCallWithFragments",
       {start("a", "f"), fragment("a", R"({"x":)"), fragment("a", "1}"), end("a")},
       R"([{"type":"tool_use","id":"a","name":"f","input":{"x":1}}])",
       StopReason::end_turn},
      {"ToolCallWithoutFragmentsGivesEmptyObject",
       {start("a", "f"), end("a")},
       R"([{"type":"tool_use","id":"a","name":"f","input":{}}])",
       StopReason::end_turn},
      {"EndedWithTextThatIsNotJson",
       {start("a", "f"), fragment("a", "{\"x\":"), end("a")},
       R"([{"type":"tool_use","id":"a","name":"f","input":"{\"x\":"}])",
       StopReason::end_turn},
      {"NeverEndedButComplete",
       {start("a", "f"), fragment("a", "[1,"), fragment("a", "2]")},
       R"([{"type":"tool_use","id":"a","name":"f","input":[1,2]}])",
       StopReason::end_turn},
      {"NeverEndedAndIncomplete",
       {start("a", "f"), fragment("a", "{\"x\":")},
       R"([{"type":"tool_use","id":"a","name":"f","input":{"__partial":"{\"x\":"}}])",
       StopReason::end_turn},
      {"NeverEndedWithoutFragments",
       {start("a", "f")},
       R"([{"type":"tool_use","id":"a","name":"f","input":{}}])",
       StopReason::end_turn},
      {"BlocksInStartOrder",
       {start("a", "f"), start("b", "g"), end("b"), end("a")},
       R"([{"type":"tool_use","id":"a","name":"f","input":{}},{"type":"tool_use","id":"b","name":"g","input":{}}])",
       StopReason::end_turn},
      {"TextBeforeToolsWhateverTheOrder",
       {start("a", "f"), end("a"), text("T")},
       R"([{"type":"text","text":"T"},{"type":"tool_use","id":"a","name":"f","input":{}}])",
       StopReason::end_turn},
      {"RestartReplacesUnendedCall",
       {start("a", "f"), fragment("a", "[1]"), start("a", "g"), fragment("a", "[2]"), end("a")},
       R"([{"type":"tool_use","id":"a","name":"g","input":[2]}])",
       StopReason::end_turn},
      {"RestartAfterEndGivesTwoBlocks",
       {start("a", "f"), fragment("a", "1"), end("a"), start("a", "g"), fragment("a", "{")},
       R"([{"type":"tool_use","id":"a","name":"f","input":1},{"type":"tool_use","id":"a","name":"g","input":{"__partial":"{"}}])",
       StopReason::end_turn},
      {"EndedTwiceGivesSecondCall",
       {start("a", "f"), fragment("a", "1"), end("a"), start("a", "g"), fragment("a", "2"), end("a")},
       R"([{"type":"tool_use","id":"a","name":"g","input":2}])",
       StopReason::end_turn},
      {"FragmentsAndEndsOfUnknownIdsIgnored",
       {fragment("z", "1"), end("z"), start("a", "f"), end("z")},
       R"([{"type":"tool_use","id":"a","name":"f","input":{}}])",
       StopReason::end_turn},
      {"LastDoneWins", {done(StopReason::tool_use), done(StopReason::end_turn)}, "[]", StopReason::end_turn},
      {"DoneSetsStopReason",
       {text("x"), done(StopReason::max_tokens)},
       R"([{"type":"text","text":"x"}])",
       StopReason::max_tokens},
      {"ThinkingIsNotRecorded", {StreamEvent::ThinkingDelta{"hm"}}, "[]", StopReason::end_turn},
      {"ErrorKeepsWhatCameBefore",
       {text("x"), StreamEvent::Error{"boom"}},
       R"([{"type":"text","text":"x"}])",
       StopReason::end_turn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = channel();
    send(events, c.events);
    ChannelStreamReceiver receiver(events, "model-x");
    Drained drained = run(receiver);
    // next hands out every event, even one that adds nothing to the answer, so the counts match.
    EXPECT_EQ(drained.events.size(), c.events.size());
    EXPECT_EQ(to_text(drained.response.content), c.content);
    EXPECT_EQ(drained.response.stop_reason, c.stop_reason);
    // The response model is always the name given to the constructor.
    EXPECT_EQ(drained.response.model, "model-x");
  }
}

// Every variant passes through next unchanged. Error does not cut the stream short: it follows
// Done here, and both are yielded.
TEST_F(ChannelStreamReceiverTest, ForwardsEveryEventUnchanged) {
  auto events = channel();
  send(events, {text("a"), StreamEvent::ThinkingDelta{"t"}, start("i", "n"), fragment("i", "{}"), end("i"), usage(1, 2),
                done(StopReason::tool_use), StreamEvent::Error{"e"}});
  ChannelStreamReceiver receiver(events, "m");
  Drained drained = run(receiver);
  const std::vector<std::string> expected = {
      R"({"type":"text_delta","delta":"a"})",
      R"({"type":"thinking_delta","delta":"t"})",
      R"({"type":"tool_call_start","id":"i","name":"n"})",
      R"({"type":"tool_call_delta","id":"i","delta":"{}"})",
      R"({"type":"tool_call_end","id":"i"})",
      R"({"type":"usage","tokens_in":1,"tokens_out":2,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0})",
      R"({"type":"done","stop_reason":"tool_use"})",
      R"({"type":"error","message":"e"})",
  };
  EXPECT_EQ(drained.events, expected);
}

TEST_F(ChannelStreamReceiverTest, AddsUsageEvents) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> events;
    UsageStats expected;
  };
  // Usage events add field by field, for example 10 + 5 input tokens and a cost of 0.25 + 0.5 =
  // 0.75. Counts saturate: kMax - 1 plus 5 stays at kMax instead of wrapping to 3.
  const std::vector<Case> cases = {
      {"NoUsage", {}, UsageStats{}},
      {"Increments", {usage(10, 1, 0.25), usage(5, 2, 0.5)}, UsageStats{15, 3, 0, 0, 0.75}},
      {"AllFields", {UsageStats{1, 2, 3, 4, 0.0}, UsageStats{10, 20, 30, 40, 0.0}}, UsageStats{11, 22, 33, 44, 0.0}},
      {"CountsSaturate", {usage(kMax - 1, 0), usage(5, 0)}, UsageStats{kMax, 0, 0, 0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = channel();
    send(events, c.events);
    ChannelStreamReceiver receiver(events, "m");
    EXPECT_EQ(run(receiver).response.usage, c.expected);
  }
}

// Aborting before any next discards every queued event, so the result has empty content and
// stop_reason aborted.
TEST_F(ChannelStreamReceiverTest, AbortBeforeFirstNext) {
  auto events = channel();
  send(events, {text("never seen"), done(StopReason::end_turn)});
  ChannelStreamReceiver receiver(events, "m");
  int hook_runs = 0;
  receiver.set_abort_hook([&] { ++hook_runs; });
  receiver.abort();
  // A second abort adds nothing, and the hook stays at one run.
  receiver.abort();
  EXPECT_EQ(hook_runs, 1);
  Drained drained = run(receiver);
  EXPECT_TRUE(drained.events.empty());
  EXPECT_EQ(to_text(drained.response.content), "[]");
  EXPECT_EQ(drained.response.stop_reason, StopReason::aborted);
}

// Only events already taken by next count. After abort, next yields nothing even though B and Done
// were queued, and aborted replaces the queued tool_use.
TEST_F(ChannelStreamReceiverTest, AbortKeepsWhatWasTakenAndDropsTheRest) {
  auto events = channel();
  send(events, {text("A"), text("B"), done(StopReason::tool_use)});
  ChannelStreamReceiver receiver(events, "m");
  auto first = run_async(io_, receiver.next());
  ASSERT_TRUE(first && *first);
  receiver.abort();
  auto after = run_async(io_, receiver.next());
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  auto result = run_async(io_, receiver.result());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(to_text((*result)->content), R"([{"type":"text","text":"A"}])");
  EXPECT_EQ((*result)->stop_reason, StopReason::aborted);
}

TEST_F(ChannelStreamReceiverTest, ResultTakesOnlyWhatIsWaiting) {
  // Capacity 4 leaves room for all three sends to complete with no reader.
  auto events = channel(4);
  // The producer is still running: three events sent, no end marker.
  send(events, {text("A"), text("B"), done(StopReason::max_tokens)}, false);
  ChannelStreamReceiver receiver(events, "m");
  bool hook_ran = false;
  receiver.set_abort_hook([&] { hook_ran = true; });
  // result is called without any next. It takes the events already waiting, does not wait for an
  // end that never comes, and then closes the channel.
  auto result = run_async(io_, receiver.result());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(to_text((*result)->content), R"([{"type":"text","text":"AB"}])");
  // The queued Done still sets stop_reason, because result applies each event it takes.
  EXPECT_EQ((*result)->stop_reason, StopReason::max_tokens);
  // The hook is released unrun, the channel is closed and the receiver yields nothing more.
  EXPECT_FALSE(hook_ran);
  // Once result has closed the channel, a later send returns false.
  auto sent = run_async(io_, events->send(text("late")));
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
  auto next = run_async(io_, receiver.next());
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
}

// On a finished channel, result applies every waiting event, including usage and Done, and
// afterwards next yields nothing.
TEST_F(ChannelStreamReceiverTest, ResultTakesWaitingEventsUpToTheEnd) {
  auto events = channel();
  send(events, {text("A"), usage(3, 4), done(StopReason::tool_use)});
  ChannelStreamReceiver receiver(events, "m");
  auto result = run_async(io_, receiver.result());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(to_text((*result)->content), R"([{"type":"text","text":"A"}])");
  EXPECT_EQ((*result)->stop_reason, StopReason::tool_use);
  EXPECT_EQ((*result)->usage, (UsageStats{3, 4, 0, 0, 0.0}));
  auto next = run_async(io_, receiver.next());
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
}

// Destroying a receiver closes its channel, so the producer's next send returns false. The abort
// hook is released without running.
TEST_F(ChannelStreamReceiverTest, DroppedReceiverClosesTheChannel) {
  auto events = channel();
  send(events, {text("A")}, false);
  bool hook_ran = false;
  {
    ChannelStreamReceiver receiver(events, "m");
    receiver.set_abort_hook([&] { hook_ran = true; });
  }
  EXPECT_FALSE(hook_ran);
  auto sent = run_async(io_, events->send(text("B")));
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
}

// With capacity 2, the producer cannot finish until the receiver takes events.
TEST_F(ChannelStreamReceiverTest, ProducerWaitsWhileTheChannelIsFull) {
  auto events = channel(2);
  auto producer = send_all(events, {text("1"), text("2"), text("3"), text("4")}, true);
  bool producer_done = false;
  // co_spawn schedules the producer. The completion handler only records that the producer ended
  // and ignores both the exception and the returned bool.
  boost::asio::co_spawn(io_, std::move(producer), [&](std::exception_ptr, bool) { producer_done = true; });
  // poll runs only the handlers that are ready and returns without blocking, leaving the producer
  // suspended after two sends.
  io_.poll();
  // Two events fill the channel; the producer waits for the consumer.
  EXPECT_FALSE(producer_done);
  ChannelStreamReceiver receiver(events, "m");
  // Draining frees room as it goes, which resumes the producer until it has sent all four events
  // and finished, so the text arrives whole.
  Drained drained = run(receiver);
  EXPECT_TRUE(producer_done);
  EXPECT_EQ(to_text(drained.response.content), R"([{"type":"text","text":"1234"}])");
}

}  // namespace
}  // namespace agent_providers::stream
