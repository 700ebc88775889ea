#pragma once

// Seeding of the operator's first administrator API key from the start-up environment: the key
// handed to `quelmo start` in clear is stored (as its lookup prefix and argon2id hash) in the
// default organisation under the name "bootstrap-admin" with the scope "admin" when no key with
// its lookup prefix exists, recognised when a valid stored key matches it, and otherwise left
// alone. Idempotent across starts; no existing row is ever changed, revoked or deleted. Reading
// the environment variable and logging the outcome are the start command's; nothing here logs.
// No lock spans several runtimes: two runtimes seeding one key at the same moment may both
// insert it, after which later starts find it present.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::auth {

// What the bootstrap found and did.
enum class BootstrapOutcome {
  // No key with the lookup prefix existed; one row was inserted.
  Seeded,
  // A valid (unrevoked) stored key matches the presented one; nothing was written.
  AlreadyPresent,
  // Keys with the lookup prefix exist, but none is valid and matching (another key sharing the
  // prefix, or this key revoked); nothing was written.
  Collision,
};

// The name of the row the bootstrap inserts.
inline constexpr std::string_view kBootstrapKeyName = "bootstrap-admin";

// Makes sure `plaintext` is stored as an administrator key of `default_org_id`:
// 1. The text is checked as a key ("quelmo_" and 64 lowercase hexadecimal digits); the caller
//    trims it first.
// 2. The unrevoked keys sharing its lookup prefix, in every organisation, are checked against
//    it in the storage's order (argon2id, on `cpu`); the first match gives AlreadyPresent.
// 3. Candidates that all fail to match give Collision.
// 4. With no candidate, the keys of every organisation (revoked ones included) are searched for
//    the prefix: a revoked key sharing it gives Collision, so that a revoked bootstrap key is
//    never brought back by the next start.
// 5. Otherwise the key is hashed (argon2id, on `cpu`) and inserted as "bootstrap-admin",
//    scope "admin", in `default_org_id`: Seeded.
// Errors, each INTERNAL_ERROR, not retryable, without partial output, and never holding any of
// the key:
// - the text is not a key: "QUELMO_ADMIN_API_KEY is not a valid Quelmo api_key plaintext
//   (expected `quelmo_<64 hex>`); generate one with `KEY="quelmo_$(openssl rand -hex 32)"`",
//   details {"underlying": the key library's error in its JSON form};
// - a lookup of steps 2 or 4 fails: "failed to query api_keys by prefix during admin
//   bootstrap", details {"storage_error": the storage error's text};
// - hashing fails: "argon2id hash failed during admin bootstrap", details {"underlying": ...};
// - the insert fails: "create_api_key failed during admin bootstrap", details {"storage_error":
//   ...}.
// The text is taken over: the caller's string is wiped and left empty at once, and the checked
// key is wiped when the task ends or is destroyed, on every path. `storage` and `cpu` (the pool
// of work that computes) are shared and must be non-null. Call the task from a coroutine on an
// io_context; it runs before the server serves anything, so no request races the key.
[[nodiscard]] agent_async::Task<std::expected<BootstrapOutcome, agent_proto::FrameworkError>> bootstrap_admin_api_key(
    std::shared_ptr<agent_storage::Storage> storage, std::string default_org_id, std::string&& plaintext,
    std::shared_ptr<agent_async::BlockingPool> cpu);

}  // namespace agent_runtime::auth
