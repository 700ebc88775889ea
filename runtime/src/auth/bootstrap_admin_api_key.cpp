/*
 * Makes sure the configured admin api key exists in storage, without storing it twice or beside a
 * clashing key. bootstrap_admin_api_key parses the plaintext up front. seed then looks up live
 * keys by prefix and verifies each one against the plaintext on the blocking pool. A match gives
 * AlreadyPresent; any other live key, or a revoked key with the same prefix, gives Collision.
 * Otherwise the key is hashed on the pool and created with admin scope in the default
 * organisation, giving Seeded. Every storage or hashing failure becomes an INTERNAL_ERROR carrying
 * one detail.
 */
#include "agent_runtime/auth/bootstrap_admin_api_key.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_auth/error.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_auth/verify_cache.hpp"
#include "agent_proto/encoding/codec.hpp"

namespace agent_runtime::auth {
namespace {

using agent_auth::key::ApiKeyPlaintext;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_storage::StorageError;
using Outcome = std::expected<BootstrapOutcome, FrameworkError>;

// The verification cache of one bootstrap: it starts empty and lives only for the step.
constexpr std::size_t kCacheCapacity = 8;
constexpr std::uint64_t kCacheTtlSecs = 60;

FrameworkError failure(std::string message, std::string_view detail_key, agent_proto::Json detail) {
  agent_proto::Json details(agent_proto::Json::value_t::object);
  details[std::string(detail_key)] = std::move(detail);
  return FrameworkError(FrameworkErrorCode::InternalError, std::move(message)).with_details(std::move(details));
}

FrameworkError key_refused(const agent_auth::error::AuthError& error) {
  return failure(
      "QUELMO_ADMIN_API_KEY is not a valid Quelmo api_key plaintext (expected `quelmo_<64 hex>`); generate one "
      "with `KEY=\"quelmo_$(openssl rand -hex 32)\"`",
      "underlying", agent_proto::encoding::to_json(error));
}

FrameworkError lookup_failed(const StorageError& error) {
  return failure("failed to query api_keys by prefix during admin bootstrap", "storage_error", error.text());
}

FrameworkError hash_failed(const agent_auth::error::AuthError& error) {
  return failure("argon2id hash failed during admin bootstrap", "underlying", agent_proto::encoding::to_json(error));
}

FrameworkError insert_failed(const StorageError& error) {
  return failure("create_api_key failed during admin bootstrap", "storage_error", error.text());
}

// Wraps an already known error in a task, so the entry point returns a task on both of its paths.
agent_async::Task<Outcome> refuse(FrameworkError error) { co_return std::unexpected(std::move(error)); }

// Whether any organisation holds a revoked key with `prefix`. The prefix lookup of the storage
// leaves revoked keys out; the organisations' listings keep them.
agent_async::Task<std::expected<bool, StorageError>> revoked_key_shares_prefix(agent_storage::Storage& storage,
                                                                               std::string prefix) {
  auto orgs = co_await storage.list_orgs();
  if (!orgs) co_return std::unexpected(std::move(orgs).error());
  // Walks every organisation's full key listing, so the cost grows with the total number of keys;
  // the first failing storage call ends the search with its error.
  for (auto& org : *orgs) {
    auto keys = co_await storage.list_api_keys(std::move(org.id));
    if (!keys) co_return std::unexpected(std::move(keys).error());
    for (const auto& key : *keys) {
      if (key.revoked_at && key.key_prefix == prefix) co_return true;
    }
  }
  co_return false;
}

// The bootstrap of a checked key. `key` lives in this frame, so it is wiped when the task ends
// or is destroyed unstarted.
agent_async::Task<Outcome> seed(std::shared_ptr<agent_storage::Storage> storage, std::string default_org_id,
                                ApiKeyPlaintext key, std::shared_ptr<agent_async::BlockingPool> cpu) {
  // The same prefix both finds the candidates and is stored in the created record.
  const std::string prefix = key.lookup_prefix();
  auto candidates = co_await storage->find_api_keys_by_prefix(prefix);
  if (!candidates) co_return std::unexpected(lookup_failed(candidates.error()));

  const auto cache = agent_auth::verify_cache::VerifyCache::create(kCacheCapacity, kCacheTtlSecs);
  for (const auto& candidate : *candidates) {
    if (candidate.revoked_at) continue;
    bool matches = false;
    // Verification runs on the cpu pool, not on the awaiting executor. The lambda captures
    // matches, key and candidate by reference, and they stay alive because the coroutine awaits
    // run before it continues.
    std::function<void()> check = [&] { matches = cache->verify(key, candidate.hash); };
    co_await cpu->run(std::move(check));
    if (matches) co_return BootstrapOutcome::AlreadyPresent;
  }
  // Live keys with this prefix that do not verify against the plaintext count as a collision, and
  // nothing is created.
  if (!candidates->empty()) co_return BootstrapOutcome::Collision;

  auto revoked = co_await revoked_key_shares_prefix(*storage, prefix);
  if (!revoked) co_return std::unexpected(lookup_failed(revoked.error()));
  if (*revoked) co_return BootstrapOutcome::Collision;

  std::expected<std::string, agent_auth::error::AuthError> hash;
  std::function<void()> hashing = [&] { hash = agent_auth::hash::hash_key(key); };
  co_await cpu->run(std::move(hashing));
  if (!hash) co_return std::unexpected(hash_failed(hash.error()));

  // The stored record holds the lookup prefix and the argon2id hash, not the plaintext.
  agent_storage::api_keys::CreateApiKeyRequest request{std::move(default_org_id), std::string(kBootstrapKeyName),
                                                       agent_auth::scope::Scope::admin, prefix, std::move(*hash)};
  auto created = co_await storage->create_api_key(std::move(request));
  if (!created) co_return std::unexpected(insert_failed(created.error()));
  co_return BootstrapOutcome::Seeded;
}

}  // namespace

agent_async::Task<std::expected<BootstrapOutcome, FrameworkError>> bootstrap_admin_api_key(
    std::shared_ptr<agent_storage::Storage> storage, std::string default_org_id, std::string&& plaintext,
    std::shared_ptr<agent_async::BlockingPool> cpu) {
  // The text is checked before any task frame exists, so the caller's string is wiped here,
  // whether or not the task is ever run.
  auto key = ApiKeyPlaintext::from_plaintext(std::move(plaintext));
  // An invalid plaintext is refused before any storage call is made.
  if (!key) return refuse(key_refused(key.error()));
  return seed(std::move(storage), std::move(default_org_id), std::move(*key), std::move(cpu));
}

}  // namespace agent_runtime::auth
