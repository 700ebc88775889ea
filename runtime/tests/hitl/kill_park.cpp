// The process that the approvals kill test starts and kills: a coordinator that opens its ledger
// from QUELMO_HITL_LEDGER_PATH parks three calls, "short-1" and "short-2" waiting 30 seconds and
// "long" waiting a day, writes "parked" on its standard output once all three are recorded, and
// then waits for them until it is killed.
//
//   hitl_kill_park
//
// Exit status: 3 when a record does not appear (the ledger cannot be opened); it is not meant to
// exit otherwise.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "hitl/hitl_testing.hpp"

namespace {

using agent_runtime::hitl::HitlCoordinator;

agent_async::Task<void> park_all(std::shared_ptr<HitlCoordinator> hitl) {
  const std::pair<const char*, double> calls[] = {{"short-1", 30.0}, {"short-2", 30.0}, {"long", 86400.0}};
  for (const auto& [id, wait] : calls) {
    auto parked = co_await agent_runtime::test_support::start(
        hitl->await_decision(agent_runtime::test_support::suspension(id, wait), "org-1", "runtime"));
    (void)parked;
  }
  for (const auto& [id, wait] : calls) {
    (void)wait;
    co_await agent_runtime::test_support::until_recorded(hitl, id);
  }
  const std::string line = "parked\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
}

}  // namespace

int main() {
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  auto hitl = std::make_shared<HitlCoordinator>(blocking);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, park_all(hitl), agent_async::LogCompletion{"parking"});
  io.run_for(std::chrono::seconds(120));
  return 3;
}
