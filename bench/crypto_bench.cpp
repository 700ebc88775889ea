// Speed of sealing a credential: a fresh data key, two AES-256-GCM encryptions and three draws
// from the operating system's random source, for a credential of 100 bytes (about the size of a
// provider API key).

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_crypto/envelope.hpp"
#include "agent_crypto/kek.hpp"
#include "support/registration.hpp"

namespace crypto_bench {
namespace {

void SealCredential100Bytes(benchmark::State& state) {
  auto kek = agent_crypto::kek::Kek::from_base64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  if (!kek) {
    state.SkipWithError("master key did not decode");
    return;
  }
  const std::vector<std::uint8_t> credential(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    auto envelope = agent_crypto::envelope::Envelope::seal(credential, *kek);
    if (!envelope) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
QUELMO_BENCHMARK(SealCredential100Bytes)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace crypto_bench
