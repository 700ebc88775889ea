// The runtime's Unix-socket connections, measured end to end with stand-in extensions (plain
// blocking clients on the frame codec) against the server core listening on a socket in a
// temporary directory, its accept loop and connections on one io_context thread.
//
// Register to RegisterAck: a fresh connection sends a Register and waits for the RegisterAck
// (the connection is closed after; its clean-up runs while the next one registers), without a
// key, and with a key verified by argon2id at the default cost on a verification cache miss
// (entries trusted for 0 s) and on a hit. Counted: registrations per second, p50 and p99.
//
// Request round trip: a request the method table answers at once ("no.such.method", refused
// by name before any handler), from 1 and from 16 registered connections, with 64 requests in
// flight in all (each connection sends its share, then reads its answers), and one at a time
// from one connection. Over the Unix socket and over a WebSocket (a blocking Beast client on
// loopback TCP), side by side. Counted: requests per second and the latency of one request
// (p50_us, p99_us). The floor beside it is BM_RoundTripPlainC of frame_stream_bench.
//
// Envelopes of 1 MiB over a WebSocket: a client sends requests whose parameters hold 1 MiB of
// text, one after another, each answered before the next: bytes per second through the
// runtime's WebSocket read, decode and dispatch. BM_EncodeDecodeFrame/1MiB of frame_codec_bench
// is the codec's own cost for the same size.
//
// Memory per idle connection: the growth of the heap in use (both sides of the socket live in
// this process, so the stand-ins' own few bytes count too) over 256 registered connections that
// send nothing, per connection ("bytes_per_connection"); kernel socket buffers are not counted.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_runtime/auth/api_key_store.hpp"
#include "support/latencies.hpp"
#include "support/one_key_store.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/ws_runtime.hpp"
#include "support/ws_stand_in.hpp"

namespace connection_bench {
namespace {

using agent_runtime::test_support::OneKeyStore;
using agent_runtime::test_support::ServerBuilder;
using quelmo_bench::Latencies;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;
using agent_runtime::test_support::WsRuntime;
using agent_runtime::test_support::WsStandIn;
namespace auth = agent_runtime::auth;



std::string register_payload(std::size_t n, const std::string& key) {
  std::string payload = R"({"id":"bench-)" + std::to_string(n) + R"(","version":"1",)";
  if (!key.empty()) payload += R"("api_key":")" + key + R"(",)";
  return payload + R"("capabilities":{"workers":[{"name":"w-)" + std::to_string(n) +
         R"(","description":"d","input_schema":{},"output_schema":{}}]}})";
}

template <class Peer>
bool registered(Peer& extension, std::size_t n, const std::string& key) {
  const std::string correlation_id = extension.send_payload("register", register_payload(n, key));
  auto reply = extension.receive_reply(correlation_id);
  return reply && reply->type == "register_ack";
}

enum class KeyUse { none, cache_miss, cache_hit };

void BM_RegisterToAck(benchmark::State& state, KeyUse use) {
  ServerBuilder builder;
  agent_runtime::config::RuntimeConfig config = ServerBuilder::base_config();
  // A time to live of 0 trusts no entry: every Register verifies afresh.
  if (use == KeyUse::cache_miss) config.auth.verify_cache_ttl_secs = 0;
  agent_runtime::server::RuntimeServer server = builder.build(std::move(config)).with_default_org_id("single-tenant");
  std::string key;
  if (use != KeyUse::none) {
    auto plaintext = agent_auth::key::ApiKeyPlaintext::generate();
    auto hash = agent_auth::hash::hash_key(plaintext);
    if (!hash) {
      state.SkipWithError("no hash");
      return;
    }
    key = plaintext.expose();
    server = std::move(server).with_api_key_store(std::make_shared<OneKeyStore>(
        plaintext.lookup_prefix(), auth::ApiKeyResolverRecord{"key-1", "org-1", *hash, agent_auth::scope::Scope::admin}));
  }
  SocketRuntime runtime(std::move(server));
  Latencies latencies;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    StandInExtension extension(runtime.socket_path());
    const bool ok = registered(extension, n++, key);
    latencies.add(std::chrono::steady_clock::now() - start);
    if (!ok) {
      state.SkipWithError("not registered");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  latencies.report(state);
}

struct OverUnixSocket {
  using Runtime = SocketRuntime;
  static std::unique_ptr<StandInExtension> connect(Runtime& runtime) {
    return std::make_unique<StandInExtension>(runtime.socket_path());
  }
};

struct OverWebSocket {
  using Runtime = WsRuntime;
  static std::unique_ptr<WsStandIn> connect(Runtime& runtime) { return std::make_unique<WsStandIn>(runtime.port()); }
};

// Requests from `connections` connections, `in_flight` in flight in all.
template <class Transport>
void BM_RequestRoundTrip(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  const auto in_flight = static_cast<std::size_t>(state.range(1));
  ServerBuilder builder;
  typename Transport::Runtime runtime(builder.build().with_default_org_id("single-tenant"));
  std::vector<decltype(Transport::connect(runtime))> extensions;
  for (std::size_t i = 0; i < connections; ++i) {
    extensions.push_back(Transport::connect(runtime));
    if (!registered(*extensions.back(), i, "")) {
      state.SkipWithError("not registered");
      return;
    }
  }
  const std::size_t share = in_flight / connections;
  Latencies latencies;
  std::vector<std::string> ids(in_flight);
  std::vector<std::chrono::steady_clock::time_point> sent(in_flight);
  for (auto _ : state) {
    for (std::size_t c = 0; c < connections; ++c) {
      for (std::size_t k = 0; k < share; ++k) {
        sent[c * share + k] = std::chrono::steady_clock::now();
        ids[c * share + k] = extensions[c]->send_payload("request", R"({"method":"no.such.method"})");
      }
    }
    bool ok = true;
    for (std::size_t c = 0; c < connections; ++c) {
      for (std::size_t k = 0; k < share; ++k) {
        auto reply = extensions[c]->receive();
        latencies.add(std::chrono::steady_clock::now() - sent[c * share + k]);
        ok = ok && reply.has_value() && reply->type == "response";
      }
    }
    if (!ok) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * share * connections));
  latencies.report(state);
}

void BM_WsMebibyteEnvelopes(benchmark::State& state) {
  constexpr std::size_t kMiB = 1024 * 1024;
  ServerBuilder builder;
  WsRuntime runtime(builder.build().with_default_org_id("single-tenant"));
  WsStandIn extension(runtime.port());
  if (!registered(extension, 0, "")) {
    state.SkipWithError("not registered");
    return;
  }
  const std::string payload = R"({"method":"no.such.method","params":{"text":")" + std::string(kMiB, 'x') + R"("}})";
  const std::string frame = WsStandIn::payload_frame("request", "c-big", payload);
  for (auto _ : state) {
    extension.send_frame(frame);
    auto reply = extension.receive();
    if (!reply || reply->type != "response") {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Bytes of the heap in use now (allocated and not freed), process-wide.
std::size_t heap_in_use() { return static_cast<std::size_t>(::mallinfo2().uordblks); }

void BM_IdleConnectionMemory(benchmark::State& state) {
  constexpr std::size_t kConnections = 256;
  for (auto _ : state) {
    ServerBuilder builder;
    SocketRuntime runtime(builder.build().with_default_org_id("single-tenant"));
    std::vector<std::unique_ptr<StandInExtension>> warm;
    warm.push_back(std::make_unique<StandInExtension>(runtime.socket_path()));
    registered(*warm.back(), 100000, "");
    const std::size_t before = heap_in_use();
    std::vector<std::unique_ptr<StandInExtension>> idle;
    for (std::size_t i = 0; i < kConnections; ++i) {
      idle.push_back(std::make_unique<StandInExtension>(runtime.socket_path()));
      registered(*idle.back(), i, "");
    }
    const std::size_t after = heap_in_use();
    state.counters["bytes_per_connection"] =
        static_cast<double>(after > before ? after - before : 0) / static_cast<double>(kConnections);
  }
}

QUELMO_BENCHMARK_CAPTURE(BM_RegisterToAck, NoKey, KeyUse::none)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK_CAPTURE(BM_RegisterToAck, KeyCacheMiss, KeyUse::cache_miss)->Unit(benchmark::kMillisecond)->UseRealTime();
QUELMO_BENCHMARK_CAPTURE(BM_RegisterToAck, KeyCacheHit, KeyUse::cache_hit)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(BM_RequestRoundTrip<OverUnixSocket>)
    ->Args({1, 1})
    ->Args({1, 64})
    ->Args({16, 64})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
QUELMO_BENCHMARK(BM_RequestRoundTrip<OverWebSocket>)
    ->Args({1, 1})
    ->Args({1, 64})
    ->Args({16, 64})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
QUELMO_BENCHMARK(BM_WsMebibyteEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime();
QUELMO_BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace connection_bench
