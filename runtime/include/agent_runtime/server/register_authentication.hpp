#pragma once

// What a connection's Register message makes of its caller: the optional API key turned into
// the connection's `Principal`, or the error that refuses the registration. The key's outcome
// comes from `auth::resolve_principal` (argon2id on the blocking pool, never on the connection's
// task); this file decides what each outcome means for the connection: a rejected key is
// refused whatever the configuration says, a missing key is refused only when authentication is
// required and otherwise gets the local development principal. It neither installs the
// principal nor logs anything.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/auth/api_key_store.hpp"
#include "agent_runtime/auth/key_verifier.hpp"
#include "agent_runtime/auth/principal.hpp"

namespace agent_runtime::server {

// What authenticating a Register needs of the server.
struct RegisterAuthentication {
  // The server's key store; must not be null.
  std::shared_ptr<auth::ApiKeyStore> store;
  // The server's verifier (verification cache and blocking pool); must not be null.
  std::shared_ptr<auth::KeyVerifier> verifier;
  // `auth.required` of the configuration.
  bool required = false;
  // The server's default organisation, the organisation of the local development principal.
  std::optional<std::string> default_org_id;
};

// The principal of a connection whose Register carried `api_key`:
// - absent or "": with `required` false, the local development principal (id "local-dev", scope
//   admin, organisation `default_org_id` or "local-dev"); with `required` true the error
//   AUTHENTICATION_REQUIRED "auth.required = true: every Register must carry an api_key";
// - a key that is malformed, unknown, revoked or does not verify (also when the store cannot be
//   read): AUTHENTICATION_FAILED "api_key rejected", whatever `required` says;
// - a key that verifies: the principal of the stored key (its id, organisation and scope), after
//   starting, on a task of its own that nothing waits for, the store's last-use update of it.
// The key text is taken over and wiped before the result is returned; it never appears in an
// error. Call from a coroutine on an io_context; the store and verifier are kept alive by the
// call. Registrations of different connections may authenticate at once.
[[nodiscard]] agent_async::Task<std::expected<auth::Principal, agent_proto::FrameworkError>> authenticate_register(
    RegisterAuthentication authentication, std::optional<std::string> api_key);

}  // namespace agent_runtime::server
