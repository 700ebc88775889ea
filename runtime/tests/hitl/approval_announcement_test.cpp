// Announcing an approval event on a bus that keeps its events in an SQLite database: an event the
// bus refuses (a payload it cannot store exactly) or drops as a replay is left out without an
// error, and the announcement of the events it accepts goes on.

#include "agent_runtime/hitl/approval_announcement.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_runtime/router/router.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::hitl {
namespace approval_announcement_testing {
namespace {

using agent_proto::Json;
using outbound_bus::OutboundBus;
using test_support::run_task;

ApprovalEvent event_named(std::string name, std::string key, Json payload) {
  return ApprovalEvent{std::move(name), std::move(payload), "single-tenant", std::move(key), {}};
}

TEST(ApprovalAnnouncementTest, ARefusedOrReplayedEventIsLeftOut) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  test_support::SqliteTestDatabase database(blocking);
  config::EventBusConfig config;
  config.storage = "db";
  registry::Registry registry;
  const std::shared_ptr<const OutboundBus> bus = OutboundBus::create(
      registry, router::Router::with_default_timeout(registry, 1000), std::nullopt, std::nullopt,
      database.open_storage(), config,
      std::make_shared<agent_async::ManualClock>(agent_proto::test_support::at("2030-01-02T03:04:05Z")));

  const std::vector<ApprovalEvent> announced = {
      event_named("approval_required", "ap-1", Json{{"approval_id", "ap-1"}}),
      // Not storable exactly: the bus refuses it.
      event_named("approval_required", "ap-2", Json{{"approval_id", "ap-\xff"}}),
      // A replay of the first.
      event_named("approval_required", "ap-1", Json{{"approval_id", "ap-1"}}),
      event_named("approval_resolved", "ap-1.resolved", Json{{"approval_id", "ap-1"}}),
  };
  for (const ApprovalEvent& event : announced) {
    ASSERT_TRUE(test_support::run_void_task(announce_approval(bus, event)));
  }
  const auto listed = run_task(bus->list_events(std::nullopt, std::nullopt, 10));
  ASSERT_TRUE(listed && listed->has_value());
  std::vector<std::string> kept;
  for (const auto& event : listed->value()) kept.push_back(event->name + ":" + event->idempotency_key);
  EXPECT_EQ(kept, (std::vector<std::string>{"approval_required:ap-1", "approval_resolved:ap-1.resolved"}));
}

}  // namespace
}  // namespace approval_announcement_testing
}  // namespace agent_runtime::hitl
