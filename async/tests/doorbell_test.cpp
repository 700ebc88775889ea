// Coroutines sleeping on the library's primitives when their io_context is torn down: the frames
// are destroyed, and a destructor that wakes another sleeper (a permit given back, the last queue
// sender dropped, a gate holder let go) must find nothing to wake rather than reach into a wait
// that is being torn down too.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/gate.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_async/semaphore.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sleeps on `never` (which nobody fires) while holding `held` and `alive`.
template <class Held>
Task<void> hold_while_sleeping(Held held, std::shared_ptr<OneShot<>> never, std::shared_ptr<int> alive) {
  const auto woken = co_await never->wait();
  static_cast<void>(woken);
  static_cast<void>(held);
  static_cast<void>(alive);
}

Task<void> wait_for_permit(std::shared_ptr<Semaphore> semaphore, std::shared_ptr<int> alive) {
  auto permit = co_await semaphore->acquire();
  static_cast<void>(permit);
  static_cast<void>(alive);
}

Task<void> wait_for_queue(QueueReceiver<int> receiver, std::shared_ptr<int> alive) {
  co_await receiver.wait();
  static_cast<void>(alive);
}

Task<void> wait_for_gate(std::shared_ptr<Gate> gate, std::shared_ptr<int> alive) {
  co_await gate->close();
  static_cast<void>(alive);
}

// One arrangement: `first` starts the waiter that the holder's destruction would wake; `second`
// starts the holder's own sleep. The holder sleeps last, so it is the first one torn down.
struct Case {
  std::string name;
  std::function<void(asio::io_context&, std::shared_ptr<int>)> spawn;
};

TEST(DoorbellTest, TearingDownAnIoContextWithSleepersWakesNobodyAndFreesEveryFrame) {
  const std::vector<Case> cases = {
      {"PermitGivenBack",
       [](asio::io_context& io, std::shared_ptr<int> alive) {
         auto semaphore = std::make_shared<Semaphore>(1);
         auto permit = semaphore->try_acquire();
         asio::co_spawn(io, wait_for_permit(semaphore, alive), LogCompletion{"permit waiter"});
         io.run_for(10ms);
         asio::co_spawn(io, hold_while_sleeping(std::move(*permit), std::make_shared<OneShot<>>(), alive),
                        LogCompletion{"permit holder"});
       }},
      {"LastQueueSenderDropped",
       [](asio::io_context& io, std::shared_ptr<int> alive) {
         auto queue = make_bounded_queue<int>(4);
         ASSERT_TRUE(queue.has_value());
         asio::co_spawn(io, wait_for_queue(std::move(queue->second), alive), LogCompletion{"queue reader"});
         io.run_for(10ms);
         asio::co_spawn(io, hold_while_sleeping(std::move(queue->first), std::make_shared<OneShot<>>(), alive),
                        LogCompletion{"queue sender"});
       }},
      {"GateHolderLetGo",
       [](asio::io_context& io, std::shared_ptr<int> alive) {
         auto gate = std::make_shared<Gate>();
         auto holder = gate->enter();
         asio::co_spawn(io, wait_for_gate(gate, alive), LogCompletion{"gate closer"});
         io.run_for(10ms);
         asio::co_spawn(io, hold_while_sleeping(std::move(*holder), std::make_shared<OneShot<>>(), alive),
                        LogCompletion{"gate holder"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = alive;
    {
      asio::io_context io;
      c.spawn(io, alive);
      // Both sleep now, on a context run by several threads that have all ended.
      std::vector<std::thread> threads;
      for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run_for(20ms); });
      for (auto& thread : threads) thread.join();
      alive.reset();
      ASSERT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
  }
}

}  // namespace
}  // namespace agent_async
