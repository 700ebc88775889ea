/*
 * Exercises the bounded queue's sender and receiver pair. It covers ordering, refusal on a full
 * queue, the capacity floor of one, senders that park until room frees, failure once the receiver
 * is dropped, cancellation handing a slot onward, and senders on other threads. Synchronous cases
 * call try_send and try_recv directly. Asynchronous ones spawn coroutines on an io_context and
 * step it with poll or run_for, so a parked send or wait can be seen between steps. A handle is
 * closed by moving it into a block-scoped temporary, which is destroyed at the closing brace.
 */
#include "agent_async/bounded_queue.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  // make_bounded_queue can fail, so the result is checked with EXPECT_TRUE before it is unwrapped
  // into the sender and receiver pair.
  auto queue = make_bounded_queue<T>(capacity);
  EXPECT_TRUE(queue.has_value());
  return std::move(*queue);
}

// Reads values until the queue ends.
Task<void> read_all(QueueReceiver<int>& receiver, std::vector<int>& out) {
  for (;;) {
    // wait() resumes once something may be readable or the queue has closed; try_recv then decides
    // which, and an empty result just loops back to wait again.
    co_await receiver.wait();
    auto got = receiver.try_recv();
    if (!got) {
      // Closed is the only error that ends the loop, and it comes only after every queued value
      // has been read.
      if (got.error() == QueueRecvError::closed) co_return;
      continue;
    }
    out.push_back(*got);
  }
}

TEST(BoundedQueueTest, ValuesArriveInOrderAndTheEndIsReported) {
  auto [sender, receiver] = make_queue<int>(4);
  for (int v = 1; v <= 3; ++v) {
    ASSERT_TRUE(sender.try_send(v).has_value());
  }
  EXPECT_EQ(receiver.size(), 3U);
  // Values come out in the order sent; after the third, the result is empty rather than closed
  // because the sender is still alive.
  EXPECT_EQ(receiver.try_recv(), 1);
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_EQ(receiver.try_recv(), 3);
  EXPECT_EQ(receiver.try_recv().error(), QueueRecvError::empty);
  { auto gone = std::move(sender); }
  // The brace above destroyed the last sender, so the drained queue now reports closed instead of
  // empty.
  EXPECT_EQ(receiver.try_recv().error(), QueueRecvError::closed);
}

TEST(BoundedQueueTest, TrySendOnAFullQueueHandsTheValueBack) {
  auto [sender, receiver] = make_queue<std::string>(1);
  ASSERT_TRUE(sender.try_send("first").has_value());
  // A refused try_send returns the error paired with the value it could not queue, so the caller
  // gets "second" back instead of losing it.
  auto refused = sender.try_send("second");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().first, QueueSendError::full);
  EXPECT_EQ(refused.error().second, "second");
}

TEST(BoundedQueueTest, ZeroCapacityHoldsOneValue) {
  auto [sender, receiver] = make_queue<int>(0);
  // A requested capacity of 0 is raised to 1: one value fits and the second is refused as full.
  EXPECT_EQ(sender.capacity(), 1U);
  EXPECT_TRUE(sender.try_send(1).has_value());
  EXPECT_EQ(sender.try_send(2).error().first, QueueSendError::full);
}

TEST(BoundedQueueTest, SendWaitsForRoomAndKeepsOrder) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<int>(2);
  std::vector<int> read;
  bool sent_all = false;
  asio::co_spawn(
      io,
      [&, tx = std::move(sender)]() -> Task<void> {
        for (int v = 0; v < 10; ++v) {
          // With capacity 2 this send parks whenever two values wait and resumes once the reader
          // frees a slot; the size check after each send shows the queue never holds more than
          // two.
          const bool queued = co_await tx.send(v);
          EXPECT_TRUE(queued);
          EXPECT_LE(receiver.size(), 2U);
        }
        sent_all = true;
      },
      LogCompletion{"queue sender"});
  asio::co_spawn(io, read_all(receiver, read), LogCompletion{"queue reader"});
  io.run_for(5s);
  EXPECT_TRUE(sent_all);
  EXPECT_EQ(read, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(BoundedQueueTest, SendFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<int>(1);
  ASSERT_TRUE(sender.try_send(1).has_value());
  std::optional<bool> waiting_send;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // The queue already holds 1 at capacity 1, so this send parks.
        const bool queued = co_await sender.send(2);
        waiting_send = queued;
      },
      LogCompletion{"queue sender"});
  io.poll();
  EXPECT_FALSE(waiting_send.has_value());
  { auto gone = std::move(receiver); }
  // poll may leave the context stopped, so restart is needed before run_for can run the woken
  // send.
  io.restart();
  io.run_for(5s);
  // Dropping the receiver wakes the parked send with false instead of queuing 2; from then on the
  // sender is closed and try_send reports closed.
  EXPECT_EQ(waiting_send, false);
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.try_send(3).error().first, QueueSendError::closed);
}

TEST(BoundedQueueTest, CancelledSendGivesItsSlotToTheNextSender) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<int>(1);
  // The queue is full at capacity 1, so both spawned sends park, first ahead of second.
  ASSERT_TRUE(sender.try_send(0).has_value());
  asio::cancellation_signal cancel_first;
  std::optional<bool> first;
  std::optional<bool> second;
  asio::co_spawn(
      io, [&]() -> Task<void> { first = co_await sender.send(1); },
      asio::bind_cancellation_slot(cancel_first.slot(), LogCompletion{"first sender"}));
  asio::co_spawn(io, [&]() -> Task<void> { second = co_await sender.send(2); }, LogCompletion{"second sender"});
  io.poll();
  cancel_first.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(first, false);
  // Reading 0 frees the slot; because the cancelled first send has left the wait with false, the
  // slot goes to the second sender, whose 2 is the next value read.
  EXPECT_EQ(receiver.try_recv(), 0);
  io.poll();
  EXPECT_EQ(second, true);
  EXPECT_EQ(receiver.try_recv(), 2);
}

TEST(BoundedQueueTest, SendersOnOtherThreadsAllArrive) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<int>(8);
  std::vector<int> read;
  asio::co_spawn(io, read_all(receiver, read), LogCompletion{"queue reader"});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread copies the sender and drives its own io_context, so sends arrive from four
      // threads into the queue the reader drains on io.
      threads.emplace_back([tx = sender, t] {
        asio::io_context own;
        asio::co_spawn(
            own,
            [&tx, t]() -> Task<void> {
              for (int v = 0; v < 100; ++v) {
                const bool queued = co_await tx.send(t * 1000 + v);
                EXPECT_TRUE(queued);
              }
            },
            LogCompletion{"queue sender thread"});
        own.run_for(10s);
      });
    }
    { auto gone = std::move(sender); }
    // The original sender is already gone, so the queue closes once all four copies are gone,
    // which ends read_all. Leaving the block joins the reader thread first, then the sender
    // threads.
    std::jthread reader([&io] { io.run_for(10s); });
  }
  ASSERT_EQ(read.size(), 400U);
  // Each sender's values keep their order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int v : read) {
      // Values are encoded as t * 1000 + v, so v / 1000 recovers the sending thread; 400 is 4
      // threads times 100 values.
      if (v / 1000 != t) continue;
      EXPECT_GT(v, last);
      last = v;
    }
  }
}

}  // namespace
}  // namespace agent_async
