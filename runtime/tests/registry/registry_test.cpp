/*
 * Tests registering, refusing and removing extensions, including concurrent use. Helpers build an
 * incumbent that owns a tool, a worker, an orchestrator and a webhook, and a newcomer set of
 * declarations whose names are all free. Refusal cases change the newcomer set and register it.
 * They then check with `expect_only_the_incumbent` that no fresh name entered, and with a second
 * registration that every fresh name is still free. Later tests cover scope rules, webhook limits,
 * team overwriting, semaphore lifetime, policy order, and two races between registering and
 * unregistering threads.
 */
#include "agent_runtime/registry/registry.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/schema/schema_checks.hpp"
#include "registry/declarations.hpp"

namespace agent_runtime::registry {
namespace {

using agent_auth::scope::Scope;
using agent_proto::Capabilities;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using namespace test_declarations;

// What an incumbent extension holds while another tries to register.
Capabilities incumbent_capabilities() {
  Capabilities capabilities;
  capabilities.tools = {tool("taken_tool")};
  capabilities.workers = {worker("taken_worker")};
  capabilities.orchestrator = orchestrator("taken_orch");
  capabilities.webhooks = {webhook("taken_hook", "taken_worker")};
  return capabilities;
}

// A newcomer's declarations, one of each kind, all with free names. A refusal case adds its one
// faulty declaration after these, so a registration that entered names step by step would have
// entered these before failing.
Capabilities fresh_capabilities() {
  Capabilities capabilities;
  capabilities.tools = {tool("fresh_tool")};
  capabilities.workers = {worker("fresh_worker", object_schema(), object_schema(), 2)};
  // The team's single node is the fresh worker, which becomes both its entry and its exit.
  capabilities.teams = {team("fresh_team", {"fresh_worker"})};
  capabilities.orchestrator = orchestrator("fresh_orch");
  capabilities.events_subscribe = {"fresh.*"};
  capabilities.webhooks = {webhook("fresh_hook", "fresh_worker")};
  capabilities.event_subscribers = {subscriber("fresh_sub", "fresh.*")};
  return capabilities;
}

// EXPECT rather than ASSERT, because googletest's ASSERT macros can only be used in functions that
// return void.
Registry registry_with_incumbent() {
  Registry registry;
  const auto registered = register_extension(registry, "h-incumbent", "incumbent", incumbent_capabilities());
  EXPECT_TRUE(registered.has_value());
  return registry;
}

// No lookup finds any name of the fresh declarations; the incumbent keeps all of its own.
void expect_only_the_incumbent(const Registry& registry) {
  // The id list must hold exactly the incumbent's id, so a refused newcomer's id must not remain.
  EXPECT_EQ(registry.list_extensions(), std::vector<std::string>{"incumbent"});
  EXPECT_EQ(registry.get_tool_provider("fresh_tool"), std::nullopt);
  EXPECT_EQ(registry.get_worker_provider("fresh_worker"), std::nullopt);
  // A null semaphore means no live worker of that name. A non-null one, as for the incumbent
  // below, means the name is registered.
  EXPECT_EQ(registry.worker_semaphore("fresh_worker"), nullptr);
  EXPECT_EQ(registry.get_team("fresh_team").has_value(), false);
  EXPECT_EQ(registry.get_webhook("fresh_hook"), nullptr);
  EXPECT_TRUE(registry.get_event_subscribers("fresh.started").empty());
  // Resolving a named orchestrator fails when that name is not registered, so has_value() being
  // false shows "fresh_orch" never entered.
  EXPECT_EQ(registry.resolve_orchestrator("fresh_orch").has_value(), false);

  EXPECT_EQ(registry.get_tool_provider("taken_tool"), "h-incumbent");
  EXPECT_EQ(registry.get_worker_provider("taken_worker"), "h-incumbent");
  EXPECT_NE(registry.worker_semaphore("taken_worker"), nullptr);
  EXPECT_NE(registry.get_webhook("taken_hook"), nullptr);
  EXPECT_TRUE(registry.resolve_orchestrator("taken_orch").has_value());
}

// Compares code, message and details exactly. Every error these tests expect is non-retryable.
void expect_error(const FrameworkError& error, FrameworkErrorCode code, std::string_view message,
                  const std::optional<Json>& details) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
  EXPECT_EQ(error.details, details);
  EXPECT_FALSE(error.retryable);
}

// Builds the details of a webhook configuration error: the reason code and the webhook's name.
Json webhook_details(std::string_view name, std::string_view reason) {
  return Json{{"reason", reason}, {"webhook", name}};
}

TEST(RegistryTest, ARefusedRegistrationLeavesNothingAndItsNamesStayFree) {
  struct Case {
    std::string_view name;
    std::function<void(Capabilities&)> fault;
    FrameworkErrorCode code;
    std::string message;
    std::optional<Json> details;
    // By default the newcomer has its own id and admin scope. Only the duplicate-id case and the
    // scope cases override them.
    std::string id = "newcomer";
    Scope scope = Scope::admin;
  };
  // Returns a fault that appends one webhook. The declaration is captured by value, so each case
  // holds its own copy.
  const auto add_webhook = [](agent_proto::WebhookDeclaration declaration) {
    return [declaration](Capabilities& c) { c.webhooks.push_back(declaration); };
  };
  auto sync_hook = webhook("sync_hook", "fresh_worker");
  sync_hook.response_mode = agent_proto::WebhookResponseMode::sync;
  sync_hook.dedupe_ttl_secs = 604801;  // the missing time limit is reported first
  auto long_memory = webhook("long_memory", "fresh_worker");
  // 604801 is one second over the 7 days (604800 s) named in the error, so this declaration fails
  // only on the dedupe range.
  long_memory.dedupe_ttl_secs = 604801;
  // Each case appends one faulty declaration after the complete fresh set. The refusal must still
  // leave no fresh name behind, so every check runs before any name is entered. A repeat within
  // one message gets the same wording as a clash with another extension, except for subscribers,
  // which have a wording of their own.
  const std::vector<Case> cases = {
      {"DuplicateId", [](Capabilities&) {}, FrameworkErrorCode::RegistryDuplicateId,
       "Extension with ID 'incumbent' is already registered", std::nullopt, "incumbent"},
      {"ToolOfAnother", [](Capabilities& c) { c.tools.push_back(tool("taken_tool")); },
       FrameworkErrorCode::RegistryConflict, "Tool 'taken_tool' is already registered by another extension",
       std::nullopt},
      {"ToolTwiceInOneMessage", [](Capabilities& c) { c.tools.push_back(tool("fresh_tool")); },
       FrameworkErrorCode::RegistryConflict, "Tool 'fresh_tool' is already registered by another extension",
       std::nullopt},
      {"WorkerOfAnother", [](Capabilities& c) { c.workers.push_back(worker("taken_worker")); },
       FrameworkErrorCode::RegistryConflict, "Worker 'taken_worker' is already registered by another extension",
       std::nullopt},
      {"WorkerTwiceInOneMessage", [](Capabilities& c) { c.workers.push_back(worker("fresh_worker")); },
       FrameworkErrorCode::RegistryConflict, "Worker 'fresh_worker' is already registered by another extension",
       std::nullopt},
      {"OrchestratorOfAnother", [](Capabilities& c) { c.orchestrator = orchestrator("taken_orch"); },
       FrameworkErrorCode::RegistryConflict, "Orchestrator 'taken_orch' is already registered by another extension",
       std::nullopt},
      {"WebhookOfAnother", add_webhook(webhook("taken_hook", "fresh_worker")), FrameworkErrorCode::RegistryConflict,
       "Webhook 'taken_hook' is already registered by another extension", std::nullopt},
      {"WebhookTwiceInOneMessage", add_webhook(webhook("fresh_hook", "fresh_worker")),
       FrameworkErrorCode::RegistryConflict, "Webhook 'fresh_hook' is already registered by another extension",
       std::nullopt},
      {"RequiredInputFieldWithoutProperty",
       [](Capabilities& c) { c.workers.push_back(worker("bad_schema", object_schema(Json::object(), {"query"}))); },
       FrameworkErrorCode::RegistryInvalidSchema, "Required field 'query' is not defined in properties", std::nullopt},
      {"ConcurrencyZero",
       [](Capabilities& c) { c.workers.push_back(worker("idle", object_schema(), object_schema(), 0)); },
       FrameworkErrorCode::ProtoMalformedMessage, "Worker 'idle': concurrency must be >= 1",
       Json{{"field", "concurrency"}, {"value", 0}, {"worker", "idle"}}},
      {"WebhookWithoutName", add_webhook(webhook("", "fresh_worker")), FrameworkErrorCode::WebhookConfigInvalid,
       "Webhook declaration must carry a non-empty name", Json{{"reason", "empty_name"}}},
      {"WebhookWithTargetAndWorkerList", add_webhook(webhook("both", "fresh_worker", {"fresh_worker"})),
       FrameworkErrorCode::WebhookConfigInvalid,
       "Webhook 'both' declares both `target` and `worker_list`; exactly one is allowed",
       webhook_details("both", "target_and_worker_list_both_set")},
      {"WebhookWithEmptyTargetAndNoWorkerList", add_webhook(webhook("neither", "")),
       FrameworkErrorCode::WebhookConfigInvalid, "Webhook 'neither' declares neither `target` nor `worker_list`",
       webhook_details("neither", "no_target_or_worker_list")},
      {"SyncWebhookWithoutTimeout", add_webhook(sync_hook), FrameworkErrorCode::WebhookConfigInvalid,
       "Webhook 'sync_hook' declares response_mode = sync but no timeout_ms",
       webhook_details("sync_hook", "sync_without_timeout_ms")},
      {"DedupeMemoryOf604801Seconds", add_webhook(long_memory), FrameworkErrorCode::WebhookConfigInvalid,
       "Webhook 'long_memory' declares dedupe_ttl_secs > 7 days",
       webhook_details("long_memory", "dedupe_ttl_out_of_range")},
      {"SubscriberWithoutName", [](Capabilities& c) { c.event_subscribers.push_back(subscriber("", "a.b")); },
       FrameworkErrorCode::EventBusConfigInvalid, "Event subscriber declaration must carry a non-empty name",
       Json{{"reason", "empty_name"}}},
      {"SubscriberTwiceInOneMessage",
       [](Capabilities& c) { c.event_subscribers.push_back(subscriber("fresh_sub", "other.*")); },
       FrameworkErrorCode::RegistryConflict, "Event subscriber 'fresh_sub' is declared twice in the same extension",
       Json{{"reason", "duplicate_subscriber_name"}}},
      {"SubscriberWithEmptyPattern", [](Capabilities& c) { c.event_subscribers.push_back(subscriber("audit", "")); },
       FrameworkErrorCode::EventBusConfigInvalid, "Event subscriber 'audit' declares an empty pattern",
       Json{{"reason", "empty_pattern"}, {"subscriber", "audit"}}},
      {"SubscriberWithBadPattern",
       [](Capabilities& c) { c.event_subscribers.push_back(subscriber("audit", "orders..**")); },
       FrameworkErrorCode::EventBusConfigInvalid,
       "Event subscriber 'audit' has invalid pattern 'orders..**': subscriber pattern has empty segment",
       Json{{"pattern", "orders..**"}, {"reason", "pattern_compile_failed"}, {"subscriber", "audit"}}},
      {"InterceptorWithRunScope", [](Capabilities& c) { c.interceptors.emplace_back(); },
       FrameworkErrorCode::AuthorizationDenied,
       "scope 'admin' required to call this RPC; the connection's api_key has scope 'run'",
       Json{{"principal_scope", "run"}, {"required_scope", "admin"}}, "newcomer", Scope::run},
      {"ContextProviderWithRunScope",
       [](Capabilities& c) { c.context_providers.push_back(context_provider("memory")); },
       FrameworkErrorCode::AuthorizationDenied,
       "scope 'admin' required to call this RPC; the connection's api_key has scope 'run'",
       Json{{"principal_scope", "run"}, {"required_scope", "admin"}}, "newcomer", Scope::run},
      {"SessionStorageWithRunScope", [](Capabilities& c) { c.session_storage = true; },
       FrameworkErrorCode::AuthorizationDenied,
       "scope 'admin' required to call this RPC; the connection's api_key has scope 'run'",
       Json{{"principal_scope", "run"}, {"required_scope", "admin"}}, "newcomer", Scope::run},
      // "super_admin" is not a wider "admin": it does not cover it.
      {"SessionStorageWithSuperAdminScope", [](Capabilities& c) { c.session_storage = true; },
       FrameworkErrorCode::AuthorizationDenied,
       "scope 'admin' required to call this RPC; the connection's api_key has scope 'super_admin'",
       Json{{"principal_scope", "super_admin"}, {"required_scope", "admin"}}, "newcomer", Scope::super_admin},
  };
  // Each case starts from its own registry holding only the incumbent, so no state carries from
  // one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry = registry_with_incumbent();
    Capabilities capabilities = fresh_capabilities();
    c.fault(capabilities);
    // The newcomer uses a fixed handle with the case's id and scope, so only the fault and the
    // scope vary.
    const auto refused = register_extension(registry, "h-newcomer", c.id, capabilities, c.scope);
    ASSERT_FALSE(refused.has_value());
    expect_error(refused.error(), c.code, c.message, c.details);
    expect_only_the_incumbent(registry);
    // The unchanged fresh set must now register under another handle and id. This would fail if
    // the refused attempt had left any fresh name claimed.
    EXPECT_TRUE(register_extension(registry, "h-other", "other", fresh_capabilities()).has_value());
  }
}

TEST(RegistryTest, AnInvalidSchemaIsRefusedWithTheCheckersError) {
  // Runs once with the bad schema as the input and once as the output; both must be refused in the
  // same way.
  for (const bool output : {false, true}) {
    SCOPED_TRACE(output ? "output schema" : "input schema");
    // In JSON Schema `type` must be a string or an array, so an integer makes this schema invalid.
    const Json bad = Json{{"type", 5}};
    const auto expected = agent_proto::schema::validate_schema(bad);
    ASSERT_FALSE(expected.has_value());
    Registry registry;
    Capabilities capabilities;
    capabilities.workers = {output ? worker("w", object_schema(), bad) : worker("w", bad)};
    const auto refused = register_extension(registry, "h", "ext", capabilities);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, FrameworkErrorCode::RegistryInvalidSchema);
    EXPECT_TRUE(refused.error().message.starts_with("Invalid JSON Schema: ")) << refused.error().message;
    // The registry's error equals the checker's own error, so the validator's result is passed
    // through unchanged.
    EXPECT_EQ(refused.error(), expected.error());
    EXPECT_EQ(registry.get_worker_provider("w"), std::nullopt);
  }
}

// Run scope is enough for workers, orchestrators, webhooks and event subscribers. The refusal
// cases above show that interceptors, context providers and session storage need exactly admin.
TEST(RegistryTest, OrchestratorsWebhooksAndSubscribersNeedNoAdminScope) {
  Registry registry;
  Capabilities capabilities;
  capabilities.workers = {worker("w")};
  capabilities.orchestrator = orchestrator("planner");
  capabilities.webhooks = {webhook("hook", "w")};
  // "orders.**" is accepted, unlike "orders..**" with its empty segment.
  capabilities.event_subscribers = {subscriber("audit", "orders.**")};
  ASSERT_TRUE(register_extension(registry, "h", "ext", capabilities, Scope::run).has_value());
  EXPECT_NE(registry.get_webhook("hook"), nullptr);
  EXPECT_TRUE(registry.resolve_orchestrator("planner").has_value());
}

TEST(RegistryTest, AnAdminPrincipalMayDeclareInterceptorsContextProvidersAndSessionStorage) {
  Registry registry;
  Capabilities capabilities;
  capabilities.interceptors.emplace_back();
  capabilities.context_providers.push_back(context_provider("memory"));
  capabilities.session_storage = true;
  ASSERT_TRUE(register_extension(registry, "h", "ext", capabilities, Scope::admin).has_value());
  EXPECT_EQ(registry.list_extensions(), std::vector<std::string>{"ext"});
}

TEST(RegistryTest, WebhookDeclarationsAtTheEdgesOfTheChecksPass) {
  struct Case {
    std::string_view name;
    agent_proto::WebhookDeclaration declaration;
  };
  // An empty target counts as absent, so with a worker list this is a valid worker-list webhook
  // rather than a both-set one.
  auto empty_target_with_workers = webhook("a", "", {"w"});
  auto seven_days = webhook("b", "w");
  // Exactly 7 days is the largest accepted value; one second more is refused above.
  seven_days.dedupe_ttl_secs = 604800;
  auto no_memory = webhook("c", "w");
  no_memory.dedupe_ttl_secs = 0;
  auto sync_zero_timeout = webhook("d", "w");
  sync_zero_timeout.response_mode = agent_proto::WebhookResponseMode::sync;
  // For sync mode a timeout of zero still counts as present: only a missing timeout is refused.
  sync_zero_timeout.timeout_ms = 0;
  auto huge_timeout = webhook("e", std::nullopt, {"w"});
  huge_timeout.response_mode = agent_proto::WebhookResponseMode::sync;
  // The largest uint64 timeout is accepted, so no upper limit applies to timeouts.
  huge_timeout.timeout_ms = UINT64_MAX;
  const std::vector<Case> cases = {
      {"EmptyTargetWithWorkerList", empty_target_with_workers},
      {"DedupeMemoryOf604800Seconds", seven_days},
      {"DedupeMemoryOfZeroSeconds", no_memory},
      {"SyncWithTimeoutZero", sync_zero_timeout},
      {"SyncWithTheLongestTimeout", huge_timeout},
  };
  Registry registry;
  Capabilities capabilities;
  capabilities.workers = {worker("w")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each declaration passes the static check on its own. All of them then go into one
    // registration, and the webhook count shows none was dropped.
    EXPECT_TRUE(Registry::validate_webhook_declaration(c.declaration).has_value());
    capabilities.webhooks.push_back(c.declaration);
  }
  ASSERT_TRUE(register_extension(registry, "h", "ext", capabilities).has_value());
  EXPECT_EQ(registry.list_webhooks().size(), cases.size());
}

TEST(RegistryTest, ADeclaredWebhookRecordsTheConnectionHandleAsItsOwner) {
  auto declaration = webhook("orders", std::nullopt, {"a", "b"});
  declaration.response_mode = agent_proto::WebhookResponseMode::sync;
  declaration.timeout_ms = 2500;
  declaration.dedupe_header = "X-Delivery";
  declaration.dedupe_ttl_secs = 60;
  declaration.description = "order events";
  // Every declared field is carried over. The owner is the connection handle passed in, not the
  // extension id, and the source is marked as declared.
  const webhook::RegisteredWebhook expected{
      .name = "orders",
      .target = std::nullopt,
      .worker_list = {"a", "b"},
      .response_mode = agent_proto::WebhookResponseMode::sync,
      .timeout_ms = 2500,
      .dedupe_header = "X-Delivery",
      .dedupe_ttl_secs = 60,
      .description = "order events",
      .owning_extension = "h-owner",
      .tenant_id = std::nullopt,
      .source = webhook::WebhookSource::declared,
  };
  // resolve_webhook is static, so the expected record can be derived without a registry and then
  // compared with what registration stores.
  EXPECT_EQ(Registry::resolve_webhook(declaration, "h-owner"), expected);

  Registry registry;
  Capabilities capabilities;
  capabilities.webhooks = {declaration};
  ASSERT_TRUE(register_extension(registry, "h-owner", "ext-id", capabilities).has_value());
  const auto registered = registry.get_webhook("orders");
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(*registered, expected);
  // Lookups share the one record.
  EXPECT_EQ(registry.list_webhooks(), std::vector<std::shared_ptr<const webhook::RegisteredWebhook>>{registered});
}

TEST(RegistryTest, ToolsAndWorkersAreSeparateNameSpaces) {
  Registry registry;
  Capabilities first;
  first.workers = {worker("search")};
  Capabilities second;
  second.tools = {tool("search")};
  ASSERT_TRUE(register_extension(registry, "h1", "one", first).has_value());
  ASSERT_TRUE(register_extension(registry, "h2", "two", second).has_value());
  // The same name resolves to a different owner for each kind, so neither registration conflicted.
  EXPECT_EQ(registry.get_worker_provider("search"), "h1");
  EXPECT_EQ(registry.get_tool_provider("search"), "h2");
}

TEST(RegistryTest, TeamNamesAreNotOwnedTheLatestWinsAndEitherRemovalRemovesIt) {
  // Runs once removing the first registrant and once removing the second.
  for (const std::string_view leaving : {"h1", "h2"}) {
    SCOPED_TRACE(leaving);
    Registry registry;
    Capabilities first;
    first.teams = {team("pipeline", {"a"})};
    Capabilities second;
    second.teams = {team("pipeline", {"b"})};
    ASSERT_TRUE(register_extension(registry, "h1", "one", first).has_value());
    // A second team of the same name replaces the first without a conflict error.
    ASSERT_TRUE(register_extension(registry, "h2", "two", second).has_value());
    const auto stored = registry.get_team("pipeline");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->nodes, std::vector<agent_proto::NodeRef>{"b"});
    // Unregistering either extension removes the team, even h1, whose declaration had already been
    // replaced.
    registry.unregister(leaving);
    EXPECT_FALSE(registry.get_team("pipeline").has_value());
  }
}

TEST(RegistryTest, UnregisterRemovesEverythingTheExtensionRegistered) {
  Registry registry;
  Capabilities stays;
  stays.workers = {worker("other_worker")};
  stays.events_subscribe = {"fresh.*"};
  ASSERT_TRUE(register_extension(registry, "h-stays", "stays", stays).has_value());
  Capabilities leaves = fresh_capabilities();
  leaves.events_subscribe = {"fresh.*", "fresh.*", "*"};  // a pattern listed twice subscribes twice
  ASSERT_TRUE(register_extension(registry, "h-leaves", "leaves", leaves).has_value());
  // The leaving handle appears once, although two of its patterns match "fresh.started".
  EXPECT_EQ(registry.get_event_subscribers("fresh.started"), (std::vector<std::string>{"h-leaves", "h-stays"}));

  registry.unregister("h-leaves");
  EXPECT_EQ(registry.list_extensions(), std::vector<std::string>{"stays"});
  EXPECT_EQ(registry.list_tools(), std::vector<std::string>{});
  // Only the leaving extension's worker is removed; the other extension's worker stays.
  EXPECT_EQ(registry.list_workers(), std::vector<std::string>{"other_worker"});
  EXPECT_EQ(registry.list_teams(), std::vector<std::string>{});
  EXPECT_EQ(registry.worker_semaphore("fresh_worker"), nullptr);
  EXPECT_EQ(registry.list_webhooks().size(), 0U);
  // With no orchestrator left, resolving without a name gives None rather than an error.
  EXPECT_TRUE(registry.resolve_orchestrator(std::nullopt).value().is_none());
  // The staying extension's own "fresh.*" subscription survives, so removal drops only the leaving
  // handle's subscriptions.
  EXPECT_EQ(registry.get_event_subscribers("fresh.started"), std::vector<std::string>{"h-stays"});
  EXPECT_EQ(registry.get_event_subscribers("else"), std::vector<std::string>{});
  // The names are free again, also the id.
  EXPECT_TRUE(register_extension(registry, "h-back", "leaves", fresh_capabilities()).has_value());
}

TEST(RegistryTest, UnknownHandlesChangeNothing) {
  Registry registry;
  Capabilities capabilities = fresh_capabilities();
  ASSERT_TRUE(register_extension(registry, "h", "ext", capabilities).has_value());
  const auto before = registry.all_extension_entries();
  // A heartbeat or unregister with an unknown or empty handle must change nothing. The timestamp
  // check shows the known entry was not refreshed.
  registry.heartbeat("h-unknown");
  registry.unregister("h-unknown");
  registry.unregister("");
  const auto after = registry.all_extension_entries();
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0].last_heartbeat, before[0].last_heartbeat);
  EXPECT_EQ(registry.get_worker_provider("fresh_worker"), "h");
  EXPECT_EQ(registry.get_tool_provider("fresh_tool"), "h");
  EXPECT_EQ(registry.list_webhooks().size(), 1U);
}

TEST(RegistryTest, TheEntryKeepsTheRegisterMessageAndAHeartbeatRefreshesIt) {
  Registry registry;
  const Capabilities capabilities = fresh_capabilities();
  const agent_proto::Permissions permissions{{"/data"}, {"api.example.com"}, {"HOME"}};
  const agent_proto::ProcessInfo process{4242, "python", "0.3.1"};
  ASSERT_TRUE(registry.register_with_handle("h-1", "ext", "2.1.0", capabilities, permissions, process, Scope::run)
                  .has_value());
  auto entries = registry.all_extension_entries();
  ASSERT_EQ(entries.size(), 1U);
  const ExtensionEntry& entry = entries[0];
  EXPECT_EQ(entry.id, "ext");
  EXPECT_EQ(entry.handle, "h-1");
  EXPECT_EQ(entry.version, "2.1.0");
  // Capabilities are compared through their redacted JSON form.
  EXPECT_EQ(entry.capabilities.redacted_json(), capabilities.redacted_json());
  EXPECT_EQ(entry.permissions, permissions);
  EXPECT_EQ(entry.process_info, process);
  // A new entry's last heartbeat equals its registration time, with no missed heartbeats and a
  // healthy state.
  EXPECT_EQ(entry.last_heartbeat, entry.registered_at);
  EXPECT_EQ(entry.missed_heartbeats, 0U);
  EXPECT_EQ(entry.health, ExtensionHealth::Healthy);
  // A worker or tool reports the permissions of the extension that declared it, both through the
  // direct lookups and through read_worker.
  EXPECT_EQ(registry.permissions_for_worker("fresh_worker"), permissions);
  std::optional<agent_proto::Permissions> read_permissions;
  EXPECT_EQ(registry.read_worker("fresh_worker",
                                 [&](const agent_proto::WorkerDeclaration*, const agent_proto::Permissions& declared,
                                     const agent_proto::schema::DeclaredSchemas*) {
                                   read_permissions = declared;
                                 }),
            "h-1");
  EXPECT_EQ(read_permissions, permissions);
  EXPECT_EQ(registry.permissions_for_tool("fresh_tool"), permissions);

  registry.heartbeat("h-1");
  const auto refreshed = registry.all_extension_entries();
  ASSERT_EQ(refreshed.size(), 1U);
  // GE rather than GT, because the clock may not advance between registration and heartbeat.
  // registered_at must stay the same.
  EXPECT_GE(refreshed[0].last_heartbeat, entry.registered_at);
  EXPECT_EQ(refreshed[0].registered_at, entry.registered_at);
  EXPECT_EQ(refreshed[0].health, ExtensionHealth::Healthy);
}

TEST(RegistryTest, EachRegistrationGivesTheWorkerANewSemaphoreAndHeldPermitsStayValid) {
  Registry registry;
  Capabilities capabilities;
  capabilities.workers = {worker("w", object_schema(), object_schema(), 3)};
  ASSERT_TRUE(register_extension(registry, "h1", "one", capabilities).has_value());
  const auto first = registry.worker_semaphore("w");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->available_permits(), 3U);
  // The held permit takes the first semaphore down to 2 until it is released.
  auto held = first->try_acquire();
  ASSERT_TRUE(held.has_value());

  registry.unregister("h1");
  EXPECT_EQ(registry.worker_semaphore("w"), nullptr);
  capabilities.workers = {worker("w", object_schema(), object_schema(), 1)};
  ASSERT_TRUE(register_extension(registry, "h2", "one", capabilities).has_value());
  const auto second = registry.worker_semaphore("w");
  ASSERT_NE(second, nullptr);
  // The new registration gets a new semaphore sized by its own declaration (1) instead of reusing
  // the old one (3).
  EXPECT_NE(second, first);
  EXPECT_EQ(second->available_permits(), 1U);
  // Releasing the old permit returns it to the first semaphore and leaves the second one at 1.
  held.reset();  // goes back to the semaphore it came from
  EXPECT_EQ(first->available_permits(), 3U);
  EXPECT_EQ(second->available_permits(), 1U);
}

TEST(RegistryTest, PoliciesSeeWorkersThenTeamsThenTheOrchestratorAndTheFirstRefusalWins) {
  Registry registry;
  EXPECT_TRUE(registry.run_policies(worker("any")).has_value());  // no policy: accepted

  std::vector<std::string> seen;
  // Policies are added by name and called in the order they were added, once for each target.
  registry.add_policy("record", [&seen](const policy::PolicyTarget& target) -> std::expected<void, FrameworkError> {
    if (const auto* w = target.worker()) seen.push_back("worker " + w->name);
    if (const auto* t = target.team()) seen.push_back("team " + t->name);
    if (const auto* o = target.orchestrator()) seen.push_back("orchestrator " + o->name);
    return {};
  });
  int later_calls = 0;
  registry.add_policy("no-teams", [](const policy::PolicyTarget& target) -> std::expected<void, FrameworkError> {
    if (target.team() != nullptr) return std::unexpected(FrameworkError(FrameworkErrorCode::PolicyViolation, "no teams"));
    return {};
  });
  registry.add_policy("count", [&later_calls](const policy::PolicyTarget&) -> std::expected<void, FrameworkError> {
    ++later_calls;
    return {};
  });

  // The fresh set plus a second worker: two workers, one team and one orchestrator.
  Capabilities capabilities = fresh_capabilities();
  capabilities.workers.push_back(worker("second_worker"));
  const auto refused = register_extension(registry, "h", "ext", capabilities);
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), FrameworkErrorCode::PolicyViolation, "no teams", std::nullopt);
  // Workers are checked in declaration order before teams. The refused team stops the run before
  // the orchestrator is seen.
  EXPECT_EQ(seen, (std::vector<std::string>{"worker fresh_worker", "worker second_worker", "team fresh_team"}));
  EXPECT_EQ(later_calls, 2);  // the two workers; the refused team stops the list
  // The refusal leaves no extension and no worker registered.
  EXPECT_EQ(registry.list_extensions(), std::vector<std::string>{});
  EXPECT_EQ(registry.get_worker_provider("fresh_worker"), std::nullopt);

  // Without the team every policy accepts, and the orchestrator is seen last. The same handle and
  // id can register after the refusal.
  capabilities.teams.clear();
  seen.clear();
  ASSERT_TRUE(register_extension(registry, "h", "ext", capabilities).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"worker fresh_worker", "worker second_worker", "orchestrator fresh_orch"}));
}

// 32 extensions register at once, each with twenty tools of its own before one worker name they
// all declare: exactly one wins, and the others leave no tool, id, webhook, team or
// subscription behind.
TEST(RegistryTest, ConcurrentRegistrationsOfOneWorkerNameHaveOneWinnerAndNoResidue) {
  constexpr int kExtensions = 32;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Registry registry;
    // Each slot stays empty until its thread stores a result, so a thread that never finished can
    // be told apart from a refusal.
    std::vector<std::optional<std::expected<std::vector<SchemaWarning>, FrameworkError>>> outcomes(kExtensions);
    // The latch releases the threads only once all 32 have arrived, so the registrations start
    // together.
    std::latch start(kExtensions);
    {
      // A jthread joins when it is destroyed, so leaving this block waits for every registration
      // to finish.
      std::vector<std::jthread> tasks;
      for (int i = 0; i < kExtensions; ++i) {
        tasks.emplace_back([&, i] {
          const std::string n = std::to_string(i);
          Capabilities capabilities;
          // Twenty tools of its own come before the shared worker, so a losing registration must
          // withdraw all of them.
          for (int t = 0; t < 20; ++t) capabilities.tools.push_back(tool("tool_" + n + "_" + std::to_string(t)));
          capabilities.workers = {worker("shared")};
          capabilities.teams = {team("team_" + n, {"shared"})};
          capabilities.webhooks = {webhook("hook_" + n, "shared")};
          capabilities.events_subscribe = {"race.*"};
          start.arrive_and_wait();
          outcomes[i] = register_extension(registry, "h" + n, "ext" + n, std::move(capabilities));
        });
      }
    }
    std::vector<int> winners;
    for (int i = 0; i < kExtensions; ++i) {
      ASSERT_TRUE(outcomes[i].has_value());
      if (outcomes[i]->has_value()) {
        winners.push_back(i);
      } else {
        // Every loser fails on the shared worker name, never on one of its own names.
        expect_error(outcomes[i]->error(), FrameworkErrorCode::RegistryConflict,
                     "Worker 'shared' is already registered by another extension", std::nullopt);
      }
    }
    ASSERT_EQ(winners.size(), 1U);
    const std::string n = std::to_string(winners[0]);
    EXPECT_EQ(registry.get_worker_provider("shared"), "h" + n);
    EXPECT_EQ(registry.list_extensions(), std::vector<std::string>{"ext" + n});
    // Exactly the winner's twenty tools remain.
    EXPECT_EQ(registry.list_tools().size(), 20U);
    for (const auto& name : registry.list_tools()) EXPECT_TRUE(name.starts_with("tool_" + n + "_")) << name;
    EXPECT_EQ(registry.list_teams(), std::vector<std::string>{"team_" + n});
    ASSERT_EQ(registry.list_webhooks().size(), 1U);
    EXPECT_EQ(registry.list_webhooks()[0]->name, "hook_" + n);
    // Only the winner's "race.*" subscription remains.
    EXPECT_EQ(registry.get_event_subscribers("race.start"), std::vector<std::string>{"h" + n});
  }
}

// A worker name that one extension gives up while another claims it ends with the newcomer's
// semaphore, however the two interleave. Sixteen pairs run at once, so that the leaving
// extension's thread is often preempted in the middle of its removal.
TEST(RegistryTest, AWorkerNameTakenOverDuringUnregisterKeepsTheNewOwnersSemaphore) {
  constexpr int kPairs = 16;
  constexpr int kRounds = 200;
  Registry registry;
  // Counts the rounds in which the worker name is left with no semaphore; it must stay zero.
  std::atomic<int> without_semaphore = 0;
  {
    std::vector<std::jthread> pairs;
    for (int p = 0; p < kPairs; ++p) {
      pairs.emplace_back([&registry, &without_semaphore, p] {
        const std::string n = std::to_string(p);
        Capabilities capabilities;
        capabilities.workers = {worker("w" + n)};
        for (int round = 0; round < kRounds; ++round) {
          // The old owner registers the worker, then a separate thread unregisters it while the
          // newcomer keeps retrying.
          EXPECT_TRUE(register_extension(registry, "h-old" + n, "old" + n, capabilities).has_value());
          // `n` is captured by reference. It stays alive because `leaving` is joined before the
          // round ends.
          std::jthread leaving([&registry, &n] { registry.unregister("h-old" + n); });
          // Registration is retried until the old owner's removal frees the name. Each failed
          // attempt is refused while the old owner still holds the name.
          while (!register_extension(registry, "h-new" + n, "new" + n, capabilities).has_value()) {
          }
          leaving.join();
          // After the join both operations are done and the newcomer owns the name, so a semaphore
          // must exist however the two interleaved.
          if (registry.worker_semaphore("w" + n) == nullptr) ++without_semaphore;
          // The new owner leaves so that the next round starts with the name free.
          registry.unregister("h-new" + n);
        }
      });
    }
  }
  EXPECT_EQ(without_semaphore.load(), 0);
}

}  // namespace
}  // namespace agent_runtime::registry
