// Contract: organisations, API keys, sessions, budgets and the audit log. These are the
// interface's rules that the runtime's stores rely on: orders, the exact NotFound and Conflict
// texts, cascades, charge totals and the audit cursor.

#include <functional>
#include <string>
#include <vector>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

// Every key these tests create has run scope and the same placeholder hash; only org, name and
// prefix vary.
api_keys::CreateApiKeyRequest key_request(std::string org_id, std::string name, std::string prefix) {
  return api_keys::CreateApiKeyRequest{std::move(org_id), std::move(name), agent_auth::scope::Scope::run,
                                       std::move(prefix), "$argon2id$placeholder"};
}

}  // namespace

// The default org exists before the test begins and already holds the name default, so creating
// that name or renaming to it fails as Conflict. Rename and remove of an unknown id each give
// their own NotFound text. The default org cannot be removed, and the listing is oldest first,
// with default before acme.
TEST_P(OrgContractTest, NamesAreUniqueAndTheDefaultCannotBeRemoved) {
  auto default_id = await(store().default_org_id());
  ASSERT_TRUE(default_id.has_value());
  expect_error(await(store().create_org("default")), StorageErrorCode::Conflict, "org name already exists",
               {{"name", "default"}});
  auto acme = await(store().create_org("acme"));
  ASSERT_TRUE(acme.has_value());
  EXPECT_FALSE(acme->is_default);
  expect_error(await(store().rename_org(acme->id, "default")), StorageErrorCode::Conflict, "org name already exists",
               {{"name", "default"}});
  expect_error(await(store().rename_org("missing", "x")), StorageErrorCode::NotFound, "org not found for rename",
               {{"id", "missing"}});
  expect_error(await(store().remove_org(*default_id)), StorageErrorCode::Conflict,
               "cannot remove the default org, rename it instead, or flip QUELMO_MULTI_TENANT off first",
               {{"id", *default_id}});
  expect_error(await(store().remove_org("missing")), StorageErrorCode::NotFound, "org not found for remove",
               {{"id", "missing"}});
  auto orgs = await(store().list_orgs());
  ASSERT_TRUE(orgs.has_value());
  ASSERT_EQ(orgs->size(), 2U);
  EXPECT_EQ((*orgs)[0].name, "default") << "oldest first";
  EXPECT_EQ((*orgs)[1].name, "acme");
}

// After remove_org, reads for the removed id succeed but come back empty: no keys, no sessions and
// an all-zero cumulative budget, rather than NotFound.
TEST_P(OrgContractTest, RemovingAnOrganisationRemovesWhatItOwns) {
  auto acme = await(store().create_org("acme"));
  ASSERT_TRUE(acme.has_value());
  ASSERT_TRUE(await(store().create_api_key(key_request(acme->id, "k", "p"))).has_value());
  sessions::UpsertSessionRequest session{"s1", acme->id, std::nullopt, 1, 0, {'{', '}'}, agent_proto::time::now(),
                                         agent_proto::time::now()};
  ASSERT_TRUE(await(store().upsert_session(session)).has_value());
  ASSERT_TRUE(await(store().charge_budget(acme->id, {}, {1, 0, 0, 0, 0.5})).has_value());
  ASSERT_TRUE(await(store().remove_org(acme->id)).has_value());
  auto keys = await(store().list_api_keys(acme->id));
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
  auto sessions = await(store().list_sessions(acme->id));
  ASSERT_TRUE(sessions.has_value());
  EXPECT_TRUE(sessions->empty());
  auto budget = await(store().load_cumulative_budget(acme->id));
  ASSERT_TRUE(budget.has_value());
  EXPECT_EQ(*budget, budgets::BudgetUsage{});
}

// The second key lists first. Revoking twice gives NotFound the second time, and the prefix lookup
// skips the revoked key, leaving only second. Rotating the revoked key brings it back with
// revoked_at and last_used_at cleared. Touching an unknown id is a silent success.
TEST_P(ApiKeyContractTest, ListsNewestFirstAndRevokesOnce) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto first = await(store().create_api_key(key_request(*org, "first", "pfx")));
  auto second = await(store().create_api_key(key_request(*org, "second", "pfx")));
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto listed = await(store().list_api_keys(*org));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].name, "second");
  ASSERT_TRUE(await(store().revoke_api_key(first->id)).has_value());
  expect_error(await(store().revoke_api_key(first->id)), StorageErrorCode::NotFound,
               "api key not found or already revoked", {{"id", first->id}});
  auto found = await(store().find_api_keys_by_prefix("pfx"));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ((*found)[0].id, second->id);
  auto rotated = await(store().rotate_api_key(first->id, "new", "h2"));
  ASSERT_TRUE(rotated.has_value());
  EXPECT_FALSE(rotated->revoked_at.has_value());
  EXPECT_FALSE(rotated->last_used_at.has_value());
  expect_error(await(store().rotate_api_key("missing", "p", "h")), StorageErrorCode::NotFound,
               "api key to rotate not found", {{"id", "missing"}});
  EXPECT_TRUE(await(store().touch_api_key_last_used("missing")).has_value());
}

// A second upsert of s1 keeps the first created_at but takes the new updated_at and blob. The same
// id under another org is refused as Conflict, and load and delete through that org see no such
// session, so a session is found only by org and id together.
TEST_P(SessionContractTest, SessionsAreAddressedByOrganisationAndId) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  const auto t1 = agent_proto::time::now();
  sessions::UpsertSessionRequest first{"s1", *org, "main", 2, 1, {'a'}, t1, t1};
  ASSERT_TRUE(await(store().upsert_session(first)).has_value());
  auto second = first;
  second.created_at = t1 + std::chrono::seconds(5);
  second.updated_at = t1 + std::chrono::seconds(9);
  second.blob = {'b'};
  auto stored = await(store().upsert_session(second));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->created_at, t1) << "the first created_at is kept";
  EXPECT_EQ(stored->updated_at, second.updated_at);
  EXPECT_EQ(stored->blob, std::vector<std::uint8_t>{'b'});
  auto moved = first;
  moved.org_id = other->id;
  expect_error(await(store().upsert_session(moved)), StorageErrorCode::Conflict, "session id belongs to another org",
               {{"id", "s1"}, {"org_id", other->id}});
  expect_error(await(store().load_session(other->id, "s1")), StorageErrorCode::NotFound, "session not found",
               {{"id", "s1"}, {"org_id", other->id}});
  expect_error(await(store().delete_session(other->id, "s1")), StorageErrorCode::NotFound,
               "session not found for delete", {{"id", "s1"}, {"org_id", other->id}});
  ASSERT_TRUE(await(store().delete_session(*org, "s1")).has_value());
}

TEST_P(BudgetContractTest, ChargesAddUpInEveryLedger) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  const budgets::BudgetScopeRow scope{"writer", "run-1"};
  const budgets::BudgetUsage usage{100, 0, 0, 0, 0.5};
  ASSERT_TRUE(await(store().charge_budget(*org, scope, usage)).has_value());
  auto totals = await(store().charge_budget(*org, scope, usage));
  ASSERT_TRUE(totals.has_value());
  // Two charges of 100 and 0.5 add up to 200 and 1.0 in the cumulative, worker and dag ledgers
  // alike.
  const budgets::BudgetUsage twice{200, 0, 0, 0, 1.0};
  EXPECT_EQ(totals->cumulative, twice);
  EXPECT_EQ(totals->worker, twice);
  EXPECT_EQ(totals->dag, twice);
  // With an empty scope, the returned totals carry no worker or dag ledger.
  auto unscoped = await(store().charge_budget(*org, {}, usage));
  ASSERT_TRUE(unscoped.has_value());
  EXPECT_FALSE(unscoped->worker.has_value() || unscoped->dag.has_value());
  // After a reset the worker list is empty, and loading writer gives zero usage rather than an
  // error.
  ASSERT_TRUE(await(store().reset_budgets(*org)).has_value());
  auto workers = await(store().list_worker_budgets(*org));
  auto worker = await(store().load_worker_budget(*org, "writer"));
  ASSERT_TRUE(workers.has_value() && worker.has_value());
  EXPECT_TRUE(workers->empty());
  EXPECT_EQ(*worker, budgets::BudgetUsage{});
}

// The cursor is exclusive: passing the created_at of the last listed entry returns nothing. Limits
// of 0 and -5 return no entries here, unlike the event-bus listing, where such limits mean 100.
TEST_P(AuditLogContractTest, CursorReturnsOnlyLaterEntries) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const char* method : {"a", "b", "c"}) {
    audit_log::AppendAuditLogRequest request{*org, std::nullopt, std::nullopt, method, "{}", "ok", 1};
    ASSERT_TRUE(await(store().append_audit_log(request)).has_value());
  }
  auto all = await(store().list_audit_log(*org, std::nullopt, 10));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3U);
  auto after_newest = await(store().list_audit_log(*org, all->back().created_at, 10));
  ASSERT_TRUE(after_newest.has_value());
  EXPECT_TRUE(after_newest->empty());
  for (std::int64_t limit : {0, -5}) {
    auto none = await(store().list_audit_log(*org, std::nullopt, limit));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}


// A write that reads its row back and cannot read it (a stored time that is not RFC 3339) reports
// the failure and keeps nothing of what it wrote, on every backend.
TEST_P(OrgContractTest, AWriteWhoseReadBackFailsKeepsNothing) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto acme = await(store().create_org("acme"));
  ASSERT_TRUE(acme.has_value());
  auto key = await(store().create_api_key(key_request(*org, "k", "old-prefix")));
  ASSERT_TRUE(key.has_value());
  const auto now = agent_proto::time::now();
  ASSERT_TRUE(await(store().upsert_session({"s1", *org, std::nullopt, 3, 0, {'{', '}'}, now, now})).has_value());
  ASSERT_TRUE(await(store().upsert_permission_rule({*org, "ext", {{}, {"first.example"}, {}}})).has_value());

  // Each case names a row, a write that reads that row back, and a query for a column the write
  // would change, together with that column's value before the write.
  struct Case {
    std::string name;
    std::string table;
    std::string row;  // the WHERE clause naming the row
    std::function<std::expected<void, StorageError>()> write;
    std::string unchanged_sql;  // one text column "t" of the row, as before the write
    std::string unchanged;
  };
  const std::vector<Case> cases = {
      {"SessionUpsert", "sessions", "id = 's1'",
       [&]() -> std::expected<void, StorageError> {
         // The same session with 7 where 3 is stored, so a successful write would change
         // node_count.
         auto r = await(store().upsert_session({"s1", *org, std::nullopt, 7, 0, {'{', '}'}, now, now}));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "SELECT CAST(node_count AS TEXT) AS t FROM sessions WHERE id = 's1'", "3"},
      {"PermissionRuleUpsert", "permission_rules", "extension_id = 'ext'",
       [&]() -> std::expected<void, StorageError> {
         // Asks to replace the stored network list, first.example, with second.example.
         auto r = await(store().upsert_permission_rule({*org, "ext", {{}, {"second.example"}, {}}}));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "SELECT network AS t FROM permission_rules WHERE extension_id = 'ext'", R"(["first.example"])"},
      {"OrgRename", "orgs", "name = 'acme'",
       [&]() -> std::expected<void, StorageError> {
         auto r = await(store().rename_org(acme->id, "beta"));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "SELECT name AS t FROM orgs WHERE id = '" + acme->id + "'", "acme"},
      {"ApiKeyRotation", "api_keys", "name = 'k'",
       [&]() -> std::expected<void, StorageError> {
         auto r = await(store().rotate_api_key(key->id, "new-prefix", "$argon2id$other"));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "SELECT key_prefix AS t FROM api_keys WHERE name = 'k'", "old-prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the row's created_at directly with text that is not RFC 3339, so the write can
    // run but its read-back cannot parse the row. Each case damages a different table, so one
    // case's damage does not reach the next.
    direct().execute("UPDATE " + c.table + " SET created_at = 'earlier' WHERE " + c.row);
    auto written = c.write();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, StorageErrorCode::InvariantViolation);
    EXPECT_EQ(written.error().message, "timestamp column is not RFC3339");
    EXPECT_EQ(written.error().details.at("value"), "earlier");
    // node_count stays 3 though the upsert asked for 7, the rename leaves acme and the rotation
    // leaves old-prefix. So each write is rolled back together with its failed read-back.
    EXPECT_EQ(direct().text_of(c.unchanged_sql), c.unchanged) << "the write is undone with its read-back";
  }
}

}  // namespace agent_storage::contract
