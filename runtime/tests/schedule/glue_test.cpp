// Schedules that extensions declare in their Register message, in a started runtime on a manual
// clock: the tenant they run under, refusals of a whole list (a collision, an invalid
// declaration, a dynamic schedule the key may not replace), the raced duplicate, replacement
// and adoption, the operator's switch, removal at disconnect (only the connection's own, before
// its principal goes) and registration again, on both transports.

#include "schedule/glue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_runtime/schedule/db_schedule_store.hpp"
#include "agent_runtime/schedule/in_memory_schedule_store.hpp"
#include "schedule/schedule_runtime.hpp"
#include "schedule/store_forms.hpp"
#include "support/eventually.hpp"
#include "support/instants.hpp"
#include "support/key_ring.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_extension.hpp"
#include "support/test_databases.hpp"
#include "support/workflow_fixture.hpp"
#include "support/ws_stand_in.hpp"

namespace agent_runtime::schedule {
namespace {

using namespace std::chrono_literals;
using agent_auth::scope::Scope;
using agent_proto::Json;
using agent_proto::test_support::LogCapture;
using test_support::at;
using test_support::eventually;
using test_support::keys_of;
using test_support::ScheduleRuntime;
using test_support::schedule_listener;
using test_support::schedule_spec;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::StandInExtension;

// One declaration of the Register message over target "collect".
Json declared(std::string_view name, std::string_view cron_expr = "0 9 * * *") {
  return Json{{"name", name}, {"cron_expr", cron_expr}, {"target", "collect"}};
}

// Capabilities serving `workers`, subscribed to the schedule events, declaring `schedules`.
Json declaring(Json schedules, const std::vector<std::string>& workers = {"collect"}) {
  Json capabilities = schedule_listener(workers);
  capabilities["schedules"] = std::move(schedules);
  return capabilities;
}

// A stand-in declaring `schedules` that serves `workers` (one extension of a runtime serves
// "collect", the target of every declaration here).
ScriptedStandIn serving(const ScheduleRuntime& runtime, std::string_view id, Json schedules,
                        const std::vector<std::string>& workers = {"collect"}) {
  return ScriptedStandIn(runtime.socket_path(), id, declaring(std::move(schedules), workers),
                         [](const agent_proto::RequestMsg&) { return ScriptedReply::result(Json{{"ok", true}}); });
}

// Registers as `id` with `capabilities` (and `api_key`) over either transport; true on the
// RegisterAck.
template <class Peer>
bool register_as(test_support::FramedStandIn<Peer>& peer, std::string_view id, const Json& capabilities,
                 std::optional<std::string> api_key = std::nullopt) {
  Json payload{{"id", id}, {"version", "1.0"}, {"capabilities", capabilities}};
  if (api_key) payload["api_key"] = *api_key;
  const std::string correlation_id = peer.send_payload("register", agent_proto::json::dump(payload));
  auto ack = peer.receive_reply(correlation_id);
  return ack && ack->type == "register_ack";
}

// Whether `capture` holds a line at `level` that begins with `prefix`, waited for.
bool logged(const LogCapture& capture, agent_log::Level level, std::string_view prefix) {
  return eventually([&] {
    for (const auto& line : capture.lines()) {
      if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  });
}

// The text of the first line at `level` that begins with `prefix`; empty when none.
std::string line_of(const LogCapture& capture, agent_log::Level level, std::string_view prefix) {
  for (const auto& line : capture.lines()) {
    if (line.level == level && line.text.rfind(prefix, 0) == 0) return line.text;
  }
  return {};
}

// The keys of the stored schedules: "tenant/name".
std::vector<std::string> stored(ScheduleRuntime& runtime) {
  auto all = runtime.run(runtime.driver().store()->snapshot());
  return all ? keys_of(*all) : std::vector<std::string>{};
}

config::ScheduleConfig overrides(std::map<std::string, config::DeclaredScheduleOverride> declared) {
  config::ScheduleConfig config;
  config.declared = std::move(declared);
  return config;
}

TEST(ResolveDeclaredTenantTest, TakesTheOverrideTenantAsWrittenElseDefault) {
  const config::ScheduleConfig config = overrides({{"nightly", {" acme ", std::nullopt}},
                                                   {"blank", {"", std::nullopt}},
                                                   {"untenanted", {std::nullopt, false}}});
  struct Case {
    std::string name;
    bool multi_tenant;
    std::string tenant;
  };
  const std::vector<Case> cases = {
      {"nightly", false, " acme "}, {"nightly", true, " acme "},   {"blank", false, ""},
      {"untenanted", true, "default"}, {"Nightly", false, "default"}, {"other", true, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.multi_tenant ? " multi-tenant" : ""));
    EXPECT_EQ(resolve_declared_tenant(config, c.name, c.multi_tenant), c.tenant);
  }
}

// Declared schedules are stored under the override's tenant (else "default", in multi-tenant
// operation too), owned by the connection, and fire there; a schedule whose override is disabled
// is kept out.
TEST(DeclaredSchedulesTest, RegisterAndFireUnderTheirTenant) {
  LogCapture logs;
  ScheduleRuntime runtime(at("2025-03-01T08:59:00Z"), [](config::RuntimeConfig& config) {
    config.multi_tenant = true;
    config.schedule.declared = {{"nightly", {"acme", std::nullopt}}, {"off", {"acme", true}}};
  });
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension =
      serving(runtime, "ext", Json::array({declared("nightly"), declared("hourly", "0 * * * *"), declared("off")}));
  ASSERT_TRUE(runtime.sleeping(2));
  EXPECT_EQ(stored(runtime), (std::vector<std::string>{"acme/nightly", "default/hourly"}));
  EXPECT_TRUE(logged(logs, agent_log::Level::info, "declared schedule disabled by configuration"));
  const auto nightly = runtime.stored("acme", "nightly");
  const auto hourly = runtime.stored("default", "hourly");
  ASSERT_TRUE(nightly && hourly);
  EXPECT_EQ(nightly->source, ScheduleSource::declared);
  ASSERT_TRUE(nightly->owning_extension.has_value());
  // The owner is the connection's handle, not the Register id.
  EXPECT_EQ(nightly->owning_extension->size(), 36U);
  EXPECT_EQ(hourly->owning_extension, nightly->owning_extension);
  EXPECT_EQ(nightly->created_at, at("2025-03-01T08:59:00Z"));

  // The fires are read from telemetry: in multi-tenant operation a schedule's events reach only
  // the subscribers of its tenant, and the extension belongs to the default organisation.
  auto fires = runtime.telemetry().subscribe();
  auto ends = runtime.telemetry().subscribe();
  runtime.clock().set_wall(at("2025-03-01T09:00:00Z"));
  ASSERT_EQ(runtime.telemetry_events(ends, "schedule_dispatched", 2).size(), 2U);
  std::vector<std::string> fired;
  for (const auto& event : runtime.telemetry_events(fires, "schedule_fired", 2)) {
    fired.push_back(event.data.at("tenant_id").get<std::string>() + "/" + event.data.at("schedule").get<std::string>());
  }
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"acme/nightly", "default/hourly"}));
}

// A list with one refused declaration registers none of its schedules: a name another
// connection declared (its entry kept), an invalid cron text, an unknown policy. The handshake
// logs the error and the extension stays registered.
TEST(DeclaredSchedulesTest, OneRefusalRefusesTheWholeList) {
  struct Case {
    std::string name;
    Json second;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Collision", declared("nightly"),
       "[RegistryConflict] Schedule 'nightly' is already declared by another extension under tenant 'default'"},
      {"InvalidCron", declared("broken", "every day"), "[ScheduleConfigInvalid] invalid cron expression: "},
      {"UnknownPolicy", Json{{"name", "policy"}, {"cron_expr", "0 9 * * *"}, {"target", "collect"},
                             {"missed_fire_policy", "Skip"}},
       "[ScheduleConfigInvalid] missed_fire_policy 'Skip' is not one of skip / run_one / run_all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ScheduleRuntime runtime(at("2025-03-01T08:59:00Z"));
    ASSERT_TRUE(runtime.start());
    ScriptedStandIn first = serving(runtime, "first", Json::array({declared("nightly")}));
    ASSERT_TRUE(runtime.sleeping(1));
    const auto owner = runtime.stored("default", "nightly")->owning_extension;

    ScriptedStandIn second = serving(runtime, "second", Json::array({declared("other"), c.second}), {});
    ASSERT_TRUE(logged(logs, agent_log::Level::warn, "failed to register declared schedules extension="));
    const std::string warning = line_of(logs, agent_log::Level::warn, "failed to register declared schedules");
    EXPECT_NE(warning.find(" error=" + c.error), std::string::npos) << warning;
    EXPECT_EQ(stored(runtime), std::vector<std::string>{"default/nightly"});
    EXPECT_EQ(runtime.stored("default", "nightly")->owning_extension, owner);
    EXPECT_TRUE(runtime.sleeping(1));
    // Still registered: its workers are served.
    EXPECT_EQ(runtime.server().registry().list_extensions().size(), 2U);
  }
}

// The same name twice in one Register message: the first declaration is stored, the second
// meets the taken key and is logged as raced.
TEST(DeclaredSchedulesTest, ADuplicateInOneMessageKeepsTheFirst) {
  LogCapture logs;
  ScheduleRuntime runtime(at("2025-03-01T08:59:00Z"));
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension = serving(runtime, "ext", Json::array({declared("twice"), declared("twice", "0 10 * * *")}));
  ASSERT_TRUE(logged(logs, agent_log::Level::warn, "declared-schedule create raced; existing entry preserved"));
  EXPECT_EQ(line_of(logs, agent_log::Level::warn, "declared-schedule create raced"),
            "declared-schedule create raced; existing entry preserved schedule=twice tenant=default");
  for (const auto& line : logs.lines()) {
    if (line.message == "declared-schedule create raced; existing entry preserved") {
      EXPECT_EQ(line.target, "agent_runtime::schedule::glue");
    }
  }
  EXPECT_TRUE(runtime.sleeping(1));
  EXPECT_EQ(runtime.stored("default", "twice")->spec.cron_expr, "0 9 * * *");
}

// A declaration replaces a dynamic schedule of its tenant and name when the connection's key
// holds "schedule_admin" (or a scope above it); with a "run" key the whole list is refused and
// the dynamic schedule stays, its task running.
TEST(DeclaredSchedulesTest, ReplacesADynamicScheduleOnlyWithTheAdminScope) {
  struct Case {
    std::string name;
    Scope scope;
    bool replaces;
  };
  const std::vector<Case> cases = {
      {"ScheduleAdmin", Scope::schedule_admin, true},
      {"Admin", Scope::admin, true},
      {"Run", Scope::run, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto keys = std::make_shared<test_support::KeyRing>();
    std::string key;
    ScheduleRuntime runtime(
        at("2025-03-01T08:59:00Z"),
        [](config::RuntimeConfig& config) {
          config.auth.argon2.memory_kib = 8;
          config.auth.argon2.iterations = 1;
        },
        nullptr,
        [&](server::RuntimeServer server) {
          key = keys->issue(c.scope, "single-tenant");
          return std::move(server).with_api_key_store(keys);
        });
    runtime.store_schedule("default", "report", schedule_spec("0 7 * * *", "collect"));
    ASSERT_TRUE(runtime.start());
    ASSERT_TRUE(runtime.sleeping(1));

    StandInExtension extension(runtime.socket_path());
    ASSERT_TRUE(register_as(extension, "ext", declaring(Json::array({declared("fresh"), declared("report")})), key));
    if (c.replaces) {
      ASSERT_TRUE(logged(logs, agent_log::Level::warn, "declared schedule replaces a dynamic schedule"));
      EXPECT_TRUE(eventually([&] { return stored(runtime).size() == 2; }));
      EXPECT_TRUE(runtime.sleeping(2));
      const auto report = runtime.stored("default", "report");
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->source, ScheduleSource::declared);
      EXPECT_EQ(report->spec.cron_expr, "0 9 * * *");
      continue;
    }
    ASSERT_TRUE(logged(logs, agent_log::Level::warn, "failed to register declared schedules"));
    const std::string warning = line_of(logs, agent_log::Level::warn, "failed to register declared schedules");
    EXPECT_NE(warning.find("error=[AuthorizationDenied] scope 'schedule_admin' required"), std::string::npos)
        << warning;
    EXPECT_EQ(stored(runtime), std::vector<std::string>{"default/report"});
    EXPECT_EQ(runtime.stored("default", "report")->source, ScheduleSource::dynamic);
    EXPECT_TRUE(runtime.sleeping(1));
  }
}

// A schedule store that, on every removal, notes whether the owner of the removed entry still
// had a principal in the server: the removals at disconnect must come before the principal goes.
class WatchingStore final : public ScheduleStore {
 public:
  explicit WatchingStore(std::shared_ptr<const agent_async::Clock> clock)
      : inner_(std::make_shared<InMemoryScheduleStore>(std::move(clock))) {}

  void watch(const server::RuntimeServer* server) { server_.store(server); }
  std::size_t removals_without_principal() const { return without_principal_.load(); }

  agent_async::Task<std::optional<ScheduleEntry>> create(std::string tenant_id, std::string name, ScheduleSource source,
                                                         ScheduleSpec spec, std::optional<std::string> owning_extension,
                                                         std::optional<std::string> created_by_api_key_id) override {
    co_return co_await inner_->create(std::move(tenant_id), std::move(name), source, std::move(spec),
                                      std::move(owning_extension), std::move(created_by_api_key_id));
  }
  agent_async::Task<std::optional<ScheduleEntry>> get(std::string tenant_id, std::string name) override {
    co_return co_await inner_->get(std::move(tenant_id), std::move(name));
  }
  agent_async::Task<std::vector<ScheduleEntry>> list(std::optional<std::string> tenant_id) override {
    co_return co_await inner_->list(std::move(tenant_id));
  }
  agent_async::Task<bool> remove(std::string tenant_id, std::string name) override {
    const std::optional<ScheduleEntry> entry = co_await inner_->get(tenant_id, name);
    const server::RuntimeServer* server = server_.load();
    if (server != nullptr && entry && entry->owning_extension && !server->principal_for(*entry->owning_extension)) {
      ++without_principal_;
    }
    co_return co_await inner_->remove(std::move(tenant_id), std::move(name));
  }
  agent_async::Task<void> touch_last_fired(std::string tenant_id, std::string name,
                                           agent_proto::time::Timestamp at) override {
    co_await inner_->touch_last_fired(std::move(tenant_id), std::move(name), at);
  }

 private:
  std::shared_ptr<InMemoryScheduleStore> inner_;
  std::atomic<const server::RuntimeServer*> server_{nullptr};
  std::atomic<std::size_t> without_principal_{0};
};

// A disconnect removes exactly the connection's own declared schedules and stops their tasks,
// while its principal is still installed; the other extension's and the dynamic schedules go on.
// The same extension then registers the same schedules again.
TEST(DeclaredSchedulesTest, DisconnectRemovesOnlyTheConnectionsOwnAndAllowsRegisteringAgain) {
  auto clock_start = at("2025-03-01T08:59:00Z");
  auto store = std::make_shared<WatchingStore>(std::make_shared<agent_async::ManualClock>(clock_start));
  ScheduleRuntime runtime(clock_start, {}, store);
  runtime.store_schedule("default", "dynamic", schedule_spec("0 9 * * *", "collect"));
  ASSERT_TRUE(runtime.start());
  store->watch(&runtime.server());
  ScriptedStandIn other = serving(runtime, "other", Json::array({declared("theirs")}), {});
  ASSERT_TRUE(runtime.sleeping(2));
  {
    ScriptedStandIn leaving = serving(runtime, "leaving", Json::array({declared("mine"), declared("also-mine")}));
    ASSERT_TRUE(runtime.sleeping(4));
    EXPECT_EQ(stored(runtime),
              (std::vector<std::string>{"default/also-mine", "default/dynamic", "default/mine", "default/theirs"}));
  }
  ASSERT_TRUE(eventually([&] { return stored(runtime).size() == 2; }));
  EXPECT_EQ(stored(runtime), (std::vector<std::string>{"default/dynamic", "default/theirs"}));
  EXPECT_TRUE(runtime.sleeping(2));
  EXPECT_EQ(store->removals_without_principal(), 0U);

  ScriptedStandIn again = serving(runtime, "leaving", Json::array({declared("mine"), declared("also-mine")}));
  ASSERT_TRUE(runtime.sleeping(4));
  runtime.clock().set_wall(at("2025-03-01T09:00:00Z"));
  ASSERT_TRUE(again.wait_for_events("schedule_dispatched", 4));
}

// A declared entry left in the database by an earlier process has no owner; a connection that
// declares it adopts it (the entry takes its declaration and owner, one task runs it) instead of
// colliding with it for good.
TEST(DeclaredSchedulesTest, AdoptsAnEntryLeftByAnEarlierProcess) {
  LogCapture logs;
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  test_support::SqliteTestDatabase database(blocking);
  {
    auto earlier = std::make_shared<DbScheduleStore>(database.open_storage());
    auto created = test_support::run_task(earlier->create("default", "nightly", ScheduleSource::declared,
                                                           schedule_spec("0 2 * * *", "collect"), "gone", std::nullopt));
    ASSERT_TRUE(created && created->has_value());
  }
  auto reopened = std::make_shared<DbScheduleStore>(database.open_storage());
  ScheduleRuntime runtime(at("2025-03-01T08:59:00Z"), {}, reopened);
  ASSERT_TRUE(runtime.start());
  ASSERT_TRUE(runtime.sleeping(1));
  EXPECT_FALSE(runtime.stored("default", "nightly")->owning_extension.has_value());

  ScriptedStandIn extension = serving(runtime, "ext", Json::array({declared("nightly")}));
  ASSERT_TRUE(logged(logs, agent_log::Level::info, "declared schedule adopts an entry no extension owns"));
  // The entry is away for a moment while it is replaced.
  ASSERT_TRUE(eventually([&] {
    const auto entry = runtime.stored("default", "nightly");
    return entry && entry->owning_extension.has_value();
  }));
  EXPECT_EQ(runtime.stored("default", "nightly")->spec.cron_expr, "0 9 * * *");
  EXPECT_TRUE(runtime.sleeping(1));
  runtime.clock().set_wall(at("2025-03-01T09:00:00Z"));
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
}

// Over the WebSocket the same registration and removal happen; a refusal is logged with the
// WebSocket's text.
TEST(DeclaredSchedulesTest, RegisterAndDisconnectOverTheWebSocket) {
  LogCapture logs;
  ScheduleRuntime runtime(at("2025-03-01T08:59:00Z"),
                          [](config::RuntimeConfig& config) { config.websocket_enabled = true; });
  ASSERT_TRUE(runtime.start());
  ASSERT_NE(runtime.ws_port(), 0);
  {
    test_support::WsStandIn extension(runtime.ws_port());
    ASSERT_TRUE(register_as(extension, "ws-ext", declaring(Json::array({declared("nightly")}))));
    ASSERT_TRUE(runtime.sleeping(1));
    EXPECT_EQ(stored(runtime), std::vector<std::string>{"default/nightly"});

    test_support::WsStandIn colliding(runtime.ws_port());
    ASSERT_TRUE(register_as(colliding, "ws-other", declaring(Json::array({declared("nightly")}), {})));
    ASSERT_TRUE(logged(logs, agent_log::Level::warn, "failed to register declared schedules over WS extension="));
  }
  ASSERT_TRUE(eventually([&] { return stored(runtime).empty(); }));
  EXPECT_TRUE(runtime.sleeping(0));
}

}  // namespace
}  // namespace agent_runtime::schedule
