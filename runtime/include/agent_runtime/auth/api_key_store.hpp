#pragma once

// Where authentication finds the stored keys that a presented key may be: the candidates that
// share its lookup prefix, each with its stored hash, and where a successful authentication
// leaves its trace (the key's last use). The server holds one store, shared by every
// connection: the in-memory store, which holds no keys, or the database store once a database
// is open. A store neither verifies keys nor reports failures: a lookup that cannot be answered
// finds nothing.

#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_auth/scope.hpp"

namespace agent_runtime::auth {

// One candidate key as the store returns it.
struct ApiKeyResolverRecord {
  // The key's id.
  std::string id;
  // The organisation that owns it.
  std::string org_id;
  // The stored argon2id PHC string.
  std::string hash;
  // The granted scope.
  agent_auth::scope::Scope scope = agent_auth::scope::Scope::read;

  friend bool operator==(const ApiKeyResolverRecord&, const ApiKeyResolverRecord&) = default;
};

class ApiKeyStore {
 public:
  virtual ~ApiKeyStore() = default;

  // The unrevoked keys of every organisation whose lookup prefix equals `prefix`, in the store's
  // order; possibly none. Never fails: a store that cannot read its keys answers none (and says
  // why in its own log line). Called from a coroutine; may be called by any number of tasks at
  // once.
  [[nodiscard]] virtual agent_async::Task<std::vector<ApiKeyResolverRecord>> find_by_prefix(std::string prefix) = 0;

  // Records that key `key_id` was just used to authenticate. Never fails: a failure is logged by
  // the store. Called from a coroutine; may be called by any number of tasks at once.
  virtual agent_async::Task<void> touch_last_used(std::string key_id) = 0;
};

}  // namespace agent_runtime::auth
