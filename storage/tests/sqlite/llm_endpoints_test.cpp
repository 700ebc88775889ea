// Model endpoints in SQLite: the stored JSON texts and credential columns, rows whose JSON does
// not fit, and a rotation that fails part-way leaving every endpoint as it was.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/store_file_fixture.hpp"

namespace agent_storage::sqlite {
namespace {

using agent_crypto::envelope::Envelope;
using Details = std::map<std::string, std::string>;

// Each test opens a migrated store through the fixture, writes endpoints through the store, then
// reads or tampers with the rows over a raw connection.
class SqliteLlmEndpointsTest : public StoreFileTest {
 protected:
  // A fixed master key, so every rotation in these tests wraps with the same key.
  static agent_crypto::kek::Kek master_key() {
    return std::move(agent_crypto::kek::Kek::from_base64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").value());
  }

  // An endpoint whose four envelope byte vectors are small and distinct, with two tags and three
  // default parameters given out of key order.
  static llm_endpoints::CreateLlmEndpointRequest endpoint(std::string org_id, std::string name) {
    return {std::move(org_id), std::move(name), "openai", "gpt", Envelope{{1, 2}, {3}, {4}, {5, 6}}, {"prod", "eu"},
            agent_proto::Json{{"top_p", 1}, {"max_tokens", 100}, {"temperature", 0.2}}};
  }
};

TEST_F(SqliteLlmEndpointsTest, JsonColumnsAreCompactAndKeysAscending) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  auto created = await(store->create_llm_endpoint(endpoint(*org, "a")));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  EXPECT_EQ(text_of("SELECT tags AS t FROM llm_endpoints WHERE id = ?", {created->id}), R"(["prod","eu"])");
  // The parameters were given as top_p, max_tokens, temperature; the stored text has no spaces and
  // sorts the keys as max_tokens, temperature, top_p.
  EXPECT_EQ(text_of("SELECT default_params AS t FROM llm_endpoints WHERE id = ?", {created->id}),
            R"({"max_tokens":100,"temperature":0.2,"top_p":1})");
  // Empty tags and null parameters are still stored as JSON text, "[]" and "null", not as SQL
  // NULL.
  auto bare = endpoint(*org, "b");
  bare.tags.clear();
  bare.default_params = nullptr;
  auto created_bare = await(store->create_llm_endpoint(bare));
  ASSERT_TRUE(created_bare.has_value());
  EXPECT_EQ(text_of("SELECT tags AS t FROM llm_endpoints WHERE id = ?", {created_bare->id}), "[]");
  EXPECT_EQ(text_of("SELECT default_params AS t FROM llm_endpoints WHERE id = ?", {created_bare->id}), "null");
  auto connection = raw();
  // Both rows keep every envelope part as a blob, never as text.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM llm_endpoints WHERE typeof(nonce) = 'blob' AND "
                              "typeof(ciphertext) = 'blob' AND typeof(wrapped_dek_nonce) = 'blob' AND "
                              "typeof(wrapped_dek) = 'blob'"),
            2);
}

TEST_F(SqliteLlmEndpointsTest, StoredJsonThatDoesNotFitFailsEveryRead) {
  struct Case {
    std::string name;
    std::string column;
    std::string stored;
  };
  // Each value is valid text in the column but does not decode as that column's JSON shape: tags
  // must be a JSON array of strings.
  const std::vector<Case> cases = {
      {"TagsObject", "tags", R"({"prod":true})"},
      {"TagsOfNumbers", "tags", "[1,2]"},
      {"TagsNotJson", "tags", "prod"},
      {"ParamsNotJson", "default_params", "{temperature: 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate database file per case, so one case's damaged row never reaches the next case.
    const std::string file = c.name + ".db";
    auto store = migrated_store(file);
    ASSERT_TRUE(store);
    auto org = await(store->default_org_id());
    ASSERT_TRUE(org.has_value());
    ASSERT_TRUE(await(store->create_llm_endpoint(endpoint(*org, "good"))).has_value());
    auto bad = await(store->create_llm_endpoint(endpoint(*org, "bad")));
    ASSERT_TRUE(bad.has_value());
    auto connection = raw(file);
    // The damage bypasses the store, so only its read path can notice it.
    ASSERT_TRUE(
        connection.execute("UPDATE llm_endpoints SET " + c.column + " = ? WHERE name = 'bad'", {c.stored}).has_value());
    const auto kek = master_key();
    const std::vector<std::uint8_t> credential = {'x'};
    auto listed = await(store->list_llm_endpoints(*org, std::nullopt));
    // A tag that no row carries still fails, so the bad row is decoded before any tag filtering.
    auto filtered = await(store->list_llm_endpoints(*org, "no-such-tag"));
    auto got = await(store->get_llm_endpoint(*org, "bad"));
    // The rotation reads every endpoint of the org too, and so fails on the same row.
    auto rotated = await(store->rotate_llm_endpoints_by_filter({*org, std::nullopt, std::nullopt}, kek, credential));
    ASSERT_FALSE(listed.has_value() || filtered.has_value() || got.has_value() || rotated.has_value());
    for (const auto* error : {&listed.error(), &filtered.error(), &got.error(), &rotated.error()}) {
      EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
      EXPECT_EQ(error->message, "JSON encode/decode failed");
      // Only the damaged row's id is reported, although a good row sits beside it.
      EXPECT_EQ(error->details, (Details{{"id", bad->id}})) << "the error names the row";
      ASSERT_TRUE(error->source.has_value());
      EXPECT_EQ(error->source->kind, "json");
    }
    auto good = await(store->get_llm_endpoint(*org, "good"));
    ASSERT_TRUE(good.has_value());
    // Equal timestamps on the good row show that the failed rotation updated nothing.
    EXPECT_EQ(good->created_at, good->updated_at) << "the refused rotation wrote nothing";
  }
}

TEST_F(SqliteLlmEndpointsTest, ARotationThatFailsPartWayChangesNoEndpoint) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  std::vector<llm_endpoints::LlmEndpointRecord> before;
  for (const char* name : {"first", "second", "third"}) {
    auto created = await(store->create_llm_endpoint(endpoint(*org, name)));
    ASSERT_TRUE(created.has_value());
    before.push_back(*created);
  }
  // The trigger aborts only when the row named "second" has its nonce updated, so the rotation
  // fails part-way, after any rows it handled first.
  execute("CREATE TRIGGER refuse_second BEFORE UPDATE OF nonce ON llm_endpoints WHEN OLD.name = 'second' BEGIN "
          "SELECT RAISE(ABORT, 'refused'); END");
  const auto kek = master_key();
  const std::vector<std::uint8_t> credential = {'n', 'e', 'w'};
  auto rotated = await(store->rotate_llm_endpoints_by_filter({*org, std::nullopt, std::nullopt}, kek, credential));
  ASSERT_FALSE(rotated.has_value());
  // The trigger's abort arrives as a plain query failure, not as a JSON or invariant error.
  EXPECT_EQ(rotated.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(rotated.error().message, "sqlite query failed");
  // Each envelope is compared with the one returned at creation, so a rotation that was kept for
  // any row would show here.
  for (const auto& record : before) {
    SCOPED_TRACE(record.name);
    auto envelope = await(store->get_llm_endpoint_envelope(record.id));
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(*envelope, record.envelope) << "the first endpoint's new credential was rolled back too";
  }
}

TEST_F(SqliteLlmEndpointsTest, NameConflictsAreToldApartByTheDriversCode) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // The message imitates a unique-index violation, but a RAISE from a trigger carries SQLite's
  // trigger-constraint code, not the unique one.
  execute("CREATE TRIGGER refuse_endpoints BEFORE INSERT ON llm_endpoints BEGIN "
          "SELECT RAISE(ABORT, 'UNIQUE constraint failed: idx_llm_endpoints_org_name'); END");
  auto created = await(store->create_llm_endpoint(endpoint(*org, "a")));
  ASSERT_FALSE(created.has_value());
  // Judged by the code and not the message, the insert is a query failure rather than a name
  // conflict, and it is marked retryable.
  EXPECT_EQ(created.error().code, StorageErrorCode::QueryFailed);
  EXPECT_TRUE(created.error().retryable);
}

}  // namespace
}  // namespace agent_storage::sqlite
