// The cache of providers built from inline credentials:
// - a hit through `resolve_inline_provider`, as every inline call after the first pays it: the
//   SHA-256 of the key, the lookup under one shard's read lock and the stamp (the info log line
//   filtered out by level);
// - an insertion into a full cache of 256 entries, which walks every entry to evict the least
//   recently used one: the cache operation alone, and a whole miss through
//   `resolve_inline_provider` (building the adapter included);
// - one sweep over 256 entries, none idle (the walk every five minutes in steady state) and all
//   idle (each removed).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_async/manual_clock.hpp"
#include "agent_crypto/digest.hpp"
#include "agent_providers/build_provider.hpp"
#include "agent_runtime/llm/inline_provider_cache.hpp"
#include "agent_runtime/llm/inline_route.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"

namespace inline_provider_bench {
namespace {

using agent_runtime::llm::InlineProviderCache;
using agent_runtime::llm::InlineProviderCacheKey;

std::shared_ptr<agent_providers::Provider> some_provider() {
  auto built = agent_providers::build_provider("openai_compat", "openai_compat", "sk-bench", "http://127.0.0.1:9");
  if (!built) std::abort();
  return *built;
}

InlineProviderCacheKey key_for(const std::string& api_key) {
  return InlineProviderCacheKey{"openai_compat", "http://127.0.0.1:9", *agent_crypto::digest::sha256(api_key)};
}

// A cache of 256 entries stamped 0 to 255.
void fill(InlineProviderCache& cache, const std::shared_ptr<agent_providers::Provider>& provider) {
  for (std::uint64_t i = 0; i < InlineProviderCache::kCapacity; ++i) {
    cache.insert(key_for("sk-fill-" + std::to_string(i)), provider, i);
  }
}

void BM_ResolveHit(benchmark::State& state) {
  agent_runtime::test_support::ServerBuilder builder;
  const auto server = builder.build();
  const std::string key = "sk-inline-0123456789abcdef0123456789abcdef";
  if (!agent_runtime::llm::resolve_inline_provider(server, "openai_compat", "http://127.0.0.1:9", key)) std::abort();
  for (auto _ : state) {
    auto provider = agent_runtime::llm::resolve_inline_provider(server, "openai_compat", "http://127.0.0.1:9", key);
    benchmark::DoNotOptimize(provider);
  }
  state.SetItemsProcessed(state.iterations());
}
QUELMO_BENCHMARK(BM_ResolveHit);

void BM_Sha256OfKey(benchmark::State& state) {
  const std::string key = "sk-inline-0123456789abcdef0123456789abcdef";
  for (auto _ : state) benchmark::DoNotOptimize(agent_crypto::digest::sha256(key));
}
QUELMO_BENCHMARK(BM_Sha256OfKey);

// Twice as many keys as the cache holds, inserted in turn: each was evicted 256 insertions ago,
// so every insertion is a new entry that evicts the oldest.
std::vector<std::string> cycled_keys() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 2 * InlineProviderCache::kCapacity; ++i) keys.push_back("sk-cycled-" + std::to_string(i));
  return keys;
}

void BM_EvictingInsert(benchmark::State& state) {
  const auto provider = some_provider();
  std::vector<InlineProviderCacheKey> keys;
  for (const auto& api_key : cycled_keys()) keys.push_back(key_for(api_key));
  InlineProviderCache cache;
  std::uint64_t now = 0;
  for (auto _ : state) {
    cache.insert(keys[now % keys.size()], provider, now);
    ++now;
  }
  state.counters["entries"] = static_cast<double>(cache.size());
}
QUELMO_BENCHMARK(BM_EvictingInsert);

void BM_EvictingResolveMiss(benchmark::State& state) {
  const auto clock = std::make_shared<agent_async::ManualClock>(agent_async::WallTime{});
  agent_runtime::test_support::ServerBuilder builder;
  const auto server = builder.build(agent_runtime::test_support::ServerBuilder::base_config(), clock);
  const std::vector<std::string> keys = cycled_keys();
  std::size_t next = 0;
  for (auto _ : state) {
    auto provider =
        agent_runtime::llm::resolve_inline_provider(server, "openai_compat", "http://127.0.0.1:9", keys[next % keys.size()]);
    benchmark::DoNotOptimize(provider);
    ++next;
    clock->advance(std::chrono::seconds(1));
  }
  state.counters["entries"] = static_cast<double>(server.inline_provider_cache().size());
}
QUELMO_BENCHMARK(BM_EvictingResolveMiss);

void BM_SweepNoneIdle(benchmark::State& state) {
  InlineProviderCache cache;
  fill(cache, some_provider());
  for (auto _ : state) benchmark::DoNotOptimize(cache.sweep(InlineProviderCache::kCapacity));
  state.counters["entries"] = static_cast<double>(cache.size());
}
QUELMO_BENCHMARK(BM_SweepNoneIdle);

void BM_SweepAllIdle(benchmark::State& state) {
  const auto provider = some_provider();
  InlineProviderCache cache;
  for (auto _ : state) {
    state.PauseTiming();
    fill(cache, provider);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.sweep(InlineProviderCache::kCapacity + InlineProviderCache::kIdleLimitSeconds));
  }
  state.counters["entries"] = static_cast<double>(cache.size());
}
QUELMO_BENCHMARK(BM_SweepAllIdle);

}  // namespace
}  // namespace inline_provider_bench
