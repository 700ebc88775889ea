// Contract: what a caller may retry. A write the database refuses for breaking an integrity
// constraint of the schema (a foreign key, NOT NULL, CHECK) is QueryFailed and not retryable,
// since the same write meets the same refusal; a statement refused for another reason stays
// retryable. Either way the refused write leaves the rows as they were.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/expectations.hpp"
#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using dynamic_webhooks::CreateDynamicWebhookRequest;

// The dynamic-webhook table of the schema with two constraints more, written so that both
// backends read it alike: a description is required and the dedupe window must be positive.
constexpr const char* kStricterWebhooks =
    "DROP TABLE dynamic_webhooks; "
    "CREATE TABLE dynamic_webhooks (name TEXT NOT NULL, tenant_id TEXT NOT NULL, target TEXT, worker_list TEXT, "
    "response_mode TEXT NOT NULL, timeout_ms BIGINT, dedupe_header TEXT, "
    "dedupe_ttl_secs BIGINT NOT NULL CHECK (dedupe_ttl_secs > 0), description TEXT NOT NULL, "
    "created_at TEXT NOT NULL, last_fired_at TEXT, created_by_api_key_id TEXT, PRIMARY KEY (tenant_id, name))";

CreateDynamicWebhookRequest webhook(std::optional<std::string> description, std::int64_t dedupe_ttl_secs) {
  CreateDynamicWebhookRequest request;
  request.name = "hook";
  request.tenant_id = "tenant";
  request.data.target = "support-team";
  request.data.response_mode = "async";
  request.data.dedupe_ttl_secs = dedupe_ttl_secs;
  request.data.description = std::move(description);
  return request;
}

}  // namespace

TEST_P(StatementFailureContractTest, OnlyWritesThatBreakNoConstraintAreRetryable) {
  struct Case {
    std::string name;
    std::function<void()> prepare;  // what makes the write fail, planted first
    std::function<std::expected<void, StorageError>()> write;
    bool retryable;
    std::map<std::string, std::string> source;  // by driver
  };
  const std::vector<Case> cases = {
      {"ForeignKey",
       [] {},
       [&] {
         return without_value(await(store().create_api_key(
             {"no-such-org", "k", agent_auth::scope::Scope::run, "prefix", "$argon2id$placeholder"})));
       },
       false,
       {{"sqlite", "sqlite: FOREIGN KEY constraint failed"},
        {"postgres",
         "postgres: insert or update on table \"api_keys\" violates foreign key constraint \"api_keys_org_id_fkey\""}}},
      {"NotNull",
       [&] { direct().execute(kStricterWebhooks); },
       [&] { return without_value(await(store().create_dynamic_webhook(webhook(std::nullopt, 60)))); },
       false,
       {{"sqlite", "sqlite: NOT NULL constraint failed: dynamic_webhooks.description"},
        {"postgres",
         "postgres: null value in column \"description\" of relation \"dynamic_webhooks\" violates not-null "
         "constraint"}}},
      {"Check",
       [&] { direct().execute(kStricterWebhooks); },
       [&] { return without_value(await(store().create_dynamic_webhook(webhook("triage", 0)))); },
       false,
       {{"sqlite", "sqlite: CHECK constraint failed: dedupe_ttl_secs > 0"},
        {"postgres",
         "postgres: new row for relation \"dynamic_webhooks\" violates check constraint "
         "\"dynamic_webhooks_dedupe_ttl_secs_check\""}}},
      {"RefusedByATrigger",
       [&] { direct().refuse("BEFORE INSERT ON dynamic_webhooks"); },
       [&] { return without_value(await(store().create_dynamic_webhook(webhook("triage", 60)))); },
       true,
       {{"sqlite", "sqlite: refused"}, {"postgres", "postgres: refused"}}},
  };
  const std::string driver(direct().driver());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto written = c.write();
    expect_query_failed(written, c.retryable);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, driver + " query failed");
    ASSERT_TRUE(written.error().source.has_value());
    EXPECT_EQ(written.error().source->text(), c.source.at(driver));
    EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM api_keys"), 0);
    EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM dynamic_webhooks"), 0);
  }
}

}  // namespace agent_storage::contract
