// Contract: dynamic webhooks, keyed by (tenant, name). The store keeps what it is given, lists
// by tenant then name, and changes nothing after creation but the last firing time.

#include <string>
#include <vector>

#include "contract/expectations.hpp"
#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using dynamic_webhooks::CreateDynamicWebhookRequest;
using dynamic_webhooks::DynamicWebhookData;

// Sets only a target and a response mode and leaves the other data fields at their defaults. It
// serves tests that only care about the (tenant, name) key.
CreateDynamicWebhookRequest webhook(std::string tenant, std::string name) {
  CreateDynamicWebhookRequest request;
  request.name = std::move(name);
  request.tenant_id = std::move(tenant);
  request.data.target = "support-team";
  request.data.response_mode = "async";
  return request;
}

}  // namespace

// Cases cover a target with no workers, workers with no target, both, and neither. Numbers such as
// 0, 86400 and -1, and empty strings as opposed to absent values, must all come back exactly as
// given.
TEST_P(DynamicWebhookContractTest, WebhooksReadBackAsStored) {
  struct Case {
    std::string_view name;
    DynamicWebhookData data;
    std::optional<std::string> created_by;
  };
  const std::vector<Case> cases = {
      {"TargetWithoutWorkers", {"support-team", {}, "async", std::nullopt, std::nullopt, 86400, std::nullopt},
       std::nullopt},
      {"TwoWorkersInOrder", {std::nullopt, {"zeta", "alpha"}, "sync", 2500, "X-Request-Id", 60, "triage"}, "key-7"},
      {"BothTargetAndWorkers", {"team", {"w"}, "sync", 0, std::nullopt, 0, std::nullopt}, std::nullopt},
      {"NeitherTargetNorWorkers", {std::nullopt, {}, "async", std::nullopt, "", -1, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the webhook name, so each case adds a separate row under "tenant".
    CreateDynamicWebhookRequest request{std::string(c.name), "tenant", c.data, c.created_by};
    const Timestamp before = agent_proto::time::now();
    auto created = await(store().create_dynamic_webhook(request));
    ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
    // The data is compared as a whole, so the worker list must keep its given order: "zeta" before
    // "alpha".
    EXPECT_EQ(created->data, c.data);
    EXPECT_EQ(created->created_by_api_key_id, c.created_by);
    EXPECT_GE(created->created_at, before);
    EXPECT_FALSE(created->last_fired_at.has_value());
    auto read = await(store().get_dynamic_webhook("tenant", std::string(c.name)));
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, *created);
  }
}

// The second request changes the target, so reading t1 back afterwards shows whether the first row
// survived the conflict.
TEST_P(DynamicWebhookContractTest, TakenTenantAndNameIsAConflictAnotherTenantIsNot) {
  ASSERT_TRUE(await(store().create_dynamic_webhook(webhook("t1", "hook"))).has_value());
  auto again = webhook("t1", "hook");
  again.data.target = "other";
  expect_error(await(store().create_dynamic_webhook(again)), StorageErrorCode::Conflict,
               "dynamic webhook already exists", {{"name", "hook"}, {"tenant_id", "t1"}});
  ASSERT_TRUE(await(store().create_dynamic_webhook(webhook("t2", "hook"))).has_value());
  auto kept = await(store().get_dynamic_webhook("t1", "hook"));
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  // The target is still the helper's "support-team", not "other": a conflicting create leaves the
  // existing row untouched.
  EXPECT_EQ((*kept)->data.target, "support-team");
}

TEST_P(DynamicWebhookContractTest, ListingOrdersByTenantThenName) {
  // An empty store lists as an empty success, not an error.
  auto empty = await(store().list_dynamic_webhooks(std::nullopt));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  for (const auto& [tenant, name] : std::vector<std::pair<std::string, std::string>>{
           {"b", "two"}, {"a", "zulu"}, {"", "blank"}, {"b", "one"}, {"a", "alpha"}}) {
    ASSERT_TRUE(await(store().create_dynamic_webhook(webhook(tenant, name))).has_value());
  }
  struct Case {
    std::string_view name;
    std::optional<std::string> tenant;
    TenantNames expected;
  };
  // The empty tenant "" sorts first and, when given, works as a real filter for that tenant,
  // unlike an absent tenant, which lists every tenant.
  const std::vector<Case> cases = {
      {"AllTenants", std::nullopt, {{"", "blank"}, {"a", "alpha"}, {"a", "zulu"}, {"b", "one"}, {"b", "two"}}},
      {"OneTenant", "b", {{"b", "one"}, {"b", "two"}}},
      {"EmptyTenantTextIsAFilter", "", {{"", "blank"}}},
      {"TenantWithoutWebhooks", "c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = await(store().list_dynamic_webhooks(c.tenant));
    ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
    EXPECT_EQ(tenant_names(*listed), c.expected);
  }
}

// A deleted webhook reads as an empty success, and deleting it a second time is NotFound with the
// name and tenant as context.
TEST_P(DynamicWebhookContractTest, DeleteRemovesTheWebhookAndAMissingOneIsNotFound) {
  ASSERT_TRUE(await(store().create_dynamic_webhook(webhook("t1", "hook"))).has_value());
  ASSERT_TRUE(await(store().delete_dynamic_webhook("t1", "hook")).has_value());
  auto read = await(store().get_dynamic_webhook("t1", "hook"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  expect_error(await(store().delete_dynamic_webhook("t1", "hook")), StorageErrorCode::NotFound,
               "dynamic webhook not found for delete", {{"name", "hook"}, {"tenant_id", "t1"}});
}

TEST_P(DynamicWebhookContractTest, TouchSetsTheLastFiringEvenBackwardsAndIgnoresMissingWebhooks) {
  ASSERT_TRUE(await(store().create_dynamic_webhook(webhook("t1", "hook"))).has_value());
  // The first instant carries nine fractional digits, which must survive a round trip. The second
  // lies well before the first and still replaces it, so the last firing can move backwards.
  for (const auto* at : {"2025-03-04T05:06:07.123456789+00:00", "2024-01-01T00:00:00+00:00"}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(await(store().touch_dynamic_webhook_last_fired("t1", "hook", instant(at))).has_value());
    auto read = await(store().get_dynamic_webhook("t1", "hook"));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->last_fired_at, instant(at));
  }
  // Touching a webhook that does not exist succeeds without creating one, as the read below
  // confirms.
  ASSERT_TRUE(await(store().touch_dynamic_webhook_last_fired("t1", "missing", agent_proto::time::now())).has_value());
  auto missing = await(store().get_dynamic_webhook("t1", "missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace agent_storage::contract
