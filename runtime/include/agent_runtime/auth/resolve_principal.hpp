#pragma once

// Authentication of the key a Register message may carry: turning the optional key text into
// one of four outcomes (no key, a malformed key, no matching key, or the `Principal` of the
// stored key it matches). Which error or principal the connection then gets is the server's
// decision (authentication_required, authentication_failed, synthetic_local_dev_principal);
// this file only finds out who the caller is. Lookups are not limited to an organisation: the
// matched key's organisation becomes the principal's. Nothing here logs, and no outcome says
// why a key did not match.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent_async/task.hpp"
#include "agent_runtime/auth/api_key_store.hpp"
#include "agent_runtime/auth/key_verifier.hpp"
#include "agent_runtime/auth/principal.hpp"

namespace agent_runtime::auth {

// The Register carried no key, or an empty one.
struct NoKey {
  friend bool operator==(const NoKey&, const NoKey&) = default;
};
// The key is not in the form of an issued key.
struct MalformedKey {
  friend bool operator==(const MalformedKey&, const MalformedKey&) = default;
};
// No stored, unrevoked key with the key's lookup prefix matches it.
struct NoMatchingKey {
  friend bool operator==(const NoMatchingKey&, const NoMatchingKey&) = default;
};

// What authentication found out about the caller.
using ResolveOutcome = std::variant<NoKey, MalformedKey, NoMatchingKey, Principal>;

// Authenticates `api_key`:
// - absent or empty: NoKey;
// - not of the form "quelmo_" followed by 64 lowercase hexadecimal digits: MalformedKey (the
//   parse error is dropped);
// - otherwise the candidates of `store.find_by_prefix` with the key's lookup prefix are checked
//   in the store's order with `verifier` (at most four checks at once process-wide, on the
//   blocking pool); the first that matches gives the Principal (its id, org_id and scope) and
//   the rest are not checked; none matching, or no candidates, gives NoMatchingKey.
// The key text is taken over: it is wiped as it is parsed, and the parsed key is wiped before
// the outcome is returned, whatever it is. The caller should move the Register's text in, so
// that no other copy remains. Never fails. `store` and `verifier` must outlive the call.
// Registrations of different connections may authenticate at once.
[[nodiscard]] agent_async::Task<ResolveOutcome> resolve_principal(ApiKeyStore& store, KeyVerifier& verifier,
                                                                  std::optional<std::string> api_key);

// Starts, on the caller's executor, a task of its own that calls `store->touch_last_used` with
// `key_id`, and completes at once without waiting for it: a connection that authenticated goes
// on while its key's last use is recorded, and the update may finish after the connection has
// closed. An exception ending that task is logged, never raised. Call it from a coroutine on an
// io_context.
[[nodiscard]] agent_async::Task<void> start_touch_last_used(std::shared_ptr<ApiKeyStore> store, std::string key_id);

}  // namespace agent_runtime::auth
