/*
 * Tests the broadcast channel, where a sender hands each value to every subscribed receiver and
 * keeps at most capacity values for a receiver that has not read them. Synchronous cases check the
 * receiver count that send returns and drain receivers with try_recv. Its errors are empty, lagged
 * (with how many values were skipped) or closed, and helpers build these as whole values for
 * comparison. Asynchronous cases park a reader in wait() on an io_context and step it with poll,
 * restart and run_for. Further cases cover copies of the sender, refused capacities, cancelled or
 * abandoned waits, and senders on many threads.
 */
#include "agent_async/broadcast.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

BroadcastSender<int> make_sender(std::size_t capacity) {
  // create can fail, as CapacityThatCannotBeReservedIsAnError shows; here the result is checked
  // and then unwrapped.
  auto sender = BroadcastSender<int>::create(capacity);
  EXPECT_TRUE(sender.has_value());
  return std::move(*sender);
}

// Everything `try_recv` gives until it reports something other than a value: the values, then
// the final report.
struct Drained {
  std::vector<int> values;
  // Holds the first non-value report, so a drain stops at lagged as well as at empty or closed; a
  // lagging receiver needs one try_recv before draining.
  BroadcastRecvError end;
};

Drained drain(BroadcastReceiver<int>& receiver) {
  Drained out;
  for (;;) {
    auto got = receiver.try_recv();
    if (!got) {
      out.end = got.error();
      return out;
    }
    out.values.push_back(*got);
  }
}

// Errors compare on both fields, so empty and closed must carry a skip count of 0 to match.
constexpr BroadcastRecvError kEmpty{BroadcastRecvErrorCode::empty, 0};
constexpr BroadcastRecvError kClosed{BroadcastRecvErrorCode::closed, 0};

BroadcastRecvError lagged(std::uint64_t skipped) { return {BroadcastRecvErrorCode::lagged, skipped}; }

TEST(BroadcastTest, EveryReceiverGetsEveryValueInOrder) {
  auto sender = make_sender(8);
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  for (int v = 1; v <= 3; ++v) {
    // send returns how many receivers were subscribed when it sent, here 2.
    EXPECT_EQ(sender.send(v), 2U);
  }
  for (auto* receiver : {&first, &second}) {
    const Drained got = drain(*receiver);
    EXPECT_EQ(got.values, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(got.end, kEmpty);
  }
}

TEST(BroadcastTest, SendWithoutReceiverReportsNobodyAndKeepsNothing) {
  auto sender = make_sender(4);
  EXPECT_EQ(sender.receiver_count(), 0U);
  // With no receiver the value is not kept: the receiver subscribed afterwards finds nothing until
  // 2 is sent.
  EXPECT_EQ(sender.send(1), 0U);
  auto receiver = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 1U);
  EXPECT_EQ(receiver.try_recv().error(), kEmpty);
  EXPECT_EQ(sender.send(2), 1U);
  EXPECT_EQ(drain(receiver).values, (std::vector<int>{2}));
}

TEST(BroadcastTest, ReceiverStartsWithTheNextValueSent) {
  auto sender = make_sender(4);
  auto early = sender.subscribe();
  static_cast<void>(sender.send(1));
  // A receiver subscribed after a send does not see that value: late gets only 2, while early gets
  // both.
  auto late = sender.subscribe();
  static_cast<void>(sender.send(2));
  EXPECT_EQ(drain(early).values, (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(late).values, (std::vector<int>{2}));
}

// A receiver that reads nothing while `sent` values go out: it is told how many of the oldest it
// skipped, then reads the ones kept.
TEST(BroadcastTest, LaggingReceiverIsToldHowManyItSkipped) {
  struct Case {
    std::string_view name;
    std::size_t capacity;
    int sent;
    std::optional<BroadcastRecvError> first;
    std::vector<int> then;
  };
  // Worked example: with capacity 3 and 4 sent, only 2, 3 and 4 are kept, so the first try_recv
  // reports lagged(1). With capacity 2 and 7 sent, 7 - 2 = 5 are skipped. Capacity 0 acts as 1, so
  // 3 sent keeps 3 and skips 2.
  const std::vector<Case> cases = {
      {"WithinCapacityNothingSkipped", 3, 3, std::nullopt, {1, 2, 3}},
      {"OneOverCapacitySkipsTheOldest", 3, 4, lagged(1), {2, 3, 4}},
      {"FarBehindSkipsAllButCapacity", 2, 7, lagged(5), {6, 7}},
      {"CapacityZeroBehavesAsOne", 0, 3, lagged(2), {3}},
      {"CapacityOneKeepsTheLatest", 1, 2, lagged(1), {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = make_sender(c.capacity);
    auto receiver = sender.subscribe();
    for (int v = 1; v <= c.sent; ++v) {
      static_cast<void>(sender.send(v));
    }
    // Only lagging cases expect a report before the values; the others start straight with the
    // values.
    if (c.first) {
      auto got = receiver.try_recv();
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.first);
    }
    const Drained rest = drain(receiver);
    EXPECT_EQ(rest.values, c.then);
    EXPECT_EQ(rest.end, kEmpty);
  }
}

TEST(BroadcastTest, CapacityZeroIsOne) { EXPECT_EQ(make_sender(0).capacity(), 1U); }

TEST(BroadcastTest, LagIsCountedPerReceiver) {
  auto sender = make_sender(2);
  auto reader = sender.subscribe();
  auto idle = sender.subscribe();
  for (int v = 1; v <= 4; ++v) {
    static_cast<void>(sender.send(v));
    // reader takes each value right after it is sent and never lags, while idle falls behind by 4
    // - 2 = 2 and is told so once.
    EXPECT_EQ(reader.try_recv().value(), v);
  }
  EXPECT_EQ(reader.try_recv().error(), kEmpty);
  EXPECT_EQ(idle.try_recv().error(), lagged(2));
  EXPECT_EQ(drain(idle).values, (std::vector<int>{3, 4}));
}

TEST(BroadcastTest, ClosesWhenTheLastSenderIsGoneAfterTheValuesLeft) {
  std::optional<BroadcastSender<int>> sender = make_sender(4);
  // copy is a second sender on the same channel; the channel closes only when both are gone.
  std::optional<BroadcastSender<int>> copy = *sender;
  auto receiver = sender->subscribe();
  static_cast<void>(sender->send(1));
  sender.reset();
  EXPECT_EQ(receiver.try_recv().value(), 1);
  // One sender is gone but copy remains, so the drained receiver sees empty, not closed.
  EXPECT_EQ(receiver.try_recv().error(), kEmpty);
  static_cast<void>(copy->send(2));
  copy.reset();
  const Drained rest = drain(receiver);
  EXPECT_EQ(rest.values, (std::vector<int>{2}));
  // Closed comes only after the value sent before the last sender left has been read, and it is
  // reported again on later calls.
  EXPECT_EQ(rest.end, kClosed);
  EXPECT_EQ(receiver.try_recv().error(), kClosed);
}

TEST(BroadcastTest, MovedReceiverKeepsItsPlace) {
  auto sender = make_sender(4);
  auto receiver = sender.subscribe();
  static_cast<void>(sender.send(1));
  static_cast<void>(sender.send(2));
  EXPECT_EQ(receiver.try_recv().value(), 1);
  // The moved-to receiver keeps the read position: 1 was read before the move, so only 2 remains,
  // and the count stays at one.
  BroadcastReceiver<int> moved = std::move(receiver);
  EXPECT_EQ(sender.receiver_count(), 1U);
  EXPECT_EQ(drain(moved).values, (std::vector<int>{2}));
}

TEST(BroadcastTest, LastReceiverGoneReleasesTheValuesKept) {
  auto created = BroadcastSender<std::shared_ptr<int>>::create(4);
  ASSERT_TRUE(created.has_value());
  auto& sender = *created;
  auto tracked = std::make_shared<int>(7);
  {
    auto receiver = sender.subscribe();
    static_cast<void>(sender.send(tracked));
    // A use_count of 2 shows the channel holds its own copy of the sent pointer.
    EXPECT_EQ(tracked.use_count(), 2);
  }
  EXPECT_EQ(sender.receiver_count(), 0U);
  // Destroying the last receiver released the kept value even though the sender is still alive.
  EXPECT_EQ(tracked.use_count(), 1);
}

// A capacity no vector can hold, and one whose slots the memory cannot give (a resource that
// refuses every allocation stands for memory that runs out).
TEST(BroadcastTest, CapacityThatCannotBeReservedIsAnError) {
  struct Case {
    std::string_view name;
    std::size_t capacity;
    std::pmr::memory_resource* memory;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"BeyondTheLargestVector", SIZE_MAX, std::pmr::new_delete_resource(),
       "broadcast capacity 18446744073709551615 cannot be reserved"},
      {"MoreThanMemory", std::size_t{1} << 44, std::pmr::null_memory_resource(),
       "broadcast capacity 17592186044416 cannot be reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // null_memory_resource refuses every allocation; create reports both failures as an error
    // string naming the capacity, and returns rather than throwing.
    auto sender = BroadcastSender<int>::create(c.capacity, c.memory);
    ASSERT_FALSE(sender.has_value());
    EXPECT_EQ(sender.error(), c.error);
  }
}

// Waits for and reads values until the channel closes or `limit` values arrived, noting lags.
Task<void> read_until_closed(BroadcastReceiver<int>& receiver, std::vector<int>& values,
                             std::vector<BroadcastRecvError>& reports, std::size_t limit) {
  // limit lets a reader stop after a set number of values without the channel closing.
  while (values.size() < limit) {
    co_await receiver.wait();
    auto got = receiver.try_recv();
    if (got) {
      values.push_back(*got);
      continue;
    }
    reports.push_back(got.error());
    // A lagged report is recorded and reading goes on; only closed ends the loop.
    if (got.error().code == BroadcastRecvErrorCode::closed) {
      co_return;
    }
  }
}

// Waits once on the receiver and notes that the wait returned.
Task<void> wait_once(BroadcastReceiver<int>& receiver, bool& returned) {
  co_await receiver.wait();
  returned = true;
}

TEST(BroadcastTest, WaitingReceiverWakesForEachValueAndForTheEnd) {
  asio::io_context io;
  std::optional<BroadcastSender<int>> sender = make_sender(4);
  auto receiver = sender->subscribe();
  std::vector<int> values;
  std::vector<BroadcastRecvError> reports;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await read_until_closed(receiver, values, reports, 100);
        done = true;
      },
      LogCompletion{"broadcast reader"});
  // Each send finds the reader parked in wait(): poll runs it until it parks again.
  for (int v = 1; v <= 3; ++v) {
    // poll runs the reader until it parks in wait, so the count checked shows each earlier value
    // was read before the next send.
    io.poll();
    EXPECT_EQ(values.size(), static_cast<std::size_t>(v - 1));
    static_cast<void>(sender->send(v));
  }
  io.poll();
  // Dropping the only sender wakes the parked reader, which reads closed and returns, setting
  // done.
  sender.reset();
  io.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(reports, (std::vector<BroadcastRecvError>{kClosed}));
}

TEST(BroadcastTest, WaitReturnsAtOnceWhenSomethingIsThere) {
  asio::io_context io;
  auto sender = make_sender(4);
  auto receiver = sender.subscribe();
  static_cast<void>(sender.send(5));
  bool woke = false;
  // A value is already there, so the wait completes without parking and leaves 5 for try_recv.
  asio::co_spawn(io, wait_once(receiver, woke), LogCompletion{"broadcast wait"});
  io.run_for(5s);
  ASSERT_TRUE(woke);
  EXPECT_EQ(receiver.try_recv().value(), 5);
}

TEST(BroadcastTest, CancelledWaitCompletesAndTheReceiverStaysUsable) {
  asio::io_context io;
  auto sender = make_sender(4);
  auto receiver = sender.subscribe();
  asio::cancellation_signal signal;
  bool returned = false;
  asio::co_spawn(
      io, wait_once(receiver, returned),
      asio::bind_cancellation_slot(signal.slot(), LogCompletion{"broadcast cancelled wait"}));
  io.poll();
  EXPECT_FALSE(returned);
  // Terminal cancellation completes the parked wait without throwing (wait_once still sets
  // returned), and nothing is consumed, so try_recv then reports empty.
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(5s);
  ASSERT_TRUE(returned);
  EXPECT_EQ(receiver.try_recv().error(), kEmpty);

  // A later wait parks again and is woken by the next send.
  std::vector<int> values;
  std::vector<BroadcastRecvError> reports;
  asio::co_spawn(io, read_until_closed(receiver, values, reports, 1), LogCompletion{"broadcast reader"});
  io.restart();
  io.poll();
  static_cast<void>(sender.send(9));
  io.run_for(5s);
  EXPECT_EQ(values, (std::vector<int>{9}));
}

TEST(BroadcastTest, WaitAbandonedWithItsIoContextLeavesTheChannelUsable) {
  auto sender = make_sender(4);
  auto receiver = sender.subscribe();
  bool returned = false;
  {
    asio::io_context io;
    asio::co_spawn(io, wait_once(receiver, returned), LogCompletion{"broadcast abandoned wait"});
    // poll parks the wait; the io_context is then destroyed with the coroutine frame still
    // suspended.
    io.poll();
  }
  EXPECT_FALSE(returned);
  // The abandoned wait left the receiver subscribed, so send counts 1 and the value is readable.
  EXPECT_EQ(sender.send(1), 1U);
  EXPECT_EQ(receiver.try_recv().value(), 1);

  // The receiver waits again on another io_context, which it outlives.
  asio::io_context io;
  asio::co_spawn(io, wait_once(receiver, returned), LogCompletion{"broadcast second wait"});
  io.poll();
  static_cast<void>(sender.send(2));
  io.run_for(5s);
  EXPECT_TRUE(returned);
  EXPECT_EQ(receiver.try_recv().value(), 2);
}

TEST(BroadcastTest, SendersOnManyThreadsReachOneWaitingReceiver) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  asio::io_context io;
  // Capacity equals the total sent, so nothing is dropped even if the reader falls behind, and no
  // lag is reported.
  std::optional<BroadcastSender<int>> sender = make_sender(kThreads * kPerThread);
  auto receiver = sender->subscribe();
  std::vector<int> values;
  std::vector<BroadcastRecvError> reports;
  // The limit is one more than the values sent, so only the closed report ends the reader.
  asio::co_spawn(io, read_until_closed(receiver, values, reports, kThreads * kPerThread + 1),
                 LogCompletion{"broadcast reader"});
  {
    // The reader runs while the senders send; its pending wait keeps run_for going until the
    // channel closes.
    std::jthread reader_thread([&io] { io.run_for(10s); });
    {
      std::vector<std::jthread> senders;
      for (int t = 0; t < kThreads; ++t) {
        // Each thread sends through its own copy; the channel closes only after every copy and the
        // original are gone.
        senders.emplace_back([copy = *sender, t] {
          for (int i = 0; i < kPerThread; ++i) {
            static_cast<void>(copy.send(t * kPerThread + i));
          }
        });
      }
    }
    // The sender threads were joined at the brace above, so resetting the original drops the last
    // sender. The reader then sees closed and returns, and its thread is joined on leaving the
    // block.
    sender.reset();
  }
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(reports, (std::vector<BroadcastRecvError>{kClosed}));
  // Each thread's values arrive in the order it sent them.
  std::vector<int> last(kThreads, -1);
  for (int v : values) {
    // Values are t * kPerThread + i, so dividing by kPerThread recovers the sending thread.
    const int t = v / kPerThread;
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
}

}  // namespace
}  // namespace agent_async
