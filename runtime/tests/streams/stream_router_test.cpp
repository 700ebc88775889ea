#include "agent_runtime/streams/stream_router.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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

// A stream router on a clock the test moves, and the io_context its operations run on.
class StreamRouterTest : public ::testing::Test {
 protected:
  StreamRouterTest() : router_(kClosedStreamRetention, [this] { return now_; }) {}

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
      if (line.level == spdlog::level::warn) warnings.push_back(line.text);
    }
    if (c.stays) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{"Stream subscription of \"handle-subscriber\" ended: stream "
                                                   "\"ReplayOverflows\" holds 16385 frames, more than a subscriber "
                                                   "queue takes"});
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

}  // namespace
}  // namespace agent_runtime::streams
