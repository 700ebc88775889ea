// `quelmo admin keys` as an operator runs it, on a SQLite file in a temporary directory: the key
// a command issues (its form, its prefix, the hash stored for it), the scopes refused before the
// database is touched, the key table and its JSON, revocation and rotation, and a result that
// cannot be written.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin_program.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "support/lines.hpp"

namespace quelmo::test_support {
namespace {

using agent_storage::api_keys::ApiKeyRecord;

// The fields of an "API key created" block, read back from its lines.
struct ShownKey {
  std::string id;
  std::string name;
  std::string scope;
  std::string prefix;
  // Only the text before the first space on the key line, without the trailing note.
  std::string key;
};

// The value after `label` on `line`; empty when the line does not start with it.
std::string after(const std::string& line, const std::string& label) {
  return line.starts_with(label) ? line.substr(label.size()) : std::string();
}

ShownKey shown_key(const std::string& text) {
  const auto lines = lines_of(text);
  EXPECT_EQ(lines.size(), 7u) << text;
  if (lines.size() != 7) return {};
  // When the line has no space, find returns npos and the whole remainder is kept.
  const std::string key_line = after(lines[6], "  key:      ");
  return ShownKey{after(lines[1], "  id:       "), after(lines[2], "  name:     "), after(lines[3], "  scope:    "),
                  after(lines[4], "  prefix:   "), key_line.substr(0, key_line.find(' '))};
}

// The block `keys create` prints for these fields.
std::string created_block(const ShownKey& key) {
  // Rebuilding the block from the parsed fields and comparing it with the whole output checks
  // every label, the blank line and the trailing note at once.
  return "API key created\n  id:       " + key.id + "\n  name:     " + key.name + "\n  scope:    " + key.scope +
         "\n  prefix:   " + key.prefix + "\n\n  key:      " + key.key +
         "    (shown once; store it somewhere safe)\n";
}

class KeysProgramTest : public testing::Test {
 protected:
  // The test's own read of the default organisation's keys from the same SQLite file. The tests
  // below take it as newest first: index 0 matches the last key created.
  std::vector<ApiKeyRecord> keys() { return program_.stored(program_.storage().list_api_keys(program_.default_org())); }

  AdminProgram program_;
};

TEST_F(KeysProgramTest, CreatePrintsAKeyOnceAndStoresOnlyItsPrefixAndHash) {
  const std::string text = program_.ok({"keys", "create", "--name", "ci"});
  const ShownKey shown = shown_key(text);
  EXPECT_EQ(text, created_block(shown));
  EXPECT_EQ(shown.name, "ci");
  EXPECT_EQ(shown.scope, "run");
  // 71 characters: the 7-character "quelmo_" followed by 64 lowercase hex digits.
  ASSERT_EQ(shown.key.size(), 71u);
  EXPECT_TRUE(shown.key.starts_with("quelmo_"));
  EXPECT_TRUE(std::all_of(shown.key.begin() + 7, shown.key.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // Characters 8 to 19, counted from 1.
  EXPECT_EQ(shown.key.substr(7, 12), shown.prefix);

  const auto stored = keys();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, shown.id);
  EXPECT_EQ(stored[0].key_prefix, shown.prefix);
  EXPECT_EQ(stored[0].scope, agent_auth::scope::Scope::run);
  std::string presented = shown.key;
  // from_plaintext consumes its argument, so the key is moved in from a copy and `shown` stays
  // intact.
  auto key = agent_auth::key::ApiKeyPlaintext::from_plaintext(std::move(presented));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(agent_auth::hash::verify_key(*key, stored[0].hash), true);
  // substr(19) is the 52 hex digits after the prefix. Finding none of them in the main file or its
  // write-ahead log shows that the full key is not in the database as text.
  EXPECT_EQ(program_.database_bytes().find(shown.key.substr(19)), std::string::npos);
}

TEST_F(KeysProgramTest, JsonOfAnIssuedKeyKeepsItsMemberOrder) {
  // The colon form "event:publish" is accepted, and the output names the scope "event_publish".
  const std::string text = program_.ok({"keys", "create", "--name", "events", "--scope", "event:publish", "--format", "json"});
  const auto value = json_of(text);
  ASSERT_TRUE(value.is_object());
  const std::string key = value.value("plaintext", std::string());
  const std::string id = value.value("id", std::string());
  // Comparing the exact text pins the member order (id, name, scope, plaintext, key_prefix) and
  // the two-space indentation, which parsing alone would not check.
  EXPECT_EQ(text, "{\n  \"id\": \"" + id + "\",\n  \"name\": \"events\",\n  \"scope\": \"event_publish\",\n  \"plaintext\": \"" +
                      key + "\",\n  \"key_prefix\": \"" + key.substr(7, 12) + "\"\n}\n");
  const auto stored = keys();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].scope, agent_auth::scope::Scope::event_publish);
}

// Every check a command makes of its own options comes before the database: with a database
// that cannot be reached the failure is still the option's, and a SQLite file is never made.
TEST_F(KeysProgramTest, OptionsAreRefusedBeforeTheDatabaseIsTouched) {
  // The tail shared by every unknown-scope error. "super_admin" is listed, but "super:admin" is
  // not among the colon forms, so the first case is refused.
  const std::string unknown_scope_tail =
      "' (expected read | run | webhook_admin | event_publish | event_subscribe | schedule_admin | conversation_admin "
      "| admin | super_admin; the colon-namespaced forms `webhook:admin` / `event:publish` / `event:subscribe` / "
      "`schedule:admin` / `conversation:admin` are also accepted)";
  const std::string org_rule =
      "Error: QUELMO_MULTI_TENANT=1 is set, pass --org-id <id> explicitly (the default-org fallback is only "
      "available in single-tenant mode)";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    AdminEnv env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"SuperAdminHasNoColonForm", {"create", "--name", "x", "--scope", "super:admin"}, {},
       "Error: unknown scope 'super:admin" + unknown_scope_tail},
      {"ScopesAreCaseSensitive", {"create", "--name", "x", "--scope", "Admin"}, {},
       "Error: unknown scope 'Admin" + unknown_scope_tail},
      {"CreateWithoutOrgInMultiTenantMode", {"create", "--name", "x"}, {{"QUELMO_MULTI_TENANT", "1"}}, org_rule},
      {"ListWithoutOrgInMultiTenantMode", {"list"}, {{"QUELMO_MULTI_TENANT", "true"}}, org_rule},
      {"CreateWithABadFormat", {"create", "--name", "x", "--format", "yaml"}, {},
       "Error: unknown --format 'yaml' (expected 'text' or 'json')"},
      {"RotateWithABadFormat", {"rotate", "some-id", "--format", "JSON"}, {},
       "Error: unknown --format 'JSON' (expected 'text' or 'json')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice: against a PostgreSQL URL on port 1 that cannot be reached, and against
    // the test's SQLite URL. The same option error from both shows the check ran before any
    // connection.
    for (const std::string& url : std::vector<std::string>{"postgres://nobody@127.0.0.1:1/none", program_.url()}) {
      std::vector<std::string> args = {"admin", "keys"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"--database-url", url});
      const auto result = program_.run_as_given(args, c.env);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.standard_output, "");
      EXPECT_EQ(error_line(result.standard_error), c.error);
    }
    // Opening the SQLite URL would create the file, so its absence after both runs shows no
    // command opened it.
    EXPECT_FALSE(std::filesystem::exists(program_.database_file()));
  }
}

TEST_F(KeysProgramTest, ListsTheOrganisationsKeysAsATableAndAsJson) {
  // With no keys, text mode prints a single message line and JSON mode prints an empty array.
  EXPECT_EQ(program_.ok({"keys", "list"}), "No API keys configured.\n");
  EXPECT_EQ(program_.ok({"keys", "list", "--format", "json"}), "[]\n");

  const ShownKey first = shown_key(program_.ok({"keys", "create", "--name", "deploy-bot", "--scope", "admin"}));
  // A name of accented letters pads by characters, not bytes; a long one pushes its line on.
  const ShownKey second = shown_key(program_.ok({"keys", "create", "--name", "équipe-ü"}));
  const ShownKey third = shown_key(program_.ok({"keys", "create", "--name", "a-name-longer-than-twenty"}));
  // Revoked so that the STATUS column shows both values.
  EXPECT_EQ(program_.ok({"keys", "revoke", second.id}), "API key " + second.id + " revoked.\n");

  // Rows come newest first: third, second, first.
  EXPECT_EQ(program_.ok({"keys", "list"}),
            "ID                                    NAME                  SCOPE         PREFIX        STATUS\n" +
                third.id + "  a-name-longer-than-twenty  run           " + third.prefix + "  active\n" + second.id +
                "  équipe-ü              run           " + second.prefix + "  revoked\n" + first.id +
                "  deploy-bot            admin         " + first.prefix + "  active\n");

  const auto stored = keys();
  ASSERT_EQ(stored.size(), 3u);
  const auto listed = json_of(program_.ok({"keys", "list", "--format", "json"}));
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].name);
    const auto& entry = listed[i];
    std::vector<std::string> members;
    for (const auto& member : entry.items()) members.push_back(member.key());
    // Listed members come in alphabetical order, unlike the fixed order of the create output.
    EXPECT_EQ(members, (std::vector<std::string>{"created_at", "id", "key_prefix", "last_used_at", "name", "org_id",
                                                 "revoked_at", "scope"}));
    EXPECT_EQ(entry.at("id"), stored[i].id);
    EXPECT_EQ(entry.at("created_at"), plus_zero(stored[i].created_at));
    EXPECT_EQ(entry.at("org_id"), program_.default_org());
    EXPECT_TRUE(entry.at("last_used_at").is_null());
  }
  // Index 0 is the newest key ("run") and index 2 the first one created ("admin").
  EXPECT_EQ(listed[0].at("scope"), "run");
  EXPECT_EQ(listed[2].at("scope"), "admin");
  EXPECT_TRUE(listed[0].at("revoked_at").is_null());
  // The second key, revoked above, is the middle entry in newest-first order.
  ASSERT_TRUE(stored[1].revoked_at.has_value());
  EXPECT_EQ(listed[1].at("revoked_at"), plus_zero(*stored[1].revoked_at));
}

TEST_F(KeysProgramTest, ARotatedRevokedKeyIsActiveAgainUnderItsNewPrefix) {
  const ShownKey created = shown_key(program_.ok({"keys", "create", "--name", "ci"}));
  EXPECT_EQ(program_.ok({"keys", "revoke", created.id}), "API key " + created.id + " revoked.\n");
  // Revoking twice fails with NotFound, and the message does not tell a missing key from one
  // already revoked.
  EXPECT_EQ(error_line(program_.failed({"keys", "revoke", created.id})),
            "Error: revoke: NotFound: api key not found or already revoked");

  // Rotating a revoked key keeps its id and name, issues a new key and prefix, and lists it as
  // active again.
  const std::string text = program_.ok({"keys", "rotate", created.id});
  const ShownKey rotated = shown_key(text);
  EXPECT_EQ(text, created_block(rotated));
  EXPECT_EQ(rotated.id, created.id);
  EXPECT_EQ(rotated.name, "ci");
  EXPECT_NE(rotated.key, created.key);
  EXPECT_EQ(rotated.key.substr(7, 12), rotated.prefix);
  EXPECT_EQ(program_.ok({"keys", "list"}),
            "ID                                    NAME                  SCOPE         PREFIX        STATUS\n" +
                created.id + "  ci                    run           " + rotated.prefix + "  active\n");

  const auto stored = keys();
  ASSERT_EQ(stored.size(), 1u);
  std::string presented = rotated.key;
  auto key = agent_auth::key::ApiKeyPlaintext::from_plaintext(std::move(presented));
  ASSERT_TRUE(key.has_value());
  // The stored hash now verifies the rotated key, so the single record carries the new secret.
  EXPECT_EQ(agent_auth::hash::verify_key(*key, stored[0].hash), true);

  // An unknown id fails at the store with NotFound, after the option checks have passed.
  EXPECT_EQ(error_line(program_.failed({"keys", "rotate", "no-such-key"})),
            "Error: rotate: NotFound: api key to rotate not found");
}

// A key whose text never reached the operator is stored all the same: the error says which.
TEST_F(KeysProgramTest, AnIssuedKeyThatCannotBePrintedIsNamedInTheError) {
  // Created first, so the rotate case has an id and the store is never empty when it is read
  // below.
  const ShownKey existing = shown_key(program_.ok({"keys", "create", "--name", "existing"}));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    OutputTarget output;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"CreateToAFullDevice", {"keys", "create", "--name", "lost"}, OutputTarget::full_device,
       "No space left on device (os error 28)"},
      {"RotateToAClosedPipe", {"keys", "rotate", existing.id, "--format", "json"}, OutputTarget::closed_pipe,
       "Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output target is reset right after the run, so the next case and the final checks use
    // captured output.
    program_.set_output(c.output);
    const auto result = program_.admin(c.args);
    program_.set_output(OutputTarget::captured);
    EXPECT_EQ(result.status, 1) << result.standard_error;
    const auto stored = keys();
    ASSERT_FALSE(stored.empty());
    // The newest key, or the rotated one.
    const std::string id = c.args[1] == "create" ? stored.front().id : existing.id;
    // The error names the stored id, because the key was written to the database even though its
    // text never reached the operator.
    EXPECT_EQ(error_line(result.standard_error),
              "Error: Failed to write output: " + c.reason + "; key " + id + " is stored, rotate or revoke it");
  }
  // Two records: "existing" and "lost". Rotation adds none.
  EXPECT_EQ(keys().size(), 2u);
}

}  // namespace
}  // namespace quelmo::test_support
