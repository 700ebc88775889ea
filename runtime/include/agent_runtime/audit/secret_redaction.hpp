#pragma once

// Which values of request parameters the audit log never keeps: the value of every object member
// whose name looks like a secret is replaced by the text "<redacted>", at any depth, inside
// arrays too. Only member names count; string contents are never inspected, so a secret passed
// under an innocent name is kept.
//
// A name looks like a secret when, with its ASCII letters lower-cased, it equals "key",
// "api_key", "apikey", "password", "passwd", "secret", "token", "authorization", "credential",
// "credentials" or "bearer", or ends with "_key", "_token", "_secret" or "_password" (the
// suffix alone counts too). "keys", "keyring", "monkey" and "tokens" do not.

#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_runtime::audit {

// The text that replaces a redacted value.
inline constexpr std::string_view kRedacted = "<redacted>";

// True when the member name `name` looks like a secret (see above). Pure.
[[nodiscard]] bool is_secret_key_name(std::string_view name);

// A deep copy of `value` with the value of every member whose name looks like a secret replaced
// by "<redacted>"; every other value is copied unchanged. Recurses once per level of nesting;
// values read from outside are at most 128 levels deep. Cannot fail.
[[nodiscard]] agent_proto::Json redact_known_secret_keys(const agent_proto::Json& value);

}  // namespace agent_runtime::audit
