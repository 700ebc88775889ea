/*
 * Checks the gate. enter hands out movable holders while the gate is open, close refuses new
 * holders at once but completes only after every holder has let go, and a holder may be destroyed
 * after its gate. close runs as a coroutine started by spawn_close and is stepped with poll,
 * restart and run_for.
 */
#include "agent_async/gate.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts `gate.close()` on `io`; `closed` turns true when it completes.
void spawn_close(asio::io_context& io, const Gate& gate, bool& closed) {
  asio::co_spawn(
      io,
      [&gate, &closed]() -> Task<void> {
        co_await gate.close();
        closed = true;
      },
      LogCompletion{"gate close"});
}

TEST(GateTest, CountsItsHolders) {
  Gate gate;
  EXPECT_EQ(gate.holders(), 0u);
  auto first = gate.enter();
  auto second = gate.enter();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(gate.holders(), 2u);
  first.reset();
  EXPECT_EQ(gate.holders(), 1u);
  Gate::Holder moved = std::move(*second);
  second.reset();
  EXPECT_EQ(gate.holders(), 1u);
  {
    auto third = gate.enter();
    ASSERT_TRUE(third.has_value());
    // Assigning third into moved releases the holder moved had, so the count is back to 1 once
    // third's scope ends.
    moved = std::move(*third);
  }
  EXPECT_EQ(gate.holders(), 1u);
  EXPECT_FALSE(gate.is_closed());
}

TEST(GateTest, CloseWithoutHoldersCompletesAtOnceAndRefusesNewHolders) {
  asio::io_context io;
  Gate gate;
  bool closed = false;
  spawn_close(io, gate, closed);
  io.run_for(5s);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(gate.enter().has_value());
  EXPECT_EQ(gate.holders(), 0u);
}

TEST(GateTest, CloseWaitsForTheLastHolder) {
  asio::io_context io;
  Gate gate;
  std::vector<Gate::Holder> held;
  for (int i = 0; i < 3; ++i) held.push_back(*gate.enter());
  bool closed = false;
  spawn_close(io, gate, closed);
  io.poll();
  EXPECT_FALSE(closed);
  // is_closed turns true as soon as close starts; only its completion waits for the holders.
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(gate.enter().has_value());
  held.pop_back();
  held.pop_back();
  io.poll();
  EXPECT_FALSE(closed);
  EXPECT_EQ(gate.holders(), 1u);
  // The last holder lets go on another thread, as a connection on another strand would.
  std::jthread([holder = std::move(held.back())]() mutable { Gate::Holder gone = std::move(holder); }).join();
  held.pop_back();
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(closed);
}

TEST(GateTest, AHolderMayOutliveTheGate) {
  std::optional<Gate::Holder> holder;
  {
    Gate gate;
    holder = gate.enter();
    ASSERT_TRUE(holder.has_value());
  }
  // The holder is released after its gate was destroyed at the closing brace above.
  holder.reset();
}

}  // namespace
}  // namespace agent_async
