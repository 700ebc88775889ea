// Speed of authenticating a presented API key with `resolve_principal` at the default argon2id
// cost (19456 KiB, two passes, one lane), on one io_context thread with a blocking pool of four:
// a key whose success is cached (what a reconnecting client pays within the time to live), and
// a wrong key sharing the stored key's prefix, never cached, so every attempt computes argon2id
// (what each key of a flood of wrong keys costs). One candidate comes from a store in memory, so
// no database time is included; the bare verification and cache hit are in auth_bench. The same
// for a Register's whole authentication (`authenticate_register`, which also starts the last-use
// update): a cached key, and a right key whose success is never cached (time to live 0).

#include <cstdint>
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
#include "agent_runtime/server/register_authentication.hpp"
#include "support/registration.hpp"

namespace principal_bench {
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

agent_async::Task<void> authenticate_into(agent_runtime::server::RegisterAuthentication authentication,
                                          std::string key, bool& admitted) {
  auto principal = co_await agent_runtime::server::authenticate_register(std::move(authentication), std::move(key));
  admitted = principal.has_value();
}

agent_async::Task<void> resolve_into(ApiKeyStore& store, KeyVerifier& verifier, std::string key, ResolveOutcome& out) {
  out = co_await agent_runtime::auth::resolve_principal(store, verifier, std::move(key));
}

struct Fixture {
  std::string key_text;
  std::string wrong_text;
  std::shared_ptr<OneKeyStore> store;
  std::shared_ptr<agent_async::BlockingPool> blocking = std::make_shared<agent_async::BlockingPool>(4);
  std::shared_ptr<KeyVerifier> verifier;
  boost::asio::io_context io;

  // `ttl_secs` is the verification cache's time to live.
  explicit Fixture(std::uint64_t ttl_secs = 3600) {
    agent_auth::hash::set_argon2_cost(0, 0, 0);
    const ApiKeyPlaintext key = ApiKeyPlaintext::generate();
    key_text = key.expose();
    wrong_text = key_text.substr(0, 19) + std::string(52, key_text[19] == '0' ? '1' : '0');
    auto hash = agent_auth::hash::hash_key(key);
    if (!hash) std::abort();
    store = std::make_shared<OneKeyStore>(ApiKeyResolverRecord{"key-1", "org-1", *hash, agent_auth::scope::Scope::run});
    verifier = std::make_shared<KeyVerifier>(agent_auth::verify_cache::VerifyCache::create(1024, ttl_secs), blocking);
  }

  ResolveOutcome resolve(const std::string& text) {
    ResolveOutcome outcome;
    boost::asio::co_spawn(io, resolve_into(*store, *verifier, text, outcome), agent_async::LogCompletion{"bench"});
    io.restart();
    io.run();
    return outcome;
  }

  bool authenticate(const std::string& text) {
    bool admitted = false;
    agent_runtime::server::RegisterAuthentication authentication{store, verifier, true, std::nullopt};
    boost::asio::co_spawn(io, authenticate_into(std::move(authentication), text, admitted),
                          agent_async::LogCompletion{"bench"});
    io.restart();
    io.run();
    return admitted;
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
QUELMO_BENCHMARK(BM_ResolvePrincipalCacheHit)->Unit(benchmark::kMicrosecond);

void BM_ResolvePrincipalWrongKeyMiss(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    const ResolveOutcome outcome = fixture.resolve(fixture.wrong_text);
    if (!std::holds_alternative<agent_runtime::auth::NoMatchingKey>(outcome)) state.SkipWithError("authenticated");
    benchmark::DoNotOptimize(outcome);
  }
}
QUELMO_BENCHMARK(BM_ResolvePrincipalWrongKeyMiss)->Unit(benchmark::kMillisecond);

void BM_AuthenticateRegisterCacheHit(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.authenticate(fixture.key_text)) state.SkipWithError("not authenticated");
  for (auto _ : state) {
    if (!fixture.authenticate(fixture.key_text)) state.SkipWithError("not authenticated");
  }
}
QUELMO_BENCHMARK(BM_AuthenticateRegisterCacheHit)->Unit(benchmark::kMicrosecond);

void BM_AuthenticateRegisterCacheMiss(benchmark::State& state) {
  Fixture fixture(0);
  for (auto _ : state) {
    if (!fixture.authenticate(fixture.key_text)) state.SkipWithError("not authenticated");
  }
}
QUELMO_BENCHMARK(BM_AuthenticateRegisterCacheMiss)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace principal_bench
