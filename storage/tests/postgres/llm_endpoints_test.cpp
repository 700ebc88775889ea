// Model endpoints in PostgreSQL: the stored JSON texts and credential bytes, rows whose JSON does
// not fit, a rotation that fails part-way leaving every endpoint as it was, and name conflicts
// told apart by the index that refused the write.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using agent_crypto::envelope::Envelope;
using Details = std::map<std::string, std::string>;

// Adds a fixed master key and a builder for a fully populated endpoint request.
class PgLlmEndpointsTest : public PgSchemaTest {
 protected:
  // Parses a fixed base64 constant. value() throws if it does not parse, so a bad constant stops
  // the test at once.
  static agent_crypto::kek::Kek master_key() {
    return std::move(agent_crypto::kek::Kek::from_base64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").value());
  }

  // Builds the envelope from four byte fields; per the hex check below they are the nonce,
  // ciphertext, wrapped DEK nonce and wrapped DEK. The third field is empty so that an empty bytea
  // is stored too.
  static llm_endpoints::CreateLlmEndpointRequest endpoint(std::string org_id, std::string name) {
    return {std::move(org_id), std::move(name), "openai", "gpt", Envelope{{0, 255}, {3, 0}, {}, {5, 6}},
            {"prod", "eu"}, agent_proto::Json{{"top_p", 1}, {"max_tokens", 100}, {"temperature", 0.2}}};
  }
};

TEST_F(PgLlmEndpointsTest, StoredColumnsAreCompactJsonAndExactBytes) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  auto created = await(store->create_llm_endpoint(endpoint(*org, "a")));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  // The tags keep their given order and are written without spaces.
  EXPECT_EQ(text_of("SELECT tags AS t FROM llm_endpoints WHERE id = $1", {created->id}), R"(["prod","eu"])");
  // The keys are given as top_p, max_tokens, temperature but are stored sorted: max_tokens,
  // temperature, top_p.
  EXPECT_EQ(text_of("SELECT default_params AS t FROM llm_endpoints WHERE id = $1", {created->id}),
            R"({"max_tokens":100,"temperature":0.2,"top_p":1})");
  // Hex-encodes each byte column in turn. The empty third field leaves nothing between two
  // slashes, and 0x00 and 0xFF survive unchanged.
  EXPECT_EQ(text_of("SELECT encode(nonce, 'hex') || '/' || encode(ciphertext, 'hex') || '/' || "
                    "encode(wrapped_dek_nonce, 'hex') || '/' || encode(wrapped_dek, 'hex') AS t FROM llm_endpoints "
                    "WHERE id = $1",
                    {created->id}),
            "00ff/0300//0506");
  // A newly created row has the same creation and update times.
  EXPECT_EQ(text_of("SELECT created_at AS t FROM llm_endpoints WHERE id = $1", {created->id}),
            text_of("SELECT updated_at AS t FROM llm_endpoints WHERE id = $1", {created->id}));
  // With no tags and a null default_params, the stored texts are "[]" and the JSON literal "null",
  // not SQL NULL.
  auto bare = endpoint(*org, "b");
  bare.tags.clear();
  bare.default_params = nullptr;
  auto created_bare = await(store->create_llm_endpoint(bare));
  ASSERT_TRUE(created_bare.has_value());
  EXPECT_EQ(text_of("SELECT tags AS t FROM llm_endpoints WHERE id = $1", {created_bare->id}), "[]");
  EXPECT_EQ(text_of("SELECT default_params AS t FROM llm_endpoints WHERE id = $1", {created_bare->id}), "null");
  // The envelope reads back equal to the one the store returned when it created the row.
  auto envelope = await(store->get_llm_endpoint_envelope(created->id));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, created->envelope);
}

TEST_F(PgLlmEndpointsTest, StoredJsonThatDoesNotFitFailsEveryRead) {
  struct Case {
    std::string name;
    std::string column;
    std::string stored;
  };
  // The cases are an object where an array belongs, an array of numbers, and two texts that are
  // not JSON at all; the last has an unquoted key.
  const std::vector<Case> cases = {
      {"TagsObject", "tags", R"({"prod":true})"},
      {"TagsOfNumbers", "tags", "[1,2]"},
      {"TagsNotJson", "tags", "prod"},
      {"ParamsNotJson", "default_params", "{temperature: 1}"},
  };
  auto store = migrated_store();
  ASSERT_TRUE(store);
  const auto kek = master_key();
  const std::vector<std::uint8_t> credential = {'x'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new org per case keeps the "good" and "bad" names free and leaves one bad row in each
    // listing.
    auto org = await(store->create_org(c.name));
    ASSERT_TRUE(org.has_value());
    ASSERT_TRUE(await(store->create_llm_endpoint(endpoint(org->id, "good"))).has_value());
    auto bad = await(store->create_llm_endpoint(endpoint(org->id, "bad")));
    ASSERT_TRUE(bad.has_value());
    // Plants the bad JSON directly with SQL, past the store's own encoding.
    execute("UPDATE llm_endpoints SET " + c.column + " = $1 WHERE org_id = $2 AND name = 'bad'", {c.stored, org->id});
    auto listed = await(store->list_llm_endpoints(org->id, std::nullopt));
    // Filtering by a tag that no row has still fails, so the filter does not hide the bad row.
    auto filtered = await(store->list_llm_endpoints(org->id, "no-such-tag"));
    auto got = await(store->get_llm_endpoint(org->id, "bad"));
    auto rotated =
        await(store->rotate_llm_endpoints_by_filter({org->id, std::nullopt, std::nullopt}, kek, credential));
    ASSERT_FALSE(listed.has_value() || filtered.has_value() || got.has_value() || rotated.has_value());
    // All four calls fail in the same way, and the details name the bad row's id.
    for (const auto* error : {&listed.error(), &filtered.error(), &got.error(), &rotated.error()}) {
      EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
      EXPECT_EQ(error->message, "JSON encode/decode failed");
      EXPECT_EQ(error->details, (Details{{"id", bad->id}})) << "the error names the row";
      ASSERT_TRUE(error->source.has_value());
      EXPECT_EQ(error->source->kind, "json");
    }
    auto good = await(store->get_llm_endpoint(org->id, "good"));
    ASSERT_TRUE(good.has_value());
    // The good row's updated_at is unchanged, so the refused rotation wrote to no row.
    EXPECT_EQ(good->created_at, good->updated_at) << "the refused rotation wrote nothing";
  }
}

TEST_F(PgLlmEndpointsTest, ARotationThatFailsPartWayChangesNoEndpoint) {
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
  // The trigger refuses a nonce update only on "second", so the rotation fails on that row while
  // updates to the other rows may already have run.
  refuse("BEFORE UPDATE OF nonce ON llm_endpoints", "RAISE EXCEPTION 'refused'", "WHEN (OLD.name = 'second')");
  const auto kek = master_key();
  const std::vector<std::uint8_t> credential = {'n', 'e', 'w'};
  auto rotated = await(store->rotate_llm_endpoints_by_filter({*org, std::nullopt, std::nullopt}, kek, credential));
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(rotated.error().message, "postgres query failed");
  for (const auto& record : before) {
    SCOPED_TRACE(record.name);
    auto envelope = await(store->get_llm_endpoint_envelope(record.id));
    ASSERT_TRUE(envelope.has_value());
    // Every envelope equals its value before the rotation, so updates made earlier in the same
    // rotation were rolled back with the failure.
    EXPECT_EQ(*envelope, record.envelope) << "the first endpoint's new credential was rolled back too";
  }
  // No endpoint is "anthropic", so this filter matches nothing. An empty success here shows the
  // store is usable after the rollback.
  auto unfiltered = await(store->rotate_llm_endpoints_by_filter({*org, "eu", "anthropic"}, kek, credential));
  ASSERT_TRUE(unfiltered.has_value()) << "the connection is usable after the rollback";
  EXPECT_TRUE(unfiltered->empty());
}

TEST_F(PgLlmEndpointsTest, NameConflictsAreToldApartByTheRefusingIndex) {
  struct Case {
    std::string name;
    std::string raise;
    StorageErrorCode code;
  };
  // Only a unique violation on idx_llm_endpoints_org_name is a Conflict. The same SQLSTATE on
  // another index, or the same words in a plain exception, is QueryFailed.
  const std::vector<Case> cases = {
      {"NameIndex", "RAISE unique_violation USING CONSTRAINT = 'idx_llm_endpoints_org_name'",
       StorageErrorCode::Conflict},
      {"OtherIndex", "RAISE unique_violation USING CONSTRAINT = 'idx_llm_endpoints_other'",
       StorageErrorCode::QueryFailed},
      {"TextOnly", "RAISE EXCEPTION 'duplicate key value violates unique constraint \"idx_llm_endpoints_org_name\"'",
       StorageErrorCode::QueryFailed},
  };
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  ASSERT_TRUE(await(store->create_llm_endpoint(endpoint(*org, "kept"))).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the trigger named from refusals_ before refuse() adds the next one, so each case meets
    // only its own raise. IF EXISTS lets the first pass succeed with nothing to drop.
    execute("DROP TRIGGER IF EXISTS refuse_" + std::to_string(refusals_) + " ON llm_endpoints");
    refuse("BEFORE INSERT OR UPDATE ON llm_endpoints", c.raise);
    auto created = await(store->create_llm_endpoint(endpoint(*org, "a")));
    // The trigger covers UPDATE too, so renaming "kept" to "a" must fail with the same code as
    // creating "a".
    auto renamed = await(store->rename_llm_endpoint(*org, "kept", "a"));
    ASSERT_FALSE(created.has_value() || renamed.has_value());
    for (const auto* error : {&created.error(), &renamed.error()}) {
      EXPECT_EQ(error->code, c.code);
      // A conflict names the clashing name in its details and is not retryable.
      if (c.code == StorageErrorCode::Conflict) {
        EXPECT_EQ(error->message, "llm endpoint name already exists in this org");
        EXPECT_EQ(error->details, (Details{{"name", "a"}}));
        EXPECT_FALSE(error->retryable);
      }
    }
  }
}

}  // namespace
}  // namespace agent_storage::postgres
