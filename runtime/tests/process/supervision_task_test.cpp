#include "agent_runtime/process/supervision_task.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "support/process_testing.hpp"

namespace agent_runtime::process {
namespace {

namespace asio = boost::asio;
using Events = std::vector<ProcessEvent>;
using test_support::extension;

class SupervisionTaskTest : public test_support::ProcessFixture {
 protected:
  // Starts the task with `period_ms`; it runs until `cancel` is emitted.
  void start(std::uint64_t period_ms) {
    asio::co_spawn(io, run_supervision(manager, period_ms),
                   asio::bind_cancellation_slot(cancel.slot(), [ended = ended](std::exception_ptr error) {
                     *ended = true;
                     EXPECT_FALSE(error) << "the task ended with an exception";
                   }));
  }

  // Cancels the task and waits for its end.
  void finish() {
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(run_until([&] { return *ended; }));
  }

  // Collects events until one equal to `last` arrives; all of them, in order.
  Events events_until(const ProcessEvent& last) {
    Events seen;
    run_until([&] {
      for (auto& event : drain()) seen.push_back(std::move(event));
      return !seen.empty() && seen.back() == last;
    });
    return seen;
  }

  asio::cancellation_signal cancel;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

TEST_F(SupervisionTaskTest, TheFirstPassRunsAtOnce) {
  ProcessConfig config = extension("once", {"exit", "6"});
  config.restart_on_crash = false;
  auto spawned = run(manager.spawn(std::move(config)));
  ASSERT_TRUE(spawned.has_value() && spawned->has_value());
  const Events launched = drain();
  ASSERT_TRUE(wait_for_exit(started_pid(launched)));
  // An hour between passes: only the first one can see the end.
  start(3600000);
  EXPECT_EQ(events_until(ProcessEvent{ProcessEvent::Exited{"once", 0, 6}}),
            (Events{{ProcessEvent::Exited{"once", 0, 6}}}));
  finish();
}

TEST_F(SupervisionTaskTest, PassesRepeatEvenWithAPeriodOfZero) {
  ProcessConfig config = extension("repeat", {"exit", "0"});
  config.initial_backoff_ms = 0;
  config.max_restarts = 3;
  auto spawned = run(manager.spawn(std::move(config)));
  ASSERT_TRUE(spawned.has_value() && spawned->has_value());
  EXPECT_EQ(drain().size(), 1U);
  start(0);
  const Events seen = events_until(ProcessEvent{ProcessEvent::GaveUp{"repeat", 3}});
  // With no delay, each end is followed by its restart in the same pass.
  ASSERT_EQ(seen.size(), 11U);
  for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(seen[3 * attempt], (ProcessEvent{ProcessEvent::Exited{"repeat", attempt, 0}}));
    EXPECT_EQ(seen[3 * attempt + 1], (ProcessEvent{ProcessEvent::Restarting{"repeat", attempt + 1, 0}}));
    const auto* started = std::get_if<ProcessEvent::Started>(&seen[3 * attempt + 2].value);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->attempt, attempt + 1);
  }
  EXPECT_EQ(seen[9], (ProcessEvent{ProcessEvent::Exited{"repeat", 3, 0}}));
  finish();
}

}  // namespace
}  // namespace agent_runtime::process
