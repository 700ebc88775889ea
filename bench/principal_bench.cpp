// Speed of authenticating a presented API key with `resolve_principal` at the default argon2id
// cost (19456 KiB, two passes, one lane), on one io_context thread with a blocking pool of four:
// a key whose success is cached (what a reconnecting client pays within the time to live), and
// a wrong key sharing the stored key's prefix, never cached, so every attempt computes argon2id
// (what each key of a flood of wrong keys costs). One candidate comes from a store in memory, so
// no database time is included; the bare verification and cache hit are in auth_bench.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_auth/verify_cache.hpp"
#include "agent_runtime/auth/resolve_principal.hpp"

namespace {

using agent_auth::key::ApiKeyPlaintext;
using agent_runtime::auth::ApiKeyResolverRecord;
using agent_runtime::auth::ApiKeyStore;
using agent_runtime::auth::KeyVerifier;
using agent_runtime::auth::Principal;
using agent_runtime::auth::ResolveOutcome;

// A store holding one key.
class OneKeyStore final : public ApiKeyStore {
 public:
  explicit OneKeyStore(ApiKeyResolverRecord record) : record_(std::move(record)) {}
  agent_async::Task<std::vector<ApiKeyResolverRecord>> find_by_prefix(std::string /*prefix*/) override {
    co_return std::vector<ApiKeyResolverRecord>{record_};
  }
  agent_async::Task<void> touch_last_used(std::string /*key_id*/) override { co_return; }

 private:
  ApiKeyResolverRecord record_;
};

agent_async::Task<void> resolve_into(ApiKeyStore& store, KeyVerifier& verifier, std::string key, ResolveOutcome& out) {
  out = co_await agent_runtime::auth::resolve_principal(store, verifier, std::move(key));
}

struct Fixture {
  std::string key_text;
  std::string wrong_text;
  std::unique_ptr<OneKeyStore> store;
  std::shared_ptr<agent_async::BlockingPool> blocking = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<KeyVerifier> verifier;
  boost::asio::io_context io;

  Fixture() {
    agent_auth::hash::set_argon2_cost(0, 0, 0);
    const ApiKeyPlaintext key = ApiKeyPlaintext::generate();
    key_text = key.expose();
    wrong_text = key_text.substr(0, 19) + std::string(52, key_text[19] == '0' ? '1' : '0');
    auto hash = agent_auth::hash::hash_key(key);
    if (!hash) std::abort();
    store = std::make_unique<OneKeyStore>(ApiKeyResolverRecord{"key-1", "org-1", *hash, agent_auth::scope::Scope::run});
    verifier = std::make_unique<KeyVerifier>(agent_auth::verify_cache::VerifyCache::create(1024, 3600), blocking);
  }

  ResolveOutcome resolve(const std::string& text) {
    ResolveOutcome outcome;
    boost::asio::co_spawn(io, resolve_into(*store, *verifier, text, outcome), agent_async::LogCompletion{"bench"});
    io.restart();
    io.run();
    return outcome;
  }
};

void BM_ResolvePrincipalCacheHit(benchmark::State& state) {
  Fixture fixture;
  if (!std::holds_alternative<Principal>(fixture.resolve(fixture.key_text))) state.SkipWithError("not authenticated");
  for (auto _ : state) {
    const ResolveOutcome outcome = fixture.resolve(fixture.key_text);
    if (!std::holds_alternative<Principal>(outcome)) state.SkipWithError("not authenticated");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ResolvePrincipalCacheHit)->Unit(benchmark::kMicrosecond);

void BM_ResolvePrincipalWrongKeyMiss(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    const ResolveOutcome outcome = fixture.resolve(fixture.wrong_text);
    if (!std::holds_alternative<agent_runtime::auth::NoMatchingKey>(outcome)) state.SkipWithError("authenticated");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ResolvePrincipalWrongKeyMiss)->Unit(benchmark::kMillisecond);

}  // namespace
