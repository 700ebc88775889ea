#pragma once

// The schedules' runtime for tests (support/clocked_runtime.hpp) with its schedules on the manual
// clock: the test stores schedules, starts it, connects stand-in extensions, moves the clock once
// the schedule tasks are asleep, and reads what the fires did from the stand-ins, the telemetry
// bus, the metrics and the store.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "support/clocked_runtime.hpp"
#include "support/response_checks.hpp"
#include "support/run_task.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_runtime::test_support {

using agent_proto::time::Timestamp;

// A schedule's behaviour: `cron_expr` over `target`, or over `workers` when no target is given.
inline schedule::ScheduleSpec schedule_spec(std::string cron_expr, std::optional<std::string> target,
                                            std::vector<std::string> workers = {},
                                            agent_proto::Json input = agent_proto::Json::object()) {
  schedule::ScheduleSpec spec;
  spec.cron_expr = std::move(cron_expr);
  spec.target = std::move(target);
  spec.worker_list = std::move(workers);
  spec.input = std::move(input);
  return spec;
}

// Capabilities with `workers` (names, each taking 8 calls at once) that subscribe to every
// "schedule" event.
inline agent_proto::Json schedule_listener(const std::vector<std::string>& workers) {
  agent_proto::Json declared = agent_proto::Json::array();
  for (const auto& name : workers) declared.push_back(worker_json(name, agent_proto::Json{{"concurrency", 8}}));
  agent_proto::Json capabilities = capabilities_json(std::move(declared));
  capabilities["events_subscribe"] = agent_proto::Json::array({"schedule.*"});
  return capabilities;
}

// The runtime of the schedule tests: its schedules run on the manual clock, in the single-tenant
// organisation, over `store` when one is given.
class ScheduleRuntime : public ClockedRuntime {
 public:
  // Changes the built server before it starts (an API-key store, another component).
  using Arrange = std::function<server::RuntimeServer(server::RuntimeServer)>;

  // A runtime whose clock stands at `now`, with the test configuration changed by `configure`,
  // when given `store` as its schedule store, and the server changed by `arrange`.
  explicit ScheduleRuntime(Timestamp now, const std::function<void(config::RuntimeConfig&)>& configure = {},
                           std::shared_ptr<schedule::ScheduleStore> store = nullptr, const Arrange& arrange = {})
      : ClockedRuntime(now, configure, [store, arrange](server::RuntimeServer server) {
          server = std::move(server).with_default_org_id("single-tenant");
          if (store) server = std::move(server).with_schedule_store(store);
          if (arrange) server = arrange(std::move(server));
          return server;
        }) {}

  const schedule::ScheduleDriverHandle& driver() const { return server().schedule_driver(); }

  // Stores a schedule under (`tenant`, `name`) on the runtime's clock, fired last at
  // `last_fired` when given; the stored entry.
  schedule::ScheduleEntry store_schedule(std::string tenant, std::string name, schedule::ScheduleSpec spec,
                                         std::optional<Timestamp> last_fired = std::nullopt,
                                         schedule::ScheduleSource source = schedule::ScheduleSource::dynamic) {
    const std::shared_ptr<schedule::ScheduleStore> store = driver().store();
    auto created = run(store->create(tenant, name, source, std::move(spec), std::nullopt, std::nullopt));
    EXPECT_TRUE(created && created->has_value()) << "schedule " << name << " not stored";
    if (!created || !created->has_value()) return {};
    if (last_fired) {
      run_void(store->touch_last_fired(tenant, name, *last_fired));
      (*created)->last_fired_at = last_fired;
    }
    return std::move(**created);
  }
  // The stored schedule, read now.
  std::optional<schedule::ScheduleEntry> stored(std::string tenant, std::string name) {
    auto entry = run(driver().store()->get(std::move(tenant), std::move(name)));
    return entry ? std::move(*entry) : std::nullopt;
  }

  // Starts the runtime with `listeners` as its listener step, which must fail; the start's error,
  // or none (with a test failure) when it started.
  std::optional<agent_proto::FrameworkError> start_failing(server::RuntimeServer::StartStep listeners) {
    kept_driver_.emplace(built()->schedule_driver());
    auto started = run(server::RuntimeServer::start_with(std::move(*built()), std::move(listeners)));
    built().reset();
    if (!started) return std::nullopt;
    EXPECT_FALSE(started->has_value());
    if (started->has_value()) {
      handle().emplace(std::move(**started));
      return std::nullopt;
    }
    return started->error();
  }
  // The driver of a runtime whose start failed.
  const schedule::ScheduleDriverHandle& failed_driver() const { return *kept_driver_; }

 private:
  std::optional<schedule::ScheduleDriverHandle> kept_driver_;
};

// The tenant of the schedules these tests store: the single-tenant mode's.
inline constexpr std::string_view kScheduleTenant = "default";

}  // namespace agent_runtime::test_support
