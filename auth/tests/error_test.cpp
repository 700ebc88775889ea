/*
 * Checks the auth error type: that each error code keeps its position and name, and that each
 * named constructor fixes a code, a message, details and a non-retryable flag. It also checks the
 * plain-text and stream forms (`Code: message`), how `with_detail` merges keys, and the two JSON
 * encodings.
 */
#include "agent_auth/error.hpp"

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_auth::error {
namespace {

using Details = std::map<std::string, std::string>;

TEST(AuthErrorTest, CodesHaveTheirNamesInOrder) {
  const std::vector<std::pair<AuthErrorCode, std::string_view>> names = {
      {AuthErrorCode::HashFailed, "HashFailed"},
      {AuthErrorCode::VerifyFailed, "VerifyFailed"},
      {AuthErrorCode::AuthFailed, "AuthFailed"},
      {AuthErrorCode::ScopeInsufficient, "ScopeInsufficient"},
      {AuthErrorCode::KeyMalformed, "KeyMalformed"},
      {AuthErrorCode::CrossOrgDenied, "CrossOrgDenied"},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].second);
    // The enum's numeric values must equal their positions in this list, so reordering or
    // inserting codes changes serialized numbers and fails here.
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(code_name(names[i].first), names[i].second);
  }
}

TEST(AuthErrorTest, NamedConstructorsFixCodeMessageAndDetails) {
  struct Case {
    std::string_view name;
    AuthError error;
    AuthErrorCode code;
    std::string_view message;
    Details details;
  };
  // Wrong-length details record both lengths as decimal strings; for example, (64, 65) gives
  // actual "65" and expected "64". The hashing errors carry the underlying library message under
  // `source`.
  const std::vector<Case> cases = {
      {"MissingPrefix", AuthError::key_missing_prefix(), AuthErrorCode::KeyMalformed,
       "api key missing quelmo_ prefix", {}},
      {"WrongLength", AuthError::key_wrong_length(64, 65), AuthErrorCode::KeyMalformed, "api key has wrong length",
       {{"actual", "65"}, {"expected", "64"}}},
      {"TailNotHex", AuthError::key_tail_not_hex(), AuthErrorCode::KeyMalformed,
       "api key tail must be lowercase hex", {}},
      {"ParametersInvalid", AuthError::hash_parameters_invalid("Memory cost is too small"), AuthErrorCode::HashFailed,
       "argon2id parameter construction failed", {{"source", "Memory cost is too small"}}},
      {"HashingFailed", AuthError::hashing_failed("Memory allocation error"), AuthErrorCode::HashFailed,
       "argon2id hashing failed", {{"source", "Memory allocation error"}}},
      {"StoredHashMalformed", AuthError::stored_hash_malformed("empty field"), AuthErrorCode::VerifyFailed,
       "stored hash is malformed", {{"source", "empty field"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.details, c.details);
    EXPECT_FALSE(c.error.retryable);
    // The expected text is the code's name, a colon and a space, then the message, such as
    // `KeyMalformed: api key has wrong length`; `text()` and `operator<<` must both produce it.
    const std::string text = std::string(code_name(c.code)) + ": " + std::string(c.message);
    EXPECT_EQ(c.error.text(), text);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), text);
  }
}

TEST(AuthErrorTest, WithDetailAddsAndReplaces) {
  // The first call overwrites the existing `actual` value ("3" becomes "4") and the second adds a
  // new key. Because the details are a `std::map`, the comparison sees keys in sorted order.
  const AuthError error = AuthError::key_wrong_length(64, 3).with_detail("actual", "4").with_detail("extra", "x");
  EXPECT_EQ(error.details, (Details{{"actual", "4"}, {"expected", "64"}, {"extra", "x"}}));
}

TEST(AuthErrorTest, JsonFormCarriesEveryField) {
  const AuthError error = AuthError::key_wrong_length(64, 0);
  // `to_text` emits the fields as code, message, details, retryable, and renders the numbers in
  // details as strings.
  EXPECT_EQ(agent_proto::encoding::to_text(error),
            R"({"code":"KeyMalformed","message":"api key has wrong length",)"
            R"("details":{"actual":"0","expected":"64"},"retryable":false})");
  // The dumped JSON value lists its keys alphabetically, unlike `to_text`, and still writes empty
  // details as `{}`.
  EXPECT_EQ(agent_proto::json::dump(agent_proto::encoding::to_json(AuthError::key_tail_not_hex())),
            R"({"code":"KeyMalformed","details":{},"message":"api key tail must be lowercase hex","retryable":false})");
}

}  // namespace
}  // namespace agent_auth::error
