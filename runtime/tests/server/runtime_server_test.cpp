/*
 * Checks how a RuntimeServer is assembled from a RuntimeConfig and then adjusted by its with_*
 * setters, each of which takes the server as an rvalue and returns it with one component replaced.
 * Building also sets process-wide values, the codec's maximum message size and the argon2id cost,
 * which the tests read back through those libraries' own getters rather than through the server.
 * Later tests follow state that must survive a move or a setter: the conversation manager, the
 * approvals coordinator, readiness, the run counter, the uptime start and the WebSocket stop
 * sender. Where uptime or generated ids depend on time, the server gets a ManualClock that the
 * test advances by hand.
 */
#include "agent_runtime/server/runtime_server.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_runtime/audit/in_memory_audit_store.hpp"
#include "agent_runtime/auth/in_memory_api_key_store.hpp"
#include "agent_runtime/budget_store/in_memory_budget_store.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/permission_store/in_memory_permission_store.hpp"
#include "agent_sandbox/backend/backend_kind.hpp"
#include "support/held_pool.hpp"
#include "support/log_capture.hpp"
#include "support/sessions.hpp"
#include "support/temp_dir.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::server {
namespace {

using namespace std::chrono_literals;
using agent_async::ManualClock;
using agent_runtime::budget::BudgetDecision;
using agent_runtime::budget::BudgetTracker;
using agent_runtime::budget_store::BudgetScope;

// Builds servers with the process-wide settings restored afterwards.
class RuntimeServerTest : public ::testing::Test {
 protected:
  static config::RuntimeConfig base_config() { return test_support::ServerBuilder::base_config(); }

  // Builds through the fixture's builder, on the system clock unless a test passes a ManualClock.
  RuntimeServer build(config::RuntimeConfig config,
                      std::shared_ptr<const agent_async::Clock> clock = agent_async::system_clock()) const {
    return builder_.build(std::move(config), std::move(clock));
  }

  // What charging `cost_usd` to `worker` (and to run "run-1" when `run` is set) decides.
  static BudgetDecision charge(const BudgetTracker& tracker, std::string worker, double cost_usd, bool run = false) {
    // Only the worker name, and the run id when asked, are set, so a charge meets the worker cap
    // and, for run charges, the run-1 cap.
    BudgetScope scope;
    scope.worker_name = std::move(worker);
    if (run) scope.dag_id = "run-1";
    agent_proto::UsageStats usage;
    usage.cost_usd = cost_usd;
    // A task that yields nothing reads as ChargeFailed, a decision no case expects, so it fails
    // the comparison instead of throwing.
    return test_support::run_task(tracker.check_and_charge(scope, usage)).value_or(BudgetDecision::ChargeFailed);
  }

  test_support::ServerBuilder builder_;
};

TEST_F(RuntimeServerTest, DefaultsHoldEveryComponentInMemory) {
  const RuntimeServer server = build(base_config());
  const config::RuntimeConfig defaults = base_config();
  EXPECT_EQ(server.config(), defaults);
  // With no budget settings the limits are 20 and 120 US dollars and the per-call token limit is
  // 0.
  EXPECT_EQ(server.budget().limits().soft_limit_usd, 20.0);
  EXPECT_EQ(server.budget().limits().hard_limit_usd, 120.0);
  EXPECT_EQ(server.budget().limits().per_call_max_tokens, 0u);
  EXPECT_NE(dynamic_cast<budget_store::InMemoryBudgetStore*>(server.budget().store().get()), nullptr);
  EXPECT_NE(dynamic_cast<permission_store::InMemoryPermissionStore*>(server.permission_store().get()), nullptr);
  EXPECT_NE(dynamic_cast<audit::InMemoryAuditStore*>(server.audit_store().get()), nullptr);
  EXPECT_NE(dynamic_cast<auth::InMemoryApiKeyStore*>(server.api_key_store().get()), nullptr);
  ASSERT_NE(server.verify_cache(), nullptr);
  EXPECT_EQ(server.verify_cache()->size(), 0u);
  ASSERT_NE(server.sandbox_config(), nullptr);
  EXPECT_EQ(*server.sandbox_config(), defaults.sandbox);
  ASSERT_NE(server.sandbox_backend(), nullptr);
  EXPECT_EQ(server.telemetry().capacity(), 20000u);
  EXPECT_EQ(server.router().connection_count(), 0u);
  EXPECT_EQ(server.principals().size(), 0u);
  EXPECT_FALSE(server.default_org_id().has_value());
  EXPECT_EQ(server.dag_durability_storage(), nullptr);
  // A fresh server is not ready and reports no uptime until mark_ready and mark_started are
  // called.
  EXPECT_FALSE(server.is_ready());
  EXPECT_EQ(server.uptime_seconds(), 0u);
  EXPECT_EQ(server.active_dags(), 0u);
  // The codec limit and the argon2id cost are process-wide values set by the build, not members of
  // the server.
  EXPECT_EQ(agent_proto::codec::max_message_size(), 16777216u);
  EXPECT_EQ(agent_auth::hash::argon2_cost(), (agent_auth::hash::Argon2Cost{19456, 2, 1}));
}

TEST_F(RuntimeServerTest, ConfigurationSetsLimitsCostsAndCaps) {
  struct Case {
    std::string_view name;
    std::uint64_t max_message_bytes;
    std::uint32_t limit_in_effect;
  };
  // Zero selects the default limit, and a limit past the std::uint32_t range is clamped to its
  // largest value, 4294967295.
  const std::vector<Case> cases = {
      {"ZeroMeansTheDefault", 0, 16777216},
      {"SmallLimit", 1000, 1000},
      {"BeyondFourGibibytes", 1ull << 40, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RuntimeConfig config = base_config();
    config.proto.max_message_bytes = c.max_message_bytes;
    config.auth.argon2 = {4096, 3, 2};
    config.budget.soft_limit_usd = 50.5;
    config.budget.hard_limit_usd = 100.0;
    config.budget.per_call_max_tokens = 500;
    config.budget.worker_limits_usd = {{"writer", 2.5}};
    config.budget.dag_limits_usd = {{"run-1", 4.0}};
    config.telemetry.ring_buffer_size = 7;
    const RuntimeServer server = build(std::move(config));

    EXPECT_EQ(agent_proto::codec::max_message_size(), c.limit_in_effect);
    EXPECT_EQ(agent_auth::hash::argon2_cost(), (agent_auth::hash::Argon2Cost{4096, 3, 2}));
    EXPECT_EQ(server.telemetry().capacity(), 7u);
    EXPECT_EQ(server.budget().limits().soft_limit_usd, 50.5);
    EXPECT_EQ(server.budget().limits().hard_limit_usd, 100.0);
    // A per_call_max_tokens of 500 admits exactly 500 tokens and refuses 501.
    EXPECT_EQ(server.budget().check_per_call(501), BudgetDecision::PerCallLimit);
    EXPECT_EQ(server.budget().check_per_call(500), BudgetDecision::Ok);
    // The worker cap holds at 2.5 US dollars, the run cap at 4.
    EXPECT_EQ(charge(server.budget(), "reader", 1.0), BudgetDecision::Ok);
    // Charging the full 2.5 to writer is refused, so reaching the cap, not only passing it, counts
    // as the limit.
    EXPECT_EQ(charge(server.budget(), "writer", 2.5), BudgetDecision::WorkerLimit);
    // run-1 now holds 0.1; the next 4.0 would take it to 4.1, past its cap of 4, while reader has
    // no worker cap to hit.
    EXPECT_EQ(charge(server.budget(), "reader", 0.1, true), BudgetDecision::Ok);
    EXPECT_EQ(charge(server.budget(), "reader", 4.0, true), BudgetDecision::DagLimit);
  }
}

TEST_F(RuntimeServerTest, ASandboxBackendThatCannotBeHadFallsBackWithAWarning) {
  struct Case {
    std::string_view name;
    std::string backend;
    bool warned;
  };
  // Every name other than unrestricted, whether unknown, empty, or seatbelt, which the case name
  // marks as macOS-only, falls back with a warning; asking for unrestricted itself gives the same
  // backend silently.
  const std::vector<Case> cases = {
      {"Unknown", "no-such-backend", true},
      {"Empty", "", true},
      {"MacOsOnly", "seatbelt", true},
      {"Unrestricted", "unrestricted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_proto::test_support::LogCapture logs;
    config::RuntimeConfig config = base_config();
    config.sandbox.backend = c.backend;
    const RuntimeServer server = build(std::move(config));
    ASSERT_NE(server.sandbox_backend(), nullptr);
    EXPECT_EQ(server.sandbox_backend()->kind(), agent_sandbox::backend::BackendKind::unrestricted);
    // The config keeps the name that was asked for, not the backend in use.
    EXPECT_EQ(server.sandbox_config()->backend, c.backend);
    const std::string warning = "Sandbox backend '" + std::string(c.backend) +
                                "' unavailable; falling back to unrestricted (every sandboxed call will surface "
                                "SandboxBackendUnavailable)";
    bool warned = false;
    // Only a warn line with exactly this text counts, and it must come from the
    // agent_sandbox::backend target with an error field.
    for (const auto& line : logs.lines()) {
      if (line.level == agent_log::Level::warn && line.message == warning) {
        warned = true;
        EXPECT_EQ(line.target, "agent_sandbox::backend");
        EXPECT_TRUE(line.fields.contains("error"));
      }
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST_F(RuntimeServerTest, ABudgetTrackerGetsTheConfiguredCapsOverItsOwn) {
  config::RuntimeConfig config = base_config();
  config.budget.worker_limits_usd = {{"writer", 2.0}};
  // The built server's own tracker gets the configured writer cap of 2.0.
  RuntimeServer built = build(config);

  // A separate tracker with a soft limit of 100 and its own writer and reader caps.
  BudgetTracker tracker = BudgetTracker::create(0, 100.0, 200.0);
  config::BudgetConfig own;
  own.worker_limits_usd = {{"writer", 50.0}, {"reader", 1.0}};
  tracker.insert_caps(own);
  const auto store = tracker.store();

  // The server takes this tracker and its store, but lays the configured worker caps over the
  // tracker's own.
  const RuntimeServer server = std::move(built).with_budget_tracker(tracker);
  EXPECT_EQ(server.budget().store(), store);
  EXPECT_EQ(server.budget().limits().soft_limit_usd, 100.0);
  // The configured cap of the same name wins; the tracker's other cap stays.
  EXPECT_EQ(charge(server.budget(), "writer", 2.0), BudgetDecision::WorkerLimit);
  // reader's cap of 1.0 is reached by a 1.0 charge, so it is refused as well.
  EXPECT_EQ(charge(server.budget(), "reader", 1.0), BudgetDecision::WorkerLimit);
  EXPECT_EQ(charge(server.budget(), "other", 1.0), BudgetDecision::Ok);
}

TEST_F(RuntimeServerTest, EachSetterReplacesItsComponent) {
  auto permissions = std::make_shared<permission_store::InMemoryPermissionStore>();
  auto audit = std::make_shared<audit::InMemoryAuditStore>(3);
  auto keys = std::make_shared<auth::InMemoryApiKeyStore>();
  auto storage = test_support::open_migrated("sqlite::memory:", std::make_shared<agent_async::BlockingPool>(1));
  ASSERT_NE(storage, nullptr);
  auto other_storage = test_support::open_migrated("sqlite::memory:", std::make_shared<agent_async::BlockingPool>(1));
  ASSERT_NE(other_storage, nullptr);

  RuntimeServer server = build(base_config());
  // Each setter replaces its component outright; calling one twice keeps only the second value, as
  // dag storage and the default organisation show.
  server = std::move(server)
               .with_permission_store(permissions)
               .with_audit_store(audit)
               .with_api_key_store(keys)
               .with_dag_durability_storage(storage)
               .with_dag_durability_storage(other_storage)
               .with_default_org_id("org-a")
               .with_default_org_id("org-b");

  EXPECT_EQ(server.permission_store(), permissions);
  EXPECT_EQ(server.audit_store(), audit);
  EXPECT_EQ(server.api_key_store(), keys);
  EXPECT_EQ(server.dag_durability_storage(), other_storage);
  EXPECT_EQ(server.default_org_id(), std::optional<std::string>("org-b"));
  // The replaced stores are released: only this test still holds them.
  EXPECT_EQ(storage.use_count(), 1);
}

TEST_F(RuntimeServerTest, HitlStorageGoesIntoTheApprovalsCoordinator) {
  auto storage = test_support::open_migrated("sqlite::memory:", std::make_shared<agent_async::BlockingPool>(1));
  ASSERT_NE(storage, nullptr);
  RuntimeServer built = build(base_config());
  const auto coordinator = built.hitl();
  ASSERT_NE(coordinator, nullptr);

  // with_hitl_storage is a task: it hands the storage to the coordinator the server already has
  // and then yields the server.
  auto installed = test_support::run_task(std::move(built).with_hitl_storage(storage));
  ASSERT_TRUE(installed.has_value());
  const RuntimeServer server = std::move(*installed);
  // The same coordinator, now holding the storage as its ledger.
  EXPECT_EQ(server.hitl(), coordinator);
  // storage() is itself a task returning an expected, hence the two levels of checks.
  const auto ledger = test_support::run_task(server.hitl()->storage());
  ASSERT_TRUE(ledger.has_value());
  ASSERT_TRUE(ledger->has_value()) << ledger->error().message;
  EXPECT_EQ(**ledger, storage);
}

TEST_F(RuntimeServerTest, TheConversationManagerRecordsThroughTheServersMetricsTelemetryAndClock) {
  // One second after the zero wall time, so the ids the manager makes carry a known time.
  const auto clock = std::make_shared<ManualClock>(agent_async::WallTime{} + 1s);
  RuntimeServer built = build(base_config(), clock);
  const auto manager = built.conversations();
  ASSERT_NE(manager, nullptr);
  // The setters keep the one manager.
  const RuntimeServer server = std::move(built).with_default_org_id("org-1");
  EXPECT_EQ(server.conversations(), manager);
  EXPECT_TRUE(manager->snapshot().empty());
  // The manager starts without storage.
  EXPECT_EQ(test_support::run_task(manager->storage_handle()).value_or(nullptr), nullptr);

  auto events = server.telemetry().subscribe();
  // The event emitted through the manager reaches a subscriber of the server's telemetry, so the
  // manager records through the server's telemetry.
  manager->telemetry().emit_simple(agent_proto::EventCategory::conversation, "conversation_created",
                                   agent_proto::Json::object());
  auto event = events.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event.event_type, "conversation_created");

  manager->metrics().record_conversation_termination("manual");
  // The termination counted by the manager appears in the server's metrics rendering.
  EXPECT_NE(server.metrics().render().find("quelmo_conversation_terminations_total{reason=\"manual\"} 1"),
            std::string::npos);

  auto id = manager->next_id(agent_proto::IdScheme::ulid);
  ASSERT_TRUE(id.has_value());
  // The first 16 characters are fixed by the manual clock's one second, showing that the manager
  // takes its time from the server's clock.
  EXPECT_EQ(id->substr(0, 16), "00000000000003e8");
}

TEST_F(RuntimeServerTest, SessionsLiveInTheConfiguredDirectoryUntilAnotherManagerIsSet) {
  const agent_sessions::test_support::TempDir configured;
  const agent_sessions::test_support::TempDir other;
  config::RuntimeConfig config = base_config();
  config.session.directory = configured.path().string();
  RuntimeServer server = build(std::move(config));

  const auto session = agent_sessions::test_support::chain_session("s-1", 2);
  // The configured store saves each session as its id plus ".json" in the configured directory.
  const auto saved = test_support::run_task(server.sessions().configured_store()->save(session));
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->has_value()) << saved->error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(configured.path() / "s-1.json"));

  auto manager = sessions::SessionManager::create(other.path(), std::make_shared<agent_async::BlockingPool>(1));
  const auto store = manager.configured_store();
  // Replacing the manager replaces the store too, which now reads the other directory.
  server = std::move(server).with_session_manager(std::move(manager));
  EXPECT_EQ(server.sessions().configured_store(), store);
  const auto loaded = test_support::run_task(server.sessions().configured_store()->load("s-1"));
  ASSERT_TRUE(loaded.has_value());
  // The new store reads the other directory, where the session is not.
  ASSERT_FALSE(loaded->has_value());
  EXPECT_EQ(loaded->error().code, agent_proto::FrameworkErrorCode::SessionNotFound);
  EXPECT_EQ(loaded->error().message, "Session 's-1' not found");
}

TEST_F(RuntimeServerTest, UptimeCountsWholeSecondsFromTheFirstStart) {
  const auto clock = std::make_shared<ManualClock>(agent_async::WallTime{}, agent_async::MonotonicTime{} + 5s);
  const RuntimeServer server = build(base_config(), clock);
  // Steps in order, each moving the clock, perhaps marking the start, then reading the uptime.
  struct Step {
    std::string_view name;
    std::chrono::nanoseconds advance;
    bool mark_started;
    std::uint64_t uptime;
  };
  // The start is marked 15 s into the clock and uptime is the whole seconds since then: 0.999 s
  // gives 0, 1 s gives 1, 2.5 s gives 2, and 3602.5 s gives 3602.
  const std::vector<Step> steps = {
      {"NotStarted", 10s, false, 0},
      {"JustStarted", 0s, true, 0},
      {"FirstSecondNotOver", 999ms, false, 0},
      {"FirstSecondOver", 1ms, false, 1},
      {"FractionDropped", 1500ms, false, 2},
      {"SecondStartKeepsTheFirst", 0s, true, 2},
      {"AnHourLater", 3600s, false, 3602},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock->advance(step.advance);
    // Only the first mark_started sets the start; later calls leave it unchanged.
    if (step.mark_started) server.mark_started();
    EXPECT_EQ(server.uptime_seconds(), step.uptime);
  }
}

TEST_F(RuntimeServerTest, ReadinessAndTheRunCounterAreSharedByMoves) {
  RuntimeServer built = build(base_config());
  // active_dag_count exposes the counter itself, so the test changes it directly, before and after
  // the move.
  built.active_dag_count().fetch_add(2);
  // The count and readiness survive the move into a const shared server, and mark_ready and
  // active_dag_count still work on it.
  const auto shared = std::make_shared<const RuntimeServer>(std::move(built).with_default_org_id("org"));
  EXPECT_EQ(shared->active_dags(), 2u);
  EXPECT_FALSE(shared->is_ready());
  shared->mark_ready();
  // Marking ready twice leaves the server ready.
  shared->mark_ready();
  EXPECT_TRUE(shared->is_ready());
  shared->active_dag_count().fetch_sub(1);
  EXPECT_EQ(shared->active_dags(), 1u);
}

TEST_F(RuntimeServerTest, TheWebSocketStopSignalIsSentOnceToTheLastSenderStored) {
  auto first = agent_async::make_bounded_queue<std::monostate>(1);
  auto second = agent_async::make_bounded_queue<std::monostate>(1);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Each queue holds one item and comes as a sender and receiver pair.
  auto& [first_sender, first_receiver] = *first;
  auto& [second_sender, second_receiver] = *second;

  const RuntimeServer server = build(base_config());
  // Nothing stored: nothing to send.
  ASSERT_TRUE(test_support::run_void_task(server.signal_ws_shutdown()));
  server.store_ws_shutdown(std::move(first_sender));
  server.store_ws_shutdown(std::move(second_sender));
  // The first sender was released when the second took its place.
  EXPECT_EQ(first_receiver.try_recv().error(), agent_async::QueueRecvError::closed);

  ASSERT_TRUE(test_support::run_void_task(server.signal_ws_shutdown()));
  // The signal delivered exactly one item to the second receiver.
  EXPECT_TRUE(second_receiver.try_recv().has_value());
  // The sender was taken out: a second signal sends nothing, and the channel has ended.
  ASSERT_TRUE(test_support::run_void_task(server.signal_ws_shutdown()));
  EXPECT_EQ(second_receiver.try_recv().error(), agent_async::QueueRecvError::closed);
}

agent_async::Task<bool> verify_shared(std::shared_ptr<auth::KeyVerifier> verifier,
                                      std::shared_ptr<agent_auth::key::ApiKeyPlaintext> key, std::string hash) {
  // The key and hash are held by shared_ptr and by value, so the coroutine frame keeps them alive
  // across the suspension.
  co_return co_await verifier->verify(*key, std::move(hash));
}

// Presented keys are checked on the CPU pool: the blocking pool until another is given, then the
// one given, so that a check goes through while every blocking thread is held.
TEST_F(RuntimeServerTest, KeysAreCheckedOnTheCpuPool) {
  // A tiny argon2id cost keeps hashing quick; the hash below is made at that cost.
  agent_auth::hash::set_argon2_cost(8, 1, 1);
  const auto key = std::make_shared<agent_auth::key::ApiKeyPlaintext>(agent_auth::key::ApiKeyPlaintext::generate());
  const std::string hash = agent_auth::hash::hash_key(*key).value();
  RuntimeServer server = build(base_config());
  // Until with_cpu_pool is called, the CPU pool is the builder's blocking pool.
  EXPECT_EQ(server.cpu(), builder_.blocking());
  const auto cpu = std::make_shared<agent_async::BlockingPool>(2);
  server = std::move(server).with_cpu_pool(cpu);
  EXPECT_EQ(server.cpu(), cpu);

  const test_support::HeldPool held(*builder_.blocking());
  // The verifier is taken after with_cpu_pool, and it succeeds although every blocking thread is
  // held, so it must be hashing on cpu.
  const auto verified = test_support::run_task(verify_shared(server.key_verifier(), key, hash));
  EXPECT_EQ(verified, std::optional<bool>(true));
}

}  // namespace
}  // namespace agent_runtime::server
