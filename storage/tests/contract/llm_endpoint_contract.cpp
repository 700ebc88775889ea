// Contract: named model endpoints. Names unique per organisation, exact look-ups, renaming that
// keeps the id and credential, tag filters, rotation that seals a fresh envelope into every
// matching endpoint and nothing else, the stored JSON texts and credential bytes, rows whose
// JSON does not fit, and a rotation that fails part-way leaving every endpoint as it was.

#include <set>
#include <string>
#include <vector>

#include "agent_proto/json/exact_equal.hpp"
#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using agent_crypto::envelope::Envelope;
using llm_endpoints::CreateLlmEndpointRequest;
using llm_endpoints::LlmEndpointRecord;
using llm_endpoints::RotateByFilterRequest;

// master_key parses this constant on every call. Every endpoint in this file is sealed and rotated
// under the key it yields, so all envelopes here share one key.
constexpr std::string_view kMasterKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// Each call builds a new Kek from kMasterKey. The result's value() is taken without a check, so
// every test assumes the parse succeeds.
agent_crypto::kek::Kek master_key() { return std::move(agent_crypto::kek::Kek::from_base64(kMasterKey).value()); }

// The request carries fixed credential bytes "sk-1", model "model-x" and default params
// {temperature: 0.2, max_tokens: 100}. Callers vary only the org, name, provider and tags, and
// some tests overwrite envelope or default_params afterwards.
CreateLlmEndpointRequest make_endpoint(std::string org_id, std::string name, std::string provider = "openai",
                                       std::vector<std::string> tags = {}) {
  const std::vector<std::uint8_t> credential = {'s', 'k', '-', '1'};
  // A fresh envelope is sealed per request. Its value() is taken unchecked when the request is
  // built below.
  auto envelope = Envelope::seal(credential, master_key());
  return CreateLlmEndpointRequest{std::move(org_id),
                                  std::move(name),
                                  std::move(provider),
                                  "model-x",
                                  std::move(envelope.value()),
                                  std::move(tags),
                                  agent_proto::Json{{"temperature", 0.2}, {"max_tokens", 100}}};
}

// Every field a record carries is compared, both timestamps included. A store that changes
// updated_at on read, or returns tags in another order than it reported at create, fails here.
// default_params is compared with agent_proto::json::exact_equal, and both dumps are printed on a
// mismatch.
void expect_same_endpoint(const LlmEndpointRecord& actual, const LlmEndpointRecord& expected) {
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.org_id, expected.org_id);
  EXPECT_EQ(actual.name, expected.name);
  EXPECT_EQ(actual.provider, expected.provider);
  EXPECT_EQ(actual.model, expected.model);
  EXPECT_EQ(actual.envelope, expected.envelope);
  EXPECT_EQ(actual.tags, expected.tags);
  EXPECT_TRUE(agent_proto::json::exact_equal(actual.default_params, expected.default_params))
      << actual.default_params.dump() << " != " << expected.default_params.dump();
  EXPECT_EQ(actual.created_at, expected.created_at);
  EXPECT_EQ(actual.updated_at, expected.updated_at);
}

}  // namespace

// The tags {"b", "a", "b"} contain a duplicate and are out of order. The test only requires that
// the read-back record and the stored envelope equal what create returned, whatever form the store
// gives the tags.
TEST_P(LlmEndpointContractTest, CreateReturnsTheRecordAsStored) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto created = await(store().create_llm_endpoint(make_endpoint(*org, "primary", "openai", {"b", "a", "b"})));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  // Only the length of the generated id is checked, not its characters.
  EXPECT_EQ(created->id.size(), 36U);
  // A new row starts with equal timestamps. Later tests read a moved updated_at as proof that a
  // row was written, and an unmoved one as proof that it was not.
  EXPECT_EQ(created->created_at, created->updated_at);
  auto read = await(store().get_llm_endpoint(*org, "primary"));
  ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
  expect_same_endpoint(*read, *created);
  auto envelope = await(store().get_llm_endpoint_envelope(created->id));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, created->envelope);
}

// Each case stores a non-object or mixed-number default_params value and needs it back under
// exact_equal. For example, {"a": 3, "b": 3.0} must come back with the same value.
TEST_P(LlmEndpointContractTest, DefaultParametersKeepTheirJsonValue) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  const std::vector<std::pair<std::string, agent_proto::Json>> cases = {
      {"Null", nullptr},
      {"WholeAndFractional", agent_proto::Json{{"a", 3}, {"b", 3.0}, {"c", -1}}},
      {"Array", agent_proto::Json::array({"x", true, nullptr})},
      {"Text", "plain"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // The case label doubles as the endpoint name, so the four creates in the one org never
    // collide on the unique name.
    auto request = make_endpoint(*org, name);
    request.default_params = value;
    ASSERT_TRUE(await(store().create_llm_endpoint(request)).has_value());
    auto read = await(store().get_llm_endpoint(*org, name));
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    EXPECT_TRUE(agent_proto::json::exact_equal(read->default_params, value)) << read->default_params.dump();
  }
}

// Uniqueness is per organisation and case-sensitive. A second "primary" in the same org gives
// Conflict with the name in its details. "primary" in the other org and "Primary" in this org are
// both accepted.
TEST_P(LlmEndpointContractTest, NamesAreUniqueWithinAnOrganisation) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  ASSERT_TRUE(await(store().create_llm_endpoint(make_endpoint(*org, "primary"))).has_value());
  expect_error(await(store().create_llm_endpoint(make_endpoint(*org, "primary"))), StorageErrorCode::Conflict,
               "llm endpoint name already exists in this org", {{"name", "primary"}});
  EXPECT_TRUE(await(store().create_llm_endpoint(make_endpoint(other->id, "primary"))).has_value());
  EXPECT_TRUE(await(store().create_llm_endpoint(make_endpoint(*org, "Primary"))).has_value());
}

// Each entry holds a label, the result with its value dropped by without_value, and the expected
// code, message and details. Remove yields no value, so its result is passed as-is. "PRIMARY" is
// not found, so look-ups are exact on case.
TEST_P(LlmEndpointContractTest, RefusalsNameTheirKeys) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  ASSERT_TRUE(await(store().create_llm_endpoint(make_endpoint(*org, "primary"))).has_value());
  ASSERT_TRUE(await(store().create_llm_endpoint(make_endpoint(*org, "backup"))).has_value());
  expect_refusals({
      {"GetOtherCase", without_value(await(store().get_llm_endpoint(*org, "PRIMARY"))), StorageErrorCode::NotFound,
       "llm endpoint not found", {{"org_id", *org}, {"name", "PRIMARY"}}},
      {"GetOtherOrganisation", without_value(await(store().get_llm_endpoint("no-such-org", "primary"))),
       StorageErrorCode::NotFound, "llm endpoint not found", {{"org_id", "no-such-org"}, {"name", "primary"}}},
      {"EnvelopeOfUnknownId", without_value(await(store().get_llm_endpoint_envelope("no-such-id"))),
       StorageErrorCode::NotFound, "llm endpoint not found", {{"id", "no-such-id"}}},
      {"RenameOntoTakenName", without_value(await(store().rename_llm_endpoint(*org, "primary", "backup"))),
       StorageErrorCode::Conflict, "llm endpoint name already exists in this org", {{"name", "backup"}}},
      {"RenameUnknownName", without_value(await(store().rename_llm_endpoint(*org, "missing", "fresh"))),
       StorageErrorCode::NotFound, "llm endpoint not found for rename", {{"org_id", *org}, {"from", "missing"}}},
      {"RemoveUnknownName", await(store().remove_llm_endpoint(*org, "missing")), StorageErrorCode::NotFound,
       "llm endpoint not found for remove", {{"org_id", *org}, {"name", "missing"}}},
  });
}

// A rename may change only the name and updated_at. The id, envelope, tags and created_at must
// survive, and updated_at must not go backwards. Renaming to the present name also succeeds, and
// after removal the id no longer resolves to an envelope.
TEST_P(LlmEndpointContractTest, RenameKeepsTheIdAndTheCredential) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto created = await(store().create_llm_endpoint(make_endpoint(*org, "primary", "openai", {"prod"})));
  ASSERT_TRUE(created.has_value());
  auto renamed = await(store().rename_llm_endpoint(*org, "primary", "main"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().diagnostic();
  // The created record is copied and only the two fields a rename may change are overwritten.
  // expect_same_endpoint then proves every other field unchanged.
  LlmEndpointRecord expected = *created;
  expected.name = "main";
  expected.updated_at = renamed->updated_at;
  expect_same_endpoint(*renamed, expected);
  EXPECT_GE(renamed->updated_at, created->updated_at);
  auto envelope = await(store().get_llm_endpoint_envelope(created->id));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, created->envelope);
  // This call needs the row to be renamed already. "main" is also the name passed to remove at the
  // end, so that removal depends on the row still being found under it.
  auto same = await(store().rename_llm_endpoint(*org, "main", "main"));
  ASSERT_TRUE(same.has_value()) << "renaming to the present name succeeds";
  EXPECT_EQ(same->id, created->id);
  expect_error(await(store().get_llm_endpoint(*org, "primary")), StorageErrorCode::NotFound, "llm endpoint not found",
               {{"org_id", *org}, {"name", "primary"}});
  ASSERT_TRUE(await(store().remove_llm_endpoint(*org, "main")).has_value());
  expect_error(await(store().get_llm_endpoint_envelope(created->id)), StorageErrorCode::NotFound,
               "llm endpoint not found", {{"id", created->id}});
}

// The tag filter matches one member of tags exactly: "third" with "Prod" is left out. Tag order
// inside a row does not matter, since both ["prod","eu"] and ["eu","prod"] match. Results stay
// within the asked org and come oldest first: first, second, third, fourth.
TEST_P(LlmEndpointContractTest, ListingFiltersByExactTagOldestFirst) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  for (const auto& [name, tags] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"first", {"prod", "eu"}}, {"second", {}}, {"third", {"Prod"}}, {"fourth", {"eu", "prod"}}}) {
    ASSERT_TRUE(await(store().create_llm_endpoint(make_endpoint(*org, name, "openai", tags))).has_value());
  }
  ASSERT_TRUE(await(store().create_llm_endpoint(make_endpoint(other->id, "foreign", "openai", {"prod"}))).has_value());
  // The lambda reduces records to their names so whole orderings can be compared in one
  // expectation.
  const auto names = [](const std::vector<LlmEndpointRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) {
      out.push_back(record.name);
    }
    return out;
  };
  auto all = await(store().list_llm_endpoints(*org, std::nullopt));
  auto prod = await(store().list_llm_endpoints(*org, "prod"));
  auto none = await(store().list_llm_endpoints(*org, "staging"));
  ASSERT_TRUE(all.has_value() && prod.has_value() && none.has_value());
  EXPECT_EQ(names(*all), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_EQ(names(*prod), (std::vector<std::string>{"first", "fourth"}));
  EXPECT_TRUE(none->empty());
}

// All five cases run in turn against the same four rows, so an endpoint may be rotated several
// times. Each case lists before and after rotating, so only that case's own effect is compared.
TEST_P(LlmEndpointContractTest, RotationSealsAFreshEnvelopeIntoEachMatchingEndpoint) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  struct Seed {
    std::string name;
    std::string provider;
    std::vector<std::string> tags;
  };
  // The seeds split the filters apart. "a" has tag prod and provider openai, "b" has prod with
  // another provider, "c" has openai with tag dev, and "d" has openai with no tags.
  const std::vector<Seed> seeds = {{"a", "openai", {"prod"}},
                                   {"b", "anthropic", {"prod"}},
                                   {"c", "openai", {"dev"}},
                                   {"d", "openai", {}}};
  std::vector<LlmEndpointRecord> before;
  for (const auto& seed : seeds) {
    auto created = await(store().create_llm_endpoint(make_endpoint(*org, seed.name, seed.provider, seed.tags)));
    ASSERT_TRUE(created.has_value());
    before.push_back(*created);
  }
  // "z" sits in another organisation but matches the prod tag and the openai provider. It checks
  // that the organisation bounds every rotation.
  ASSERT_TRUE(await(store().create_llm_endpoint(make_endpoint(other->id, "z", "openai", {"prod"}))).has_value());
  // These bytes differ from the "sk-1" make_endpoint seals. The kek is the same master key the
  // seeds were sealed with.
  const std::vector<std::uint8_t> credential = {'s', 'k', '-', '2'};
  const auto kek = master_key();
  struct Case {
    std::string name;
    std::optional<std::string> tag;
    std::optional<std::string> provider;
    std::vector<std::string> rotated;
  };
  // The expected names follow the seeds in listing order. For example, TagAndProvider (prod,
  // openai) picks only "a": "b" fails the provider and "c" fails the tag.
  const std::vector<Case> cases = {
      {"NoMatch", "staging", std::nullopt, {}},
      {"TagAndProvider", "prod", "openai", {"a"}},
      {"TagOnly", "prod", std::nullopt, {"a", "b"}},
      {"ProviderOnly", std::nullopt, "openai", {"a", "c", "d"}},
      {"Everything", std::nullopt, std::nullopt, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed_before = await(store().list_llm_endpoints(*org, std::nullopt));
    ASSERT_TRUE(listed_before.has_value());
    auto rotated = await(store().rotate_llm_endpoints_by_filter(RotateByFilterRequest{*org, c.tag, c.provider}, kek,
                                                                credential));
    ASSERT_TRUE(rotated.has_value()) << rotated.error().diagnostic();
    std::vector<std::string> names;
    // Distinct wrapped_dek values are collected. If two endpoints got one shared envelope, the set
    // would be smaller than the expected count, for example 1 instead of 2 for TagOnly.
    std::set<std::vector<std::uint8_t>> wrapped_keys;
    for (const auto& record : *rotated) {
      names.push_back(record.name);
      wrapped_keys.insert(record.envelope.wrapped_dek);
      // The record rotation returns must equal the stored row, so rotation reports exactly what it
      // wrote.
      auto stored = await(store().get_llm_endpoint(*org, record.name));
      ASSERT_TRUE(stored.has_value());
      expect_same_endpoint(*stored, record);
    }
    EXPECT_EQ(names, c.rotated);
    EXPECT_EQ(wrapped_keys.size(), c.rotated.size()) << "no two endpoints share an envelope";
    auto listed_after = await(store().list_llm_endpoints(*org, std::nullopt));
    ASSERT_TRUE(listed_after.has_value());
    // Pairing rows by index relies on the listing's stable oldest-first order and on no rows being
    // added between the two listings.
    for (std::size_t i = 0; i < listed_after->size(); ++i) {
      const auto& now = (*listed_after)[i];
      const auto& earlier = (*listed_before)[i];
      const bool was_rotated = std::find(c.rotated.begin(), c.rotated.end(), now.name) != c.rotated.end();
      SCOPED_TRACE(now.name);
      // The envelope must differ exactly when the name is in the case's expected list. An
      // unmatched endpoint also keeps its updated_at unchanged.
      EXPECT_EQ(now.envelope != earlier.envelope, was_rotated);
      EXPECT_EQ(now.id, earlier.id);
      EXPECT_EQ(now.created_at, earlier.created_at);
      EXPECT_EQ(now.tags, earlier.tags);
      if (was_rotated) {
        EXPECT_GE(now.updated_at, earlier.updated_at);
      } else {
        EXPECT_EQ(now.updated_at, earlier.updated_at);
      }
    }
  }
  auto foreign = await(store().get_llm_endpoint(other->id, "z"));
  ASSERT_TRUE(foreign.has_value());
  // "z" matched the tag or provider in four of the five cases. Its unchanged updated_at shows the
  // organisation filter held every time.
  EXPECT_EQ(foreign->created_at, foreign->updated_at) << "another organisation's endpoint is never rotated";
}

TEST_P(LlmEndpointContractTest, TagsOrParametersThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  // The byte 0xff is not valid UTF-8, so this string cannot be encoded as JSON text.
  const std::string bad("bad\xff");
  auto bad_tag = make_endpoint(*org, "primary", "openai", {"ok", bad});
  auto bad_parameter = make_endpoint(*org, "primary");
  bad_parameter.default_params = agent_proto::Json{{"stop", bad}};
  struct Case {
    std::string name;
    CreateLlmEndpointRequest request;
  };
  // Both requests use the name "primary". If the first case had left a row, the second would fail
  // with Conflict instead of the expected error, and its listing would not be empty.
  const std::vector<Case> cases = {{"Tag", bad_tag}, {"DefaultParameter", bad_parameter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal carries no details, unlike read-side JSON failures, which name the row id.
    expect_error(await(store().create_llm_endpoint(c.request)), StorageErrorCode::InvariantViolation,
                 "JSON encode/decode failed", {});
    auto listed = await(store().list_llm_endpoints(*org, std::nullopt));
    ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
    EXPECT_TRUE(listed->empty());
  }
}

// The columns are read with raw SQL to pin their stored form. Tags keep their given order as
// compact JSON. default_params comes back key-sorted: given top_p, max_tokens, temperature, it is
// stored as max_tokens, temperature, top_p.
TEST_P(LlmEndpointContractTest, StoredColumnsAreCompactJsonAndExactBytes) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto request = make_endpoint(*org, "a", "openai", {"prod", "eu"});
  // The four byte vectors land in nonce, ciphertext, wrapped_dek_nonce and wrapped_dek, as the
  // column checks below show. Bytes 0 and 255 must come back unchanged, and one field is empty.
  request.envelope = Envelope{{0, 255}, {3, 0}, {}, {5, 6}};
  request.default_params = agent_proto::Json{{"top_p", 1}, {"max_tokens", 100}, {"temperature", 0.2}};
  auto created = await(store().create_llm_endpoint(request));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  const std::vector<std::string> id = {created->id};
  EXPECT_EQ(direct().text_of("SELECT tags AS t FROM llm_endpoints WHERE id = $1", id), R"(["prod","eu"])");
  EXPECT_EQ(direct().text_of("SELECT default_params AS t FROM llm_endpoints WHERE id = $1", id),
            R"({"max_tokens":100,"temperature":0.2,"top_p":1})");
  EXPECT_EQ(direct().text_of("SELECT created_at AS t FROM llm_endpoints WHERE id = $1", id),
            direct().text_of("SELECT updated_at AS t FROM llm_endpoints WHERE id = $1", id));
  EXPECT_EQ(direct().bytes_of("SELECT nonce AS b FROM llm_endpoints WHERE id = $1", id),
            (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(direct().bytes_of("SELECT ciphertext AS b FROM llm_endpoints WHERE id = $1", id),
            (std::vector<std::uint8_t>{3, 0}));
  EXPECT_EQ(direct().bytes_of("SELECT wrapped_dek_nonce AS b FROM llm_endpoints WHERE id = $1", id),
            std::vector<std::uint8_t>{});
  // Counting over the whole table is valid because this is the only row at this point.
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM llm_endpoints WHERE wrapped_dek_nonce IS NOT NULL"), 1)
      << "an empty byte string is stored as such, not as NULL";
  EXPECT_EQ(direct().bytes_of("SELECT wrapped_dek AS b FROM llm_endpoints WHERE id = $1", id),
            (std::vector<std::uint8_t>{5, 6}));
  auto envelope = await(store().get_llm_endpoint_envelope(created->id));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, request.envelope);
  // With no tags and null default_params, the columns hold the texts "[]" and "null" rather than
  // SQL NULL.
  auto bare = make_endpoint(*org, "b");
  bare.default_params = nullptr;
  auto created_bare = await(store().create_llm_endpoint(bare));
  ASSERT_TRUE(created_bare.has_value());
  EXPECT_EQ(direct().text_of("SELECT tags AS t FROM llm_endpoints WHERE id = $1", {created_bare->id}), "[]");
  EXPECT_EQ(direct().text_of("SELECT default_params AS t FROM llm_endpoints WHERE id = $1", {created_bare->id}),
            "null");
}

// Each case corrupts one JSON column of the row "bad" by direct SQL. Every read path must then
// fail with one error that names the row. Even the filtered listing fails, though no row carries
// "no-such-tag".
TEST_P(LlmEndpointContractTest, StoredJsonThatDoesNotFitFailsEveryRead) {
  struct Case {
    std::string name;
    std::string column;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"TagsObject", "tags", R"({"prod":true})"},
      {"TagsOfNumbers", "tags", "[1,2]"},
      {"TagsNotJson", "tags", "prod"},
      {"ParamsNotJson", "default_params", "{temperature: 1}"},
  };
  const auto kek = master_key();
  const std::vector<std::uint8_t> credential = {'x'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own org named after the case label, so corrupt rows from earlier cases
    // stay out of its listings.
    auto org = await(store().create_org(c.name));
    ASSERT_TRUE(org.has_value());
    ASSERT_TRUE(await(store().create_llm_endpoint(make_endpoint(org->id, "good"))).has_value());
    auto bad = await(store().create_llm_endpoint(make_endpoint(org->id, "bad")));
    ASSERT_TRUE(bad.has_value());
    direct().execute("UPDATE llm_endpoints SET " + c.column + " = $1 WHERE org_id = $2 AND name = 'bad'",
                     {c.stored, org->id});
    auto listed = await(store().list_llm_endpoints(org->id, std::nullopt));
    auto filtered = await(store().list_llm_endpoints(org->id, "no-such-tag"));
    auto got = await(store().get_llm_endpoint(org->id, "bad"));
    auto rotated =
        await(store().rotate_llm_endpoints_by_filter({org->id, std::nullopt, std::nullopt}, kek, credential));
    ASSERT_FALSE(listed.has_value() || filtered.has_value() || got.has_value() || rotated.has_value());
    // All four failures must agree: code, message, details holding only the row id, not retryable,
    // and a source of kind "json".
    for (const auto* error : {&listed.error(), &filtered.error(), &got.error(), &rotated.error()}) {
      EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
      EXPECT_EQ(error->message, "JSON encode/decode failed");
      EXPECT_EQ(error->details, (Details{{"id", bad->id}})) << "the error names the row";
      EXPECT_FALSE(error->retryable);
      ASSERT_TRUE(error->source.has_value());
      EXPECT_EQ(error->source->kind, "json");
    }
    // "good" was created before "bad", yet its updated_at is unchanged. The failed rotation
    // therefore wrote nothing to it.
    auto good = await(store().get_llm_endpoint(org->id, "good"));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->created_at, good->updated_at) << "the refused rotation wrote nothing";
  }
}

// Three endpoints are rotated together while the row "second" refuses the write. Every endpoint,
// "first" included, must keep its old envelope.
TEST_P(LlmEndpointContractTest, ARotationThatFailsPartWayChangesNoEndpoint) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  std::vector<LlmEndpointRecord> before;
  for (const char* name : {"first", "second", "third"}) {
    auto created = await(store().create_llm_endpoint(make_endpoint(*org, name)));
    ASSERT_TRUE(created.has_value());
    before.push_back(*created);
  }
  // refuse installs a hook that blocks nonce updates only on the row named "second". "first" and
  // "third" are not blocked themselves.
  direct().refuse("BEFORE UPDATE OF nonce ON llm_endpoints", "WHEN (OLD.name = 'second')");
  const auto kek = master_key();
  const std::vector<std::uint8_t> credential = {'n', 'e', 'w'};
  auto rotated = await(store().rotate_llm_endpoints_by_filter({*org, std::nullopt, std::nullopt}, kek, credential));
  // The failure must come from the driver, with its name followed by ": refused" as the message.
  expect_driver_failure(rotated, direct().driver(), std::string(direct().driver()) + ": refused");
  for (const auto& record : before) {
    SCOPED_TRACE(record.name);
    auto envelope = await(store().get_llm_endpoint_envelope(record.id));
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(*envelope, record.envelope) << "the first endpoint's new credential was rolled back too";
  }
  // No endpoint has tag "eu" with provider "anthropic", so a working store returns an empty list
  // here rather than an error.
  auto unmatched = await(store().rotate_llm_endpoints_by_filter({*org, "eu", "anthropic"}, kek, credential));
  ASSERT_TRUE(unmatched.has_value()) << "the store is usable after the rollback";
  EXPECT_TRUE(unmatched->empty());
}

}  // namespace agent_storage::contract
