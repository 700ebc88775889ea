// The server's periodic tasks with short periods and a clock moved by hand: the audit-log,
// durable-runs and stored-event pruners (what each pass asks of its store, what it logs, passes that are off,
// a failing store retried, the end once the server is gone) and the payloads of the
// extension-process events put on the telemetry bus.

#include "server/periodic_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/manual_clock.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/audit/audit_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/failing_key_storage.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::Json;
using agent_proto::time::Timestamp;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kShortPeriod{2};
// 2026-01-02T00:00:00Z.
const Timestamp kNow{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}};

// What a store's prune calls see and answer. Once `passes` calls have been made, `last_pass`
// runs: the test releases the server there, and the task is to end at its next tick.
struct PruneScript {
  std::mutex mutex;
  std::vector<Timestamp> cutoffs;
  std::deque<std::optional<std::uint64_t>> answers;  // none: the store fails
  std::size_t passes = 3;
  std::function<void()> last_pass;

  std::optional<std::uint64_t> next(Timestamp cutoff) {
    std::optional<std::uint64_t> answer;
    bool last = false;
    {
      const std::lock_guard lock(mutex);
      cutoffs.push_back(cutoff);
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      } else {
        answer = 0;
      }
      last = cutoffs.size() == passes;
    }
    if (last && last_pass) last_pass();
    return answer;
  }
};

class ScriptedAuditStore final : public audit::AuditStore {
 public:
  explicit ScriptedAuditStore(std::shared_ptr<PruneScript> script) : script_(std::move(script)) {}
  agent_async::Task<void> record(audit::AuditEntry) override { co_return; }
  agent_async::Task<std::vector<audit::AuditLogRecord>> list(std::string, std::optional<Timestamp>,
                                                             std::int64_t) override {
    co_return std::vector<audit::AuditLogRecord>{};
  }
  agent_async::Task<std::uint64_t> prune_before(Timestamp cutoff) override {
    co_return script_->next(cutoff).value_or(0);
  }

 private:
  std::shared_ptr<PruneScript> script_;
};

// A real store whose prunes of durable runs and of outbound events are answered by the script.
class ScriptedPruneStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  ScriptedPruneStorage(std::shared_ptr<agent_storage::Storage> inner, std::shared_ptr<PruneScript> script)
      : ForwardingStorage(std::move(inner)), script_(std::move(script)) {}
  agent_storage::StorageResult<std::uint64_t> prune_dag_runs_before(Timestamp cutoff) override {
    return scripted(cutoff);
  }
  agent_storage::StorageResult<std::uint64_t> prune_event_bus_events_before(Timestamp cutoff) override {
    return scripted(cutoff);
  }

 private:
  agent_storage::StorageResult<std::uint64_t> scripted(Timestamp cutoff) {
    const auto answer = script_->next(cutoff);
    if (!answer) {
      co_return std::unexpected(
          agent_storage::StorageError(agent_storage::StorageErrorCode::QueryFailed, "database is locked"));
    }
    co_return *answer;
  }

  std::shared_ptr<PruneScript> script_;
};

// The lines logged at `level` whose text starts with `prefix`.
std::vector<std::string> lines_of(const agent_proto::test_support::LogCapture& logs, agent_log::Level level,
                                  std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.level == level && line.text.starts_with(prefix)) out.push_back(line.text);
  }
  return out;
}

class PeriodicTasksTest : public ::testing::Test {
 protected:
  // A server on a clock standing at kNow; `store` or `storage` installed when given.
  std::shared_ptr<const RuntimeServer> server(std::shared_ptr<audit::AuditStore> store,
                                              std::shared_ptr<agent_storage::Storage> storage = nullptr) {
    RuntimeServer built = builder_.build(test_support::ServerBuilder::base_config(),
                                         std::make_shared<agent_async::ManualClock>(kNow));
    if (store) built = std::move(built).with_audit_store(std::move(store));
    if (storage) built = std::move(built).with_dag_durability_storage(std::move(storage));
    return std::make_shared<const RuntimeServer>(std::move(built));
  }

  // A server on a clock standing at kNow whose event bus keeps its events in `storage` when
  // `event_bus_storage` is "db", for `retention_days`.
  std::shared_ptr<const RuntimeServer> event_bus_server(std::shared_ptr<agent_storage::Storage> storage,
                                                        std::string event_bus_storage, std::uint64_t retention_days) {
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.event_bus.storage = std::move(event_bus_storage);
    config.event_bus.retention_days = retention_days;
    RuntimeServer built = builder_.build(std::move(config), std::make_shared<agent_async::ManualClock>(kNow));
    built = std::move(built).with_outbound_bus_storage(std::move(storage));
    return std::make_shared<const RuntimeServer>(std::move(built));
  }

  // The server of a test, released by the test's own task.
  using Held = std::shared_ptr<std::shared_ptr<const RuntimeServer>>;

  // Releases the server after 20 ms.
  static agent_async::Task<void> release_later(Held held) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    held->reset();
  }

  // `task` and the release of the server after 20 ms, side by side.
  static agent_async::Task<void> until_released(agent_async::Task<void> task, Held held) {
    using boost::asio::experimental::awaitable_operators::operator&&;
    co_await (std::move(task) && release_later(std::move(held)));
  }

  // Runs `task`, which must end by itself; false when it does not within the bound.
  static bool runs_to_its_end(agent_async::Task<void> task) { return test_support::run_void_task(std::move(task)); }

  test_support::ServerBuilder builder_;
};

TEST_F(PeriodicTasksTest, AuditPrunerPassesUntilTheServerIsGone) {
  agent_proto::test_support::LogCapture logs;
  auto script = std::make_shared<PruneScript>();
  script->answers = {0, 3, 0};
  std::shared_ptr<const RuntimeServer> held = server(std::make_shared<ScriptedAuditStore>(script));
  script->last_pass = [&held] { held.reset(); };
  const std::weak_ptr<const RuntimeServer> watched = held;

  ASSERT_TRUE(runs_to_its_end(run_audit_pruner(watched, 2, kShortPeriod)));
  EXPECT_TRUE(watched.expired());
  const Timestamp cutoff = kNow - std::chrono::hours(48);
  EXPECT_EQ(script->cutoffs, (std::vector<Timestamp>{cutoff, cutoff, cutoff}));
  EXPECT_EQ(lines_of(logs, agent_log::Level::info, "audit-log pruner"),
            (std::vector<std::string>{"audit-log pruner removed expired rows rows_removed=3 retention_days=2"}));
}

TEST_F(PeriodicTasksTest, AuditPrunerWithRetentionZeroNeverPrunes) {
  auto script = std::make_shared<PruneScript>();
  auto held = std::make_shared<std::shared_ptr<const RuntimeServer>>(server(std::make_shared<ScriptedAuditStore>(script)));
  const std::weak_ptr<const RuntimeServer> watched = *held;
  // The server goes after some ticks; nothing may have been pruned meanwhile.
  ASSERT_TRUE(runs_to_its_end(until_released(run_audit_pruner(watched, 0, kShortPeriod), held)));
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(script->cutoffs.empty());
}

// A failing pass is logged and the next one tries again; a pass that removes nothing logs
// nothing; the cut-off is read from the server's clock.
TEST_F(PeriodicTasksTest, DurableRunsPrunerLogsCountsAndFailuresAndRetries) {
  agent_proto::test_support::LogCapture logs;
  test_support::SqliteTestDatabase database(builder_.blocking());
  auto script = std::make_shared<PruneScript>();
  script->answers = {std::nullopt, 2, 0};
  std::shared_ptr<const RuntimeServer> held =
      server(nullptr, std::make_shared<ScriptedPruneStorage>(database.open_storage(), script));
  script->last_pass = [&held] { held.reset(); };
  const std::weak_ptr<const RuntimeServer> watched = held;

  ASSERT_TRUE(runs_to_its_end(run_durable_runs_pruner(watched, true, 1, kShortPeriod)));
  EXPECT_TRUE(watched.expired());
  const Timestamp cutoff = kNow - std::chrono::hours(24);
  EXPECT_EQ(script->cutoffs, (std::vector<Timestamp>{cutoff, cutoff, cutoff}));
  EXPECT_EQ(lines_of(logs, agent_log::Level::warn, "durable DAG runs pruner"),
            (std::vector<std::string>{"durable DAG runs pruner sweep failed error=QueryFailed: database is locked"}));
  EXPECT_EQ(lines_of(logs, agent_log::Level::info, "durable DAG runs pruner"),
            (std::vector<std::string>{"durable DAG runs pruner removed expired rows runs_removed=2 retention_days=1"}));
}

// Durability off, a retention of 0 and a retention that reaches before the earliest instant the
// time type holds: no pass asks the storage anything; without storage the pruner idles too.
TEST_F(PeriodicTasksTest, DurableRunsPrunerPassesThatAreOff) {
  test_support::SqliteTestDatabase database(builder_.blocking());
  struct Case {
    std::string_view name;
    bool enabled;
    std::uint32_t retention_days;
    bool storage;
  };
  const std::vector<Case> cases = {
      {"DurabilityOff", false, 1, true},
      {"RetentionZero", true, 0, true},
      {"CutoffNotRepresentable", true, std::numeric_limits<std::uint32_t>::max(), true},
      {"NoStorage", true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<PruneScript>();
    auto held = std::make_shared<std::shared_ptr<const RuntimeServer>>(
        server(nullptr, c.storage ? std::make_shared<ScriptedPruneStorage>(database.open_storage(), script) : nullptr));
    const std::weak_ptr<const RuntimeServer> watched = *held;
    ASSERT_TRUE(
        runs_to_its_end(until_released(run_durable_runs_pruner(watched, c.enabled, c.retention_days, kShortPeriod), held)));
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(script->cutoffs.empty());
  }
}

// Each pass deletes the stored events older than the retention by the server's clock; a failing
// pass is logged and the next one tries again.
TEST_F(PeriodicTasksTest, EventBusPrunerPassesUntilTheServerIsGone) {
  agent_proto::test_support::LogCapture logs;
  test_support::SqliteTestDatabase database(builder_.blocking());
  auto script = std::make_shared<PruneScript>();
  script->answers = {std::nullopt, 4, 0};
  std::shared_ptr<const RuntimeServer> held =
      event_bus_server(std::make_shared<ScriptedPruneStorage>(database.open_storage(), script), "db", 3);
  script->last_pass = [&held] { held.reset(); };
  const std::weak_ptr<const RuntimeServer> watched = held;

  ASSERT_TRUE(runs_to_its_end(run_event_bus_pruner(watched, kShortPeriod)));
  EXPECT_TRUE(watched.expired());
  const Timestamp cutoff = kNow - std::chrono::hours(72);
  EXPECT_EQ(script->cutoffs, (std::vector<Timestamp>{cutoff, cutoff, cutoff}));
  EXPECT_EQ(lines_of(logs, agent_log::Level::warn, "event bus pruner"),
            (std::vector<std::string>{"event bus pruner sweep failed error=QueryFailed: database is locked"}));
  EXPECT_EQ(lines_of(logs, agent_log::Level::info, "event bus pruner"),
            (std::vector<std::string>{"event bus pruner removed expired rows events_removed=4 retention_days=3"}));
}

// Without events in the database, or kept for ever, the pruner ends at once and asks nothing.
TEST_F(PeriodicTasksTest, EventBusPrunerWithNothingToPruneEndsAtOnce) {
  test_support::SqliteTestDatabase database(builder_.blocking());
  struct Case {
    std::string_view name;
    std::string setting;
    std::uint64_t retention_days;
    bool storage;
  };
  const std::vector<Case> cases = {
      {"EventsInMemory", "memory", 30, true},
      {"SettingNotExactlyDb", "DB", 30, true},
      {"NoStorage", "db", 30, false},
      {"KeptForEver", "db", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<PruneScript>();
    std::shared_ptr<const RuntimeServer> held = event_bus_server(
        c.storage ? std::make_shared<ScriptedPruneStorage>(database.open_storage(), script) : nullptr, c.setting,
        c.retention_days);
    ASSERT_TRUE(runs_to_its_end(run_event_bus_pruner(held, kShortPeriod)));
    EXPECT_TRUE(script->cutoffs.empty());
  }
}

TEST(ProcessTelemetryTest, EventTypesAndPayloads) {
  using process::ProcessEvent;
  struct Case {
    ProcessEvent event;
    std::string_view type;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {{ProcessEvent::Started{"ext", 0, 4321}}, "process_started", R"({"attempt":0,"extension":"ext","pid":4321})"},
      {{ProcessEvent::Started{"ext", 2, std::nullopt}}, "process_started", R"({"attempt":2,"extension":"ext","pid":null})"},
      {{ProcessEvent::Exited{"ext", 1, -3}}, "process_exited", R"({"attempt":1,"exit_code":-3,"extension":"ext"})"},
      {{ProcessEvent::Exited{"ext", 1, std::nullopt}}, "process_exited",
       R"({"attempt":1,"exit_code":null,"extension":"ext"})"},
      {{ProcessEvent::Restarting{"ext", 3, 1500}}, "process_restarting",
       R"({"attempt":3,"backoff_ms":1500,"extension":"ext"})"},
      {{ProcessEvent::GaveUp{"ext", 5}}, "process_gave_up", R"({"attempts":5,"extension":"ext"})"},
      {{ProcessEvent::Stopped{"ext"}}, "process_stopped", R"({"extension":"ext"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const ProcessTelemetry made = process_telemetry(c.event);
    EXPECT_EQ(made.event_type, c.type);
    EXPECT_EQ(agent_proto::json::dump(made.payload), c.payload);
  }
}

// Every event reaches the bus under category "extension", in order; the forwarder ends when the
// queue does.
TEST(ProcessTelemetryTest, ForwarderEmitsInOrderUntilTheQueueEnds) {
  auto bus = observability::TelemetryBus::new_with_capacities(16, 16);
  ASSERT_TRUE(bus.has_value());
  auto queue = agent_async::make_bounded_queue<process::ProcessEvent>(8);
  ASSERT_TRUE(queue.has_value());
  {
    auto sender = std::move(queue->first);
    ASSERT_TRUE(sender.try_send(process::ProcessEvent{process::ProcessEvent::Started{"a", 0, 7}}).has_value());
    ASSERT_TRUE(sender.try_send(process::ProcessEvent{process::ProcessEvent::Exited{"a", 0, std::nullopt}}).has_value());
  }
  ASSERT_TRUE(test_support::run_void_task(forward_process_events(std::move(queue->second), *bus)));
  std::vector<std::string> seen;
  for (const auto& event : bus->recent()) {
    EXPECT_EQ(event.event.category, agent_proto::EventCategory::extension);
    seen.push_back(event.event.event_type + " " + agent_proto::json::dump(event.event.data));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(process_started {"attempt":0,"extension":"a","pid":7})",
                                            R"(process_exited {"attempt":0,"exit_code":null,"extension":"a"})"}));
}

}  // namespace
}  // namespace agent_runtime::server
