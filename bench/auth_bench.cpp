// Speed of API-key verification: one argon2id verification at the default cost (19456 KiB, two
// passes, one lane), hashing a key at that cost, and a verification answered by the cache from a
// fresh entry, which is what a reconnecting client pays within the time to live.

#include <string>

#include <benchmark/benchmark.h>

#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_auth/verify_cache.hpp"
#include "support/registration.hpp"

namespace auth_bench {
namespace {

using agent_auth::key::ApiKeyPlaintext;

struct Fixture {
  ApiKeyPlaintext key = ApiKeyPlaintext::generate();
  std::string stored;

  Fixture() {
    agent_auth::hash::set_argon2_cost(0, 0, 0);
    auto hashed = agent_auth::hash::hash_key(key);
    if (hashed) stored = std::move(*hashed);
  }
};

void VerifyKeyDefaultCost(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    auto verified = agent_auth::hash::verify_key(fixture.key, fixture.stored);
    if (!verified || !*verified) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(verified);
  }
}
QUELMO_BENCHMARK(VerifyKeyDefaultCost)->Unit(benchmark::kMillisecond);

void HashKeyDefaultCost(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    auto hashed = agent_auth::hash::hash_key(fixture.key);
    if (!hashed) state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(hashed);
  }
}
QUELMO_BENCHMARK(HashKeyDefaultCost)->Unit(benchmark::kMillisecond);

void VerifyCacheHit(benchmark::State& state) {
  Fixture fixture;
  auto cache = agent_auth::verify_cache::VerifyCache::create(1024, 3600);
  if (!cache->verify(fixture.key, fixture.stored)) state.SkipWithError("first verification failed");
  for (auto _ : state) {
    const bool verified = cache->verify(fixture.key, fixture.stored);
    if (!verified) state.SkipWithError("cache miss");
    benchmark::DoNotOptimize(verified);
  }
}
QUELMO_BENCHMARK(VerifyCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace auth_bench
