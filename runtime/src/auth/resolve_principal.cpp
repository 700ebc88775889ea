/*
 * Turns an optional plaintext key into a ResolveOutcome: an absent or empty key gives NoKey, an
 * unparsable one MalformedKey, and otherwise candidates sharing the key's lookup prefix are
 * verified in turn. start_touch_last_used starts the last-use update on the current executor
 * without waiting for it.
 */
#include "agent_runtime/auth/resolve_principal.hpp"

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_auth/key.hpp"

namespace agent_runtime::auth {
namespace {

// Takes the store by shared pointer so the store stays alive for as long as the spawned update
// runs.
agent_async::Task<void> touch_last_used(std::shared_ptr<ApiKeyStore> store, std::string key_id) {
  co_await store->touch_last_used(std::move(key_id));
}

}  // namespace

agent_async::Task<ResolveOutcome> resolve_principal(ApiKeyStore& store, KeyVerifier& verifier,
                                                    std::optional<std::string> api_key) {
  if (!api_key || api_key->empty()) co_return NoKey{};
  auto parsed = agent_auth::key::ApiKeyPlaintext::from_plaintext(std::move(*api_key));
  if (!parsed) co_return MalformedKey{};
  // The parsed key is a local of this frame: it is wiped when the body ends, before the caller
  // sees the outcome.
  const agent_auth::key::ApiKeyPlaintext key = std::move(*parsed);
  std::vector<ApiKeyResolverRecord> candidates = co_await store.find_by_prefix(key.lookup_prefix());
  for (auto& candidate : candidates) {
    // Candidates are verified one after another, and the first match wins, so later candidates are
    // never checked.
    const bool matches = co_await verifier.verify(key, std::move(candidate.hash));
    if (matches) co_return Principal{std::move(candidate.id), std::move(candidate.org_id), candidate.scope};
  }
  co_return NoMatchingKey{};
}

agent_async::Task<void> start_touch_last_used(std::shared_ptr<ApiKeyStore> store, std::string key_id) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The spawned task owns its store pointer and key id, so it can outlive this call; its
  // completion goes to LogCompletion rather than back to the caller.
  boost::asio::co_spawn(executor, touch_last_used(std::move(store), std::move(key_id)),
                        agent_async::LogCompletion{"api key last-use update"});
}

}  // namespace agent_runtime::auth
