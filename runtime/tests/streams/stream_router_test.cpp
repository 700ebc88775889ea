#include "agent_runtime/streams/stream_router.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/message/message.hpp"
#include "support/fake_extension.hpp"
#include "support/log_capture.hpp"

namespace agent_runtime::streams {

// Frames in failure messages: their kind and payload.
void PrintTo(const StreamFrame& frame, std::ostream* out) {
  *out << std::visit([](const auto& message) { return agent_proto::Message(message).debug_string(); }, frame);
}

namespace {

using agent_async::Task;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::StreamChunkMsg;
using agent_proto::StreamCloseMsg;
using agent_proto::StreamOpenMsg;
using agent_proto::StreamStatus;
using test_support::run_until_done;
using test_support::run_void_until_done;

constexpr std::string_view kOwner = "handle-owner";
constexpr std::string_view kOther = "handle-other";

StreamFrame open_frame(std::string id) { return StreamOpenMsg{std::move(id), agent_proto::StreamPurpose::tool_output, Json::object()}; }

StreamFrame chunk(std::string id, std::uint64_t seq) { return StreamChunkMsg{std::move(id), seq, Json{{"n", seq}}, true}; }

StreamFrame close_frame(std::string id) { return StreamCloseMsg{std::move(id), StreamStatus::completed, Json("done"), std::nullopt}; }

// What a subscriber's queue holds now, and whether it has ended after that.
struct Drained {
  std::vector<StreamFrame> frames;
  bool ended = false;
};

Drained drain(FrameReceiver& receiver) {
  Drained out;
  for (;;) {
    auto next = receiver.try_recv();
    if (!next) {
      out.ended = next.error() == agent_async::QueueRecvError::closed;
      return out;
    }
    out.frames.push_back(std::move(*next));
  }
}

// The close frame the router gives stream `id` when connection `handle` ends with it open.
StreamFrame vanished_close(std::string id, std::string_view handle) {
  return StreamCloseMsg{std::move(id), StreamStatus::error, std::nullopt,
                        FrameworkError(FrameworkErrorCode::InternalError,
                                       "Extension '" + std::string(handle) + "' is not connected")};
}

// A stream router on a clock the test moves, and the io_context its operations run on.
class StreamRouterTest : public ::testing::Test {
 protected:
  StreamRouterTest() : router_(kClosedStreamRetention, [this] { return read_clock(); }) {}

  // The clock's reading; first runs `on_next_reading_` once, when set.
  std::chrono::steady_clock::time_point read_clock() {
    if (auto hook = std::exchange(on_next_reading_, nullptr)) hook();
    return now_;
  }

  void dispatch(std::vector<StreamFrame> frames, std::string_view sender = kOwner,
                std::optional<std::string> org = std::nullopt) {
    const StreamRouter router = router_;
    const auto send_all = [](StreamRouter target, std::vector<StreamFrame> batch, std::string handle,
                             std::optional<std::string> organisation) -> Task<void> {
      for (StreamFrame& frame : batch) co_await target.dispatch(std::move(frame), handle, organisation);
    };
    ASSERT_TRUE(run_void_until_done(io_, send_all(router, std::move(frames), std::string(sender), std::move(org))));
  }

  FrameReceiver subscribe(std::string id, std::optional<std::string> org = std::nullopt) {
    auto receiver = run_until_done(io_, router_.subscribe(std::move(id), "handle-subscriber", std::move(org)));
    EXPECT_TRUE(receiver.has_value());
    return std::move(*receiver);
  }

  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

  boost::asio::io_context io_;
  std::chrono::steady_clock::time_point now_{};
  std::function<void()> on_next_reading_;
  StreamRouter router_;
};

// A subscriber gets what was kept before it came, then what comes live, and its queue ends
// after the close frame, whenever it subscribed. A chunk needs no open frame before it.
TEST_F(StreamRouterTest, ReplaysThenDeliversLiveFramesUntilTheClose) {
  FrameReceiver before = subscribe("s1");
  dispatch({chunk("s1", 0)});
  FrameReceiver middle = subscribe("s1");
  dispatch({chunk("s1", 1), close_frame("s1")});
  FrameReceiver after = subscribe("s1");
  dispatch({chunk("s1", 2)});
  FrameReceiver last = subscribe("s1");

  const std::vector<StreamFrame> through_close = {chunk("s1", 0), chunk("s1", 1), close_frame("s1")};
  for (FrameReceiver* receiver : {&before, &middle, &after}) {
    const Drained got = drain(*receiver);
    EXPECT_EQ(got.frames, through_close);
    EXPECT_TRUE(got.ended);
  }
  // A frame after the close reaches no subscriber but is kept for the ones to come.
  const Drained last_got = drain(last);
  EXPECT_EQ(last_got.frames, (std::vector<StreamFrame>{chunk("s1", 0), chunk("s1", 1), close_frame("s1"), chunk("s1", 2)}));
  EXPECT_TRUE(last_got.ended);
}

// A subscriber that leaves 16384 frames unread loses its subscription at the next frame; it
// still reads what it had, then the end. The others go on.
TEST_F(StreamRouterTest, DropsASubscriberWhoseQueueIsFull) {
  FrameReceiver slow = subscribe("s1");
  FrameReceiver reader = subscribe("s1");
  std::vector<StreamFrame> frames;
  for (std::uint64_t seq = 0; seq < kSubscriberQueueCapacity; ++seq) frames.push_back(chunk("s1", seq));
  dispatch(frames);
  EXPECT_EQ(drain(reader).frames.size(), kSubscriberQueueCapacity);
  dispatch({chunk("s1", kSubscriberQueueCapacity), chunk("s1", kSubscriberQueueCapacity + 1)});

  const Drained slow_got = drain(slow);
  ASSERT_EQ(slow_got.frames.size(), kSubscriberQueueCapacity);
  EXPECT_EQ(slow_got.frames.back(), chunk("s1", kSubscriberQueueCapacity - 1));
  EXPECT_TRUE(slow_got.ended);
  const Drained reader_got = drain(reader);
  EXPECT_EQ(reader_got.frames,
            (std::vector<StreamFrame>{chunk("s1", kSubscriberQueueCapacity), chunk("s1", kSubscriberQueueCapacity + 1)}));
  EXPECT_FALSE(reader_got.ended);
}

// A replay that fits keeps the subscription; one that does not ends it after the frames that
// fit, with a warning, instead of leaving a gap the subscriber cannot see.
TEST_F(StreamRouterTest, EndsASubscriptionWhoseReplayOverflows) {
  struct Case {
    std::string_view name;
    std::size_t kept;
    bool stays;
  };
  const std::vector<Case> cases = {{"ReplayFits", kSubscriberQueueCapacity, true},
                                   {"ReplayOverflows", kSubscriberQueueCapacity + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id(c.name);
    std::vector<StreamFrame> frames;
    for (std::uint64_t seq = 0; seq < c.kept; ++seq) frames.push_back(chunk(id, seq));
    dispatch(frames);
    agent_proto::test_support::LogCapture log;
    FrameReceiver receiver = subscribe(id);
    const Drained replayed = drain(receiver);
    ASSERT_EQ(replayed.frames.size(), kSubscriberQueueCapacity);
    EXPECT_EQ(replayed.frames.back(), chunk(id, kSubscriberQueueCapacity - 1));
    EXPECT_EQ(replayed.ended, !c.stays);
    dispatch({chunk(id, 1'000'000)});
    EXPECT_EQ(drain(receiver).frames.size(), c.stays ? 1U : 0U);
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
      if (line.level == agent_log::Level::warn) warnings.push_back(line.text);
    }
    if (c.stays) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{"Stream subscription ended: the stream holds more frames than a "
                                                   "subscriber queue takes subscriber=handle-subscriber "
                                                   "stream=ReplayOverflows frames=16385"});
    }
  }
}

// A closed stream is kept for the retention time, then evicted: a later subscriber's queue ends
// at once, and later frames for the id go nowhere. Open streams stay however old they are.
TEST_F(StreamRouterTest, EvictsClosedStreamsAndLeavesATombstone) {
  dispatch({open_frame("closed"), chunk("closed", 0), close_frame("closed")});
  dispatch({open_frame("open"), chunk("open", 0)});

  advance(kClosedStreamRetention - std::chrono::seconds(1));
  FrameReceiver kept = subscribe("closed");
  EXPECT_EQ(drain(kept).frames.size(), 3U);

  advance(std::chrono::seconds(1));
  FrameReceiver evicted = subscribe("closed");
  const Drained evicted_got = drain(evicted);
  EXPECT_TRUE(evicted_got.frames.empty());
  EXPECT_TRUE(evicted_got.ended);

  dispatch({open_frame("closed"), chunk("closed", 1)});
  FrameReceiver after_new_frames = subscribe("closed");
  const Drained after_got = drain(after_new_frames);
  EXPECT_TRUE(after_got.frames.empty());
  EXPECT_TRUE(after_got.ended);

  FrameReceiver open = subscribe("open");
  const Drained open_got = drain(open);
  EXPECT_EQ(open_got.frames, (std::vector<StreamFrame>{open_frame("open"), chunk("open", 0)}));
  EXPECT_FALSE(open_got.ended);
}

// Frames for a stream id from a connection other than the one that sent its first frame are
// dropped, the close frame included: the second connection cannot write into the stream.
TEST_F(StreamRouterTest, KeepsOnlyTheFirstSendersFrames) {
  FrameReceiver early = subscribe("s1");
  dispatch({open_frame("s1"), chunk("s1", 0)});
  dispatch({chunk("s1", 99), close_frame("s1")}, kOther);
  dispatch({chunk("s1", 1)});
  FrameReceiver late = subscribe("s1");
  const std::vector<StreamFrame> owners = {open_frame("s1"), chunk("s1", 0), chunk("s1", 1)};
  for (FrameReceiver* receiver : {&early, &late}) {
    const Drained got = drain(*receiver);
    EXPECT_EQ(got.frames, owners);
    EXPECT_FALSE(got.ended);
  }
}

// The organisation check: a stream and a subscriber of two known, different organisations never
// meet; a party without an organisation (single-tenant mode, or a caller who reads every
// organisation) is not checked. A subscriber waiting before the first frame is checked when it
// comes.
TEST_F(StreamRouterTest, ChecksTheSubscribersOrganisation) {
  struct Case {
    std::string_view name;
    std::optional<std::string> stream_org;
    std::optional<std::string> subscriber_org;
    bool subscribed_first;
    bool sees_frames;
  };
  const std::vector<Case> cases = {
      {"SameOrganisation", "org-a", "org-a", false, true},
      {"OtherOrganisation", "org-a", "org-b", false, false},
      {"SubscriberReadsEveryOrganisation", "org-a", std::nullopt, false, true},
      {"SingleTenantStream", std::nullopt, "org-b", false, true},
      {"WaitingSameOrganisation", "org-a", "org-a", true, true},
      {"WaitingOtherOrganisation", "org-a", "org-b", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id(c.name);
    std::optional<FrameReceiver> receiver;
    if (c.subscribed_first) receiver.emplace(subscribe(id, c.subscriber_org));
    dispatch({open_frame(id), chunk(id, 0)}, kOwner, c.stream_org);
    if (!c.subscribed_first) receiver.emplace(subscribe(id, c.subscriber_org));
    const Drained got = drain(*receiver);
    if (c.sees_frames) {
      EXPECT_EQ(got.frames, (std::vector<StreamFrame>{open_frame(id), chunk(id, 0)}));
      EXPECT_FALSE(got.ended);
    } else {
      EXPECT_TRUE(got.frames.empty());
      EXPECT_TRUE(got.ended);
    }
  }
}

// A connection that ends with its stream open: the router closes the stream with a close frame
// that names the vanished connection, for the subscribers waiting and for later ones, and the
// stream is then evicted as any closed stream. Its other streams and those of other connections
// are left as they are.
TEST_F(StreamRouterTest, EndsTheOpenStreamsOfAnEndedConnection) {
  FrameReceiver early = subscribe("left-open");
  dispatch({open_frame("left-open"), chunk("left-open", 0)});
  dispatch({open_frame("closed"), close_frame("closed")});
  dispatch({open_frame("others")}, kOther);
  FrameReceiver others = subscribe("others");

  router_.end_streams_of(kOwner);
  FrameReceiver late = subscribe("left-open");
  const std::vector<StreamFrame> ended_stream = {open_frame("left-open"), chunk("left-open", 0),
                                                 vanished_close("left-open", kOwner)};
  for (FrameReceiver* receiver : {&early, &late}) {
    const Drained got = drain(*receiver);
    EXPECT_EQ(got.frames, ended_stream);
    EXPECT_TRUE(got.ended);
  }
  FrameReceiver closed = subscribe("closed");
  EXPECT_EQ(drain(closed).frames, (std::vector<StreamFrame>{open_frame("closed"), close_frame("closed")}));
  dispatch({chunk("others", 0)}, kOther);
  const Drained others_got = drain(others);
  EXPECT_EQ(others_got.frames, (std::vector<StreamFrame>{open_frame("others"), chunk("others", 0)}));
  EXPECT_FALSE(others_got.ended);

  // A second end finds nothing open; the closed stream is evicted after the retention time.
  router_.end_streams_of(kOwner);
  advance(kClosedStreamRetention - std::chrono::seconds(1));
  FrameReceiver kept = subscribe("left-open");
  EXPECT_EQ(drain(kept).frames, ended_stream);
  advance(std::chrono::seconds(1));
  FrameReceiver evicted = subscribe("left-open");
  const Drained evicted_got = drain(evicted);
  EXPECT_TRUE(evicted_got.frames.empty());
  EXPECT_TRUE(evicted_got.ended);
}

// The router reads its clock while it holds its lock: a connection that ends at that moment
// finds the lock taken, and the holder closes the connection's streams as it lets the lock go,
// with no later call to do it.
TEST_F(StreamRouterTest, AConnectionEndingWhileTheLockIsHeldIsHandledByTheHolder) {
  FrameReceiver subscriber = subscribe("left-open");
  dispatch({open_frame("left-open")});
  on_next_reading_ = [this] { router_.end_streams_of(kOwner); };
  dispatch({chunk("unrelated", 0)}, kOther);
  EXPECT_FALSE(on_next_reading_);
  const Drained got = drain(subscriber);
  EXPECT_EQ(got.frames, (std::vector<StreamFrame>{open_frame("left-open"), vanished_close("left-open", kOwner)}));
  EXPECT_TRUE(got.ended);
}

// A stream id that is subscribed to but never opened waits for its first frame one retention
// time after its latest subscription, then its subscribers' queues end. A first frame before
// then is delivered and the stream stays. The dropped id leaves no tombstone.
TEST_F(StreamRouterTest, DropsAnIdThatNoFrameOpensAfterTheBound) {
  FrameReceiver opened = subscribe("opened");
  FrameReceiver never = subscribe("never");
  FrameReceiver renewed_first = subscribe("renewed");
  advance(kClosedStreamRetention / 2);
  FrameReceiver renewed_second = subscribe("renewed");
  advance(kClosedStreamRetention / 2 - std::chrono::seconds(1));
  dispatch({open_frame("opened")});
  for (FrameReceiver* waiting : {&never, &renewed_first, &renewed_second}) EXPECT_FALSE(drain(*waiting).ended);

  // Any later call expires what is due.
  advance(std::chrono::seconds(1));
  dispatch({chunk("traffic", 0)}, kOther);
  const Drained never_got = drain(never);
  EXPECT_TRUE(never_got.frames.empty());
  EXPECT_TRUE(never_got.ended);
  for (FrameReceiver* waiting : {&renewed_first, &renewed_second}) EXPECT_FALSE(drain(*waiting).ended);
  const Drained opened_got = drain(opened);
  EXPECT_EQ(opened_got.frames, (std::vector<StreamFrame>{open_frame("opened")}));
  EXPECT_FALSE(opened_got.ended);

  advance(kClosedStreamRetention / 2);
  dispatch({chunk("traffic", 1)}, kOther);
  for (FrameReceiver* waiting : {&renewed_first, &renewed_second}) {
    const Drained got = drain(*waiting);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_TRUE(got.ended);
  }
  EXPECT_FALSE(drain(opened).ended);

  FrameReceiver again = subscribe("never");
  dispatch({open_frame("never")});
  const Drained again_got = drain(again);
  EXPECT_EQ(again_got.frames, (std::vector<StreamFrame>{open_frame("never")}));
  EXPECT_FALSE(again_got.ended);
}

// A tombstone lasts one more retention time after the eviction; then the id is forgotten, and a
// subscriber to it waits for a first frame as for a new id.
TEST_F(StreamRouterTest, ForgetsATombstoneAfterAFurtherRetention) {
  dispatch({open_frame("s1"), close_frame("s1")});
  advance(2 * kClosedStreamRetention - std::chrono::seconds(1));
  FrameReceiver tombstoned = subscribe("s1");
  const Drained tombstoned_got = drain(tombstoned);
  EXPECT_TRUE(tombstoned_got.frames.empty());
  EXPECT_TRUE(tombstoned_got.ended);

  advance(std::chrono::seconds(1));
  FrameReceiver fresh = subscribe("s1");
  dispatch({open_frame("s1")}, kOther);
  const Drained fresh_got = drain(fresh);
  EXPECT_EQ(fresh_got.frames, (std::vector<StreamFrame>{open_frame("s1")}));
  EXPECT_FALSE(fresh_got.ended);
}

// With no call after it, a subscription that no frame opens still ends, on the router's own
// timer; the timer stops once nothing waits, so the io_context runs out of work.
TEST(StreamRouterTimerTest, EndsAWaitForAFirstFrameWithoutFurtherCalls) {
  boost::asio::io_context io;
  const StreamRouter router(std::chrono::milliseconds(20), StreamRouter::Clock::now);
  const auto subscribe_until_end = [](StreamRouter target) -> Task<bool> {
    FrameReceiver receiver = co_await target.subscribe("never", "handle-subscriber", std::nullopt);
    for (;;) {
      auto next = receiver.try_recv();
      if (next) co_return false;
      if (next.error() == agent_async::QueueRecvError::closed) co_return true;
      co_await receiver.wait();
    }
  };
  EXPECT_EQ(run_until_done(io, subscribe_until_end(router)), std::optional<bool>(true));
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace agent_runtime::streams
