// Contract: organisations. The default organisation, exact unique names, renaming read back,
// removal with everything the organisation owns while other organisations keep theirs, the
// stored form of times, and rows that do not fit the model.

#include <string>
#include <vector>

#include "contract/suites.hpp"

namespace agent_storage::contract {

// The count, the listing and default_org_id must agree on a single row named "default" with
// is_default set.
TEST_P(OrgContractTest, FreshStoreHoldsOnlyTheDefaultOrganisation) {
  auto count = await(store().org_count());
  auto listed = await(store().list_orgs());
  auto default_id = await(store().default_org_id());
  ASSERT_TRUE(count.has_value() && listed.has_value() && default_id.has_value());
  EXPECT_EQ(*count, 1);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].id, *default_id);
  EXPECT_EQ((*listed)[0].name, "default");
  EXPECT_TRUE((*listed)[0].is_default);
}

// The new org is listed second, after the default, and whole-record equality covers created_at
// down to the nanosecond.
TEST_P(OrgContractTest, CreateReturnsTheRecordAsStored) {
  auto created = await(store().create_org("acme"));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  EXPECT_EQ(created->id.size(), 36U);
  EXPECT_EQ(created->name, "acme");
  EXPECT_FALSE(created->is_default);
  auto listed = await(store().list_orgs());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[1], *created) << "the created time reads back to the nanosecond";
}

// Names differing only in case or surrounding spaces are all distinct. The count 5 is the default
// plus the four created here.
TEST_P(OrgContractTest, NamesAreComparedExactly) {
  for (const char* name : {"acme", "Acme", " acme", "acme "}) {
    SCOPED_TRACE(name);
    auto created = await(store().create_org(name));
    ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  }
  expect_error(await(store().create_org("Acme")), StorageErrorCode::Conflict, "org name already exists",
               {{"name", "Acme"}});
  auto count = await(store().org_count());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 5);
}

// After all five refusals the count must be 3: default, acme and beta.
TEST_P(OrgContractTest, RefusalsNameTheirKeys) {
  auto default_id = await(store().default_org_id());
  auto acme = await(store().create_org("acme"));
  auto beta = await(store().create_org("beta"));
  ASSERT_TRUE(default_id.has_value() && acme.has_value() && beta.has_value());
  expect_refusals({
      {"CreateTakenName", without_value(await(store().create_org("beta"))), StorageErrorCode::Conflict,
       "org name already exists", {{"name", "beta"}}},
      {"RenameOntoTakenName", without_value(await(store().rename_org(acme->id, "beta"))), StorageErrorCode::Conflict,
       "org name already exists", {{"name", "beta"}}},
      {"RenameUnknownId", without_value(await(store().rename_org("no-such-org", "gamma"))), StorageErrorCode::NotFound,
       "org not found for rename", {{"id", "no-such-org"}}},
      {"RemoveDefault", await(store().remove_org(*default_id)), StorageErrorCode::Conflict,
       "cannot remove the default org, rename it instead, or flip QUELMO_MULTI_TENANT off first",
       {{"id", *default_id}}},
      {"RemoveUnknownId", await(store().remove_org("no-such-org")), StorageErrorCode::NotFound,
       "org not found for remove", {{"id", "no-such-org"}}},
  });
  auto count = await(store().org_count());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3) << "no refusal changed anything";
}

// A rename keeps the id and created_at. Renaming to the present name returns a record equal to the
// first rename's result.
TEST_P(OrgContractTest, RenameReturnsTheOrganisationAsStored) {
  auto acme = await(store().create_org("acme"));
  ASSERT_TRUE(acme.has_value());
  auto renamed = await(store().rename_org(acme->id, "acme-two"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().diagnostic();
  EXPECT_EQ(renamed->id, acme->id);
  EXPECT_EQ(renamed->name, "acme-two");
  EXPECT_EQ(renamed->created_at, acme->created_at);
  auto same = await(store().rename_org(acme->id, "acme-two"));
  ASSERT_TRUE(same.has_value()) << "renaming to the present name succeeds";
  EXPECT_EQ(*same, *renamed);
}

// The default flag follows the row, not the name. Migrate after the rename seeds no second
// default, and the name "default" becomes free.
TEST_P(OrgContractTest, TheRenamedDefaultStaysTheDefault) {
  auto default_id = await(store().default_org_id());
  ASSERT_TRUE(default_id.has_value());
  auto renamed = await(store().rename_org(*default_id, "headquarters"));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_TRUE(renamed->is_default);
  auto after = await(store().default_org_id());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *default_id);
  auto migrated = await(store().migrate());
  ASSERT_TRUE(migrated.has_value());
  auto count = await(store().org_count());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1) << "migrate finds the default by its flag, not by its name";
  auto named_default = await(store().create_org("default"));
  EXPECT_TRUE(named_default.has_value()) << "the name is free once the default is renamed";
}

// Both orgs get one row of every kind the org owns. After removing "gone", "keep" still has one of
// each and "gone" has none.
TEST_P(OrgContractTest, RemovingAnOrganisationLeavesOtherOrganisationsRows) {
  auto keep = await(store().default_org_id());
  auto gone = await(store().create_org("gone"));
  ASSERT_TRUE(keep.has_value() && gone.has_value());
  const auto now = agent_proto::time::now();
  for (const std::string& org : {*keep, gone->id}) {
    SCOPED_TRACE(org);
    api_keys::CreateApiKeyRequest key{org, "k", agent_auth::scope::Scope::read, "prefix", "hash"};
    ASSERT_TRUE(await(store().create_api_key(key)).has_value());
    llm_endpoints::CreateLlmEndpointRequest endpoint{org, "e", "openai", "gpt", {{1}, {2}, {3}, {4}}, {}, nullptr};
    ASSERT_TRUE(await(store().create_llm_endpoint(endpoint)).has_value());
    sessions::UpsertSessionRequest session{"session-" + org, org, std::nullopt, 0, 0, {'{', '}'}, now, now};
    ASSERT_TRUE(await(store().upsert_session(session)).has_value());
    // One charge under a pair of names must yield one worker budget and one dag budget. It adds 1
    // to tokens_in, so the cumulative total equals the row count: 1 for keep, 0 for gone.
    ASSERT_TRUE(await(store().charge_budget(org, {"w", "d"}, {1, 1, 1, 1, 1.0})).has_value());
    ASSERT_TRUE(await(store().upsert_permission_rule({org, "ext", {{"/tmp"}, {}, {}}})).has_value());
    audit_log::AppendAuditLogRequest audit{org, std::nullopt, std::nullopt, "m", "{}", "ok", 1};
    ASSERT_TRUE(await(store().append_audit_log(audit)).has_value());
  }
  ASSERT_TRUE(await(store().remove_org(gone->id)).has_value());
  for (const auto& [org, rows] : std::vector<std::pair<std::string, std::size_t>>{{*keep, 1}, {gone->id, 0}}) {
    SCOPED_TRACE(org);
    EXPECT_EQ(await(store().list_api_keys(org)).value().size(), rows);
    EXPECT_EQ(await(store().list_llm_endpoints(org, std::nullopt)).value().size(), rows);
    EXPECT_EQ(await(store().list_sessions(org)).value().size(), rows);
    EXPECT_EQ(await(store().list_worker_budgets(org)).value().size(), rows);
    EXPECT_EQ(await(store().list_dag_budgets(org)).value().size(), rows);
    EXPECT_EQ(await(store().list_permission_rules(org)).value().size(), rows);
    EXPECT_EQ(await(store().list_audit_log(org, std::nullopt, 10)).value().size(), rows);
    EXPECT_EQ(await(store().load_cumulative_budget(org)).value().tokens_in, static_cast<std::int64_t>(rows));
  }
  auto count = await(store().org_count());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
}

// The stored text must equal stored_form of the returned time and end in "+00:00". is_default is
// stored as the integer 0.
TEST_P(OrgContractTest, CreationTimeIsStoredInUtcWithPlusZeroOffset) {
  auto created = await(store().create_org("acme"));
  ASSERT_TRUE(created.has_value());
  const std::string stored = direct().text_of("SELECT created_at AS t FROM orgs WHERE id = $1", {created->id});
  EXPECT_EQ(stored, stored_form(created->created_at));
  EXPECT_TRUE(stored.ends_with("+00:00"));
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM orgs WHERE id = $1 AND is_default = 0", {created->id}), 1);
}

// The rows are inserted as raw text and must come back ordered by instant: .0, .000250, .500,
// .500000001. "default" comes last because it was created at run time, after these times.
TEST_P(OrgContractTest, ListingOrdersWholeSecondsBeforeLaterFractions) {
  direct().execute(
      "INSERT INTO orgs (id, name, is_default, created_at) VALUES "
      "('late', 'late', 0, '2020-01-01T00:00:00.500+00:00'), "
      "('whole', 'whole', 0, '2020-01-01T00:00:00+00:00'), "
      "('micro', 'micro', 0, '2020-01-01T00:00:00.000250+00:00'), "
      "('nano', 'nano', 0, '2020-01-01T00:00:00.500000001+00:00')");
  auto listed = await(store().list_orgs());
  ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
  std::vector<std::string> names;
  for (const auto& org : *listed) {
    names.push_back(org.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"whole", "micro", "late", "nano", "default"}));
}

// 07:06:07 at +02:00 is 05:06:07 UTC, so the offset is applied on read. rename_org serves as the
// read path.
TEST_P(OrgContractTest, AnotherOffsetReadsAsTheSameInstant) {
  direct().execute(
      "INSERT INTO orgs (id, name, is_default, created_at) VALUES ('o', 'o', 0, '2025-03-04T07:06:07+02:00')");
  auto renamed = await(store().rename_org("o", "p"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().diagnostic();
  EXPECT_EQ(renamed->created_at, instant("2025-03-04T05:06:07Z"));
}

// Texts with no offset, or with no time, are refused. The row is deleted first so each iteration
// can insert it again. Both the listing and rename name the row id and the stored text.
TEST_P(OrgContractTest, UnreadableCreationTimesFailEveryRead) {
  for (const std::string stored : {"2025-03-04T05:06:07", "2025-03-04"}) {
    SCOPED_TRACE(stored);
    direct().execute("DELETE FROM orgs WHERE id = 'bad'");
    direct().execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES ('bad', 'bad', 0, $1)", {stored});
    const Details details{{"id", "bad"}, {"value", stored}};
    expect_error(await(store().list_orgs()), StorageErrorCode::InvariantViolation, "timestamp column is not RFC3339",
                 details);
    expect_error(await(store().rename_org("bad", "worse")), StorageErrorCode::InvariantViolation,
                 "timestamp column is not RFC3339", details);
  }
}

// If no row is flagged default, default_org_id must fail as an invariant violation with empty
// details.
TEST_P(OrgContractTest, AMissingDefaultIsAnInvariantViolation) {
  direct().execute("UPDATE orgs SET is_default = 0");
  expect_error(await(store().default_org_id()), StorageErrorCode::InvariantViolation,
               "default org row missing after migrate()", {});
}

}  // namespace agent_storage::contract
