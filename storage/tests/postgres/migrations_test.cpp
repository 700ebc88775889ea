// The PostgreSQL migrations: their frozen texts, and text columns that compare by bytes whatever
// the collation of the database they are created in.

#include "postgres/migrations.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"
#include "postgres/pg_scratch_database.hpp"

namespace agent_storage::postgres {
namespace {

using contract::run_task;

// Two lowercase hex digits per byte, so {0x0a, 0xff} gives "0aff", the form of the pinned hashes.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

TEST(PgMigrationsTest, MigrationTextsAreFrozen) {
  // The SHA-384 of every shipped migration text. A changed text would make every database
  // migrated by an earlier build refuse to start; add a new version instead.
  const std::vector<std::string> pinned = {
      "758345a2c39f4a460ba015de1280146bbaeb92d0a2ba6d95ed855053b04f8fe804ef0151b56f72d27ebe779355868581",
      "e141ac366c6ea1338274cd2797912f55be84fc9d40b8a9f045119cbc30457a497dafb78eb9b1167c88901b4adda70c04",
      "7fcdbf543accc1e930467c00635d39a02608290d87d7e8ff436c41bd65d80b2830e46b0188097d8eb46d98f4d469ef58",
      "1f490347e6af685791abc26431f61b8b47aca214ff096f7c877cbdb87407c6a198e6ee8578eee0536ffea5893fd4b8e0",
      "e6800e02f5834f8752a819066671859e483caaeb3f5f8f2eceb5f0aef2ef3f409bac07e4b15ae1b31b2661df38b75dde",
      "572f7b6cd5af1518752438f819d34d3c0549fb0e5fd07cae8ac26b013c5645b2b10f495545bd24ecdbb6a24840362c37",
      "ca5171ca41a602ed5b97720e466b8cc54f8507e1a61f5493ed5fdcb761c7a53f3228d74a6e32c4eafc73853efede5250",
      "c6d2e32612eef21a20c085062aef26c628be342b455a9f5c82a22a7d06e96bd397364121b7a5a67b55583a601803ee9d",
      "fa51cc03a2540fd0362b7116f3d72f6ef5d24b3ccba487db1d0b93dbec70d758e7459f2c72142cbedb6e8f9533a996ad",
      "8d5483ebccbbfe52334e2484b10b88b43a9568ad0c39a988470810ab9506e1ec770577213e31895727d6c6cec3ea4d15",
      "c69226d06a3988c1f6d0bcc6482d1145347a791cef08d307e02744e772df7427c788ba43a0ed8a30402cfaa42801605d",
      "1517b80f6ab0148a287dfc212aff60306930759426392c6f084a5ae8090cdb4d5c28a16ba43827a409bcad4970c9f072",
      "b6397395670ca0765d0444103b79ea4825680d825d206e6d158c04712ce915d12d77bf748415a9a15fba53466958a406",
  };
  const auto list = migrations();
  // The exact count means a new migration also needs a new pinned hash and a new description here.
  ASSERT_EQ(list.size(), 13U);
  ASSERT_EQ(pinned.size(), list.size());
  const std::vector<std::string_view> descriptions = {
      "init", "api keys", "llm endpoints", "sessions", "budgets", "permissions", "audit log",
      "dynamic webhooks", "event bus events", "dag schedules", "conversation turns", "pending approvals", "dag runs"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].version);
    // Versions run without gaps from 1, in list order.
    EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(list[i].description, descriptions[i]);
    EXPECT_EQ(hex(sql::migration_checksum(list[i].sql)), pinned[i]);
  }
}

// Adds no members; it gives the collation test its own suite name.
class PgMigrationsCollationTest : public PgSchemaTest {};

TEST_F(PgMigrationsCollationTest, TextColumnsOrderByBytesWhateverTheDatabaseCollation) {
  // A database whose own collation puts "a" before "S": its listings must still come in byte
  // order, as on SQLite, and times written with and without a fraction in time order.
  ScratchDatabase database(base_url_, "LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
  ASSERT_TRUE(database.created());
  auto connection = Connection::open(database.url());
  ASSERT_TRUE(connection.has_value());
  auto natural = connection->query("SELECT x FROM (VALUES ('S'), ('a')) AS v (x) ORDER BY x", {});
  ASSERT_TRUE(natural.has_value());
  // This control must pass: if the database already ordered by bytes, the expectations below would
  // prove nothing.
  ASSERT_EQ(natural->row(0).text("x").value_or(""), "a") << "the database itself does not order by bytes";

  // Migrates a store in the scratch database, so the column definitions made by the migrations
  // decide the ordering.
  auto made = connect(database.url());
  ASSERT_TRUE(made.has_value()) << made.error().diagnostic();
  auto& store = **made;
  ASSERT_TRUE(await(store.migrate()).has_value());
  auto org = await(store.default_org_id());
  ASSERT_TRUE(org.has_value());
  const auto now = agent_proto::time::now();
  // In byte order "S" (0x53) comes before "a" (0x61), and "s10" before "s9" because '1' is below
  // '9'. A natural ordering would differ on both.
  for (const char* id : {"s9", "s10", "a", "S"}) {
    sessions::UpsertSessionRequest session{id, *org, std::nullopt, 0, 0, {'{', '}'}, now, now};
    ASSERT_TRUE(await(store.upsert_session(session)).has_value());
  }
  for (const char* worker : {"b", "B", "a", "A"}) {
    ASSERT_TRUE(await(store.charge_budget(*org, {worker, std::nullopt}, {1, 0, 0, 0, 0.0})).has_value());
  }
  // The creation times have no fraction, 0.000250 s and 0.500 s. In time order that is whole,
  // micro, late; the default org, created by migrate() at an earlier real time, should come last.
  ASSERT_TRUE(connection
                  ->execute_script("INSERT INTO orgs (id, name, is_default, created_at) VALUES "
                                   "('late', 'late', 0, '2020-01-01T00:00:00.500+00:00'), "
                                   "('whole', 'whole', 0, '2020-01-01T00:00:00+00:00'), "
                                   "('micro', 'micro', 0, '2020-01-01T00:00:00.000250+00:00')")
                  .has_value());

  auto sessions = await(store.list_sessions(*org));
  auto workers = await(store.list_worker_budgets(*org));
  auto orgs = await(store.list_orgs());
  ASSERT_TRUE(sessions.has_value() && workers.has_value() && orgs.has_value());
  std::vector<std::string> session_ids;
  for (const auto& row : *sessions) {
    session_ids.push_back(row.id);
  }
  std::vector<std::string> worker_names;
  for (const auto& row : *workers) {
    worker_names.push_back(row.scope_name);
  }
  std::vector<std::string> org_names;
  for (const auto& row : *orgs) {
    org_names.push_back(row.name);
  }
  EXPECT_EQ(session_ids, (std::vector<std::string>{"S", "a", "s10", "s9"}));
  EXPECT_EQ(worker_names, (std::vector<std::string>{"A", "B", "a", "b"}));
  EXPECT_EQ(org_names, (std::vector<std::string>{"whole", "micro", "late", "default"}));
  // Destroys the store here, before the scratch database is torn down.
  made->reset();
}

}  // namespace
}  // namespace agent_storage::postgres
