// Which member names the audit log blanks, at any depth, and that nothing else changes.

#include "agent_runtime/audit/secret_redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"

namespace agent_runtime::audit {
namespace {

using agent_proto::Json;

// Matching ignores letter case and accepts a listed word whole or at the end after an underscore,
// as in "private_key" or "DB_PASSWORD". A plural, a hyphen, a leading word as in "key_id", or a
// bare suffix as in "monkey" does not match.
TEST(SecretRedactionTest, BlanksTheValuesOfSecretLookingNamesOnly) {
  struct Case {
    std::string name;
    bool redacted;
  };
  const std::vector<Case> cases = {
      {"key", true},           {"API_KEY", true},        {"Api_Key", true},       {"private_key", true},
      {"_key", true},          {"apikey", true},         {"ApiKey", true},        {"password", true},
      {"PassWord", true},      {"passwd", true},         {"secret", true},        {"token", true},
      {"authorization", true}, {"Authorization", true},  {"credential", true},    {"credentials", true},
      {"bearer", true},        {"access_token", true},   {"_token", true},        {"client_secret", true},
      {"DB_PASSWORD", true},   {"a_very_long_name_ending_in_refresh_token", true},
      {"keys", false},         {"keyring", false},       {"monkey", false},       {"key_id", false},
      {"tokens", false},       {"token_count", false},   {"secretary", false},    {"passwords", false},
      {"api-key", false},      {"apikeys", false},       {"max_tokens", false},   {"prompt", false},
      {"", false},             {"ke", false},            {"a_very_long_name_ending_in_keyring", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_secret_key_name(c.name), c.redacted);
    // The secret-named value is an array holding a string, so a match replaces the whole value
    // whatever its type, while the "other" member stays as it was.
    const Json params = Json::object({{c.name, Json::array({1, "sk-live"})}, {"other", "kept"}});
    Json expected = params;
    if (c.redacted) expected[c.name] = "<redacted>";
    EXPECT_EQ(redact_known_secret_keys(params), expected);
  }
}

// Redaction descends through objects and through arrays nested in arrays, and replaces a matching
// member's value whole even when it is an object or null. It leaves untouched strings that mention
// secret names, names like "password_hint", and array elements.
TEST(SecretRedactionTest, RedactsAtAnyDepthAndNeverReadsStrings) {
  const Json params = Json::parse(R"({
    "tools": [{"name": "a"}, {"api_key": {"nested": "sk-1"}, "note": "my api_key is sk-2"}],
    "config": {"inner": [[{"Token": 7}]], "password_hint": "key", "key": null},
    "list": ["api_key", "password"],
    "n": 3.5
  })");
  const Json expected = Json::parse(R"({
    "tools": [{"name": "a"}, {"api_key": "<redacted>", "note": "my api_key is sk-2"}],
    "config": {"inner": [[{"Token": "<redacted>"}]], "password_hint": "key", "key": "<redacted>"},
    "list": ["api_key", "password"],
    "n": 3.5
  })");
  // Comparing the serialised text also requires the members and the number 3.5 to come out exactly
  // as they do in the expected document.
  EXPECT_EQ(agent_proto::json::dump(redact_known_secret_keys(params)), agent_proto::json::dump(expected));
  // A scalar comes back unchanged, including a string that is itself a secret name.
  for (const Json& scalar : {Json(nullptr), Json(true), Json(-4), Json(2.5), Json("api_key")}) {
    EXPECT_EQ(redact_known_secret_keys(scalar), scalar);
  }
}

}  // namespace
}  // namespace agent_runtime::audit
