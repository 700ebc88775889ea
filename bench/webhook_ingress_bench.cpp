// The webhook ingress over loopback HTTP, calls signed with HMAC-SHA256.
//
// BM_AsyncSignedCall: one POST of a 1 KiB JSON body, signed, to an async webhook, from the
// request's first byte to the 202 answer read by the client, one call after another on one kept
// connection: the route match, the webhook's lookup in the registry, the body read, the signature
// check, the replay check of a fresh value, the two events, the run handed to its task. The runs
// go on to a stand-in extension that answers at once. Reported: calls per second (items) and
// p50/p99. The floor, BM_HealthProbe, is GET "/webhooks/_health" on the same kind of connection:
// the bare HTTP round trip of the listener.
//
// BM_FiftyConcurrentMegabyteBodies: 50 clients, each on its own thread and connection, POST a
// signed 1 MiB body to an async webhook at the same moment. Counted: "peak_heap_per_body", the
// highest heap in use (operator new) during the 50 calls above what was in use before, per call,
// and "peak_over_body", that peak as a multiple of the body's own size. The webhook's target is
// not served, so each run ends at its preparation: the figure is the ingress's (the body read,
// the signature, the run's input), not a worker's copy of the input. The request texts are made
// before counting.

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_crypto/mac.hpp"
#include "agent_runtime/webhook/runtime_webhook_dispatch.hpp"
#include "agent_runtime/webhook/webhook_server.hpp"
#include "support/heap_count.hpp"
#include "support/http_client.hpp"
#include "support/latencies.hpp"
#include "support/registration.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/stand_in_workers.hpp"
#include "support/workflow_declarations.hpp"

namespace webhook_ingress_bench {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::Client;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::SocketRuntime;

constexpr std::string_view kSecret = "bench-secret";

std::string signature_of(std::string_view body) {
  return "sha256=" + agent_crypto::mac::hmac_sha256_hex(kSecret, body).value_or("");
}

std::string signed_post(std::string_view path, const std::string& body, std::string_view delivery_id) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nX-Delivery-Id: " +
         std::string(delivery_id) + "\r\nX-Quelmo-Signature: " + signature_of(body) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A JSON body of `size` bytes.
std::string body_of(std::size_t size) {
  std::string body = R"({"payload":")";
  body.append(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

// A runtime with the signing secret, a stand-in declaring the webhooks "bench" (async, over a
// no-op worker, replay header "X-Delivery-Id") and "unserved" (async, over a worker nobody
// serves), and the ingress bound on loopback.
class IngressSetup {
 public:
  IngressSetup()
      : runtime_(server()),
        extension_(runtime_.socket_path(), "bench-ext", capabilities(), quelmo_bench::noop,
                   Json{{"fs_paths", Json::array({"/**"})}, {"network", Json::array({"*"})}}) {
    extension_.stop_recording();
    agent_runtime::webhook::WebhookServerState state;
    auto config = agent_runtime::config::WebhookIngressConfig{};
    config.port = 0;
    state.config = std::make_shared<const agent_runtime::config::WebhookIngressConfig>(config);
    state.dispatch = std::make_shared<agent_runtime::webhook::RuntimeWebhookDispatch>(runtime_.shared_server());
    state.dedupe = std::make_shared<agent_runtime::webhook::InMemoryDedupeStore>(10000, runtime_.server().clock());
    state.secret = runtime_.server().webhook_secret();
    state.clock = runtime_.server().clock();
    static_cast<void>(runtime_.run(bind(std::move(state), &binding_)));
  }
  ~IngressSetup() {
    if (binding_) static_cast<void>(runtime_.run(shutdown(std::move(*binding_))));
  }
  IngressSetup(const IngressSetup&) = delete;
  IngressSetup& operator=(const IngressSetup&) = delete;

  // The listener's port; 0 when it did not bind.
  std::uint16_t port() const { return binding_ ? binding_->local_address().port : 0; }

 private:
  static agent_runtime::server::RuntimeServer server() {
    agent_runtime::test_support::WorkflowServers servers;
    return servers.build().with_webhook_secret(agent_crypto::secret::Secret::from_string(std::string(kSecret)));
  }
  static Json capabilities() {
    Json capabilities = agent_runtime::test_support::capabilities_json(
        Json::array({agent_runtime::test_support::worker_json("noop", Json{{"concurrency", 1000000}})}));
    capabilities["webhooks"] =
        Json::array({Json{{"name", "bench"}, {"target", "noop"}, {"dedupe_header", "X-Delivery-Id"}},
                     Json{{"name", "unserved"}, {"target", "nobody"}}});
    return capabilities;
  }
  // Binds the ingress into `binding`; true when it bound. `binding` outlives the call.
  static agent_async::Task<bool> bind(agent_runtime::webhook::WebhookServerState state,
                                      std::optional<agent_runtime::webhook::WebhookBinding>* binding) {
    auto bound = co_await agent_runtime::webhook::bind_webhook_ingress_with_hitl(std::move(state));
    if (!bound) co_return false;
    binding->emplace(std::move(*bound));
    co_return true;
  }
  static agent_async::Task<bool> shutdown(agent_runtime::webhook::WebhookBinding binding) {
    co_await binding.shutdown();
    co_return true;
  }

  SocketRuntime runtime_;
  ScriptedStandIn extension_;
  std::optional<agent_runtime::webhook::WebhookBinding> binding_;
};

// Sends the request `request_of` makes for each iteration on one kept connection and reads its
// answer, which must have `status_line`'s start; calls per second and p50/p99.
void measure_calls(benchmark::State& state, const std::function<std::string(std::uint64_t)>& request_of,
                   std::string_view status_line) {
  IngressSetup setup;
  if (setup.port() == 0) {
    state.SkipWithError("the ingress did not bind");
    return;
  }
  Client client(setup.port());
  quelmo_bench::Latencies latencies;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    const std::string request = request_of(calls++);
    const auto begun = std::chrono::steady_clock::now();
    client.send(request);
    const auto answer = client.read_answer();
    latencies.add(std::chrono::steady_clock::now() - begun);
    if (!answer.head.starts_with(status_line)) {
      state.SkipWithError("a call was not answered as expected");
      return;
    }
  }
  latencies.report(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_AsyncSignedCall(benchmark::State& state) {
  const std::string body = body_of(1024);
  measure_calls(
      state, [&](std::uint64_t call) { return signed_post("/webhooks/bench", body, "d-" + std::to_string(call)); },
      "HTTP/1.1 202");
}

void BM_HealthProbe(benchmark::State& state) {
  measure_calls(
      state, [](std::uint64_t) { return std::string("GET /webhooks/_health HTTP/1.1\r\nHost: bench\r\n\r\n"); },
      "HTTP/1.1 200");
}

void BM_FiftyConcurrentMegabyteBodies(benchmark::State& state) {
  constexpr std::size_t kCalls = 50;
  constexpr std::size_t kBody = std::size_t{1} << 20;
  IngressSetup setup;
  if (setup.port() == 0) {
    state.SkipWithError("the ingress did not bind");
    return;
  }
  std::int64_t peak = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<std::string> requests;
    const std::string body = body_of(kBody);
    for (std::size_t i = 0; i < kCalls; ++i) {
      requests.push_back(signed_post("/webhooks/unserved", body, "r" + std::to_string(round) + "-" + std::to_string(i)));
    }
    ++round;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kCalls; ++i) clients.push_back(std::make_unique<Client>(setup.port()));
    std::atomic<std::size_t> accepted{0};
    std::barrier start(static_cast<std::ptrdiff_t>(kCalls + 1));
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < kCalls; ++i) {
      senders.emplace_back([&, i] {
        start.arrive_and_wait();
        clients[i]->send(requests[i]);
        if (clients[i]->read_answer().head.starts_with("HTTP/1.1 202")) ++accepted;
      });
    }
    const std::int64_t before = quelmo_bench::begin_heap_count();
    start.arrive_and_wait();
    for (auto& sender : senders) sender.join();
    peak = std::max(peak, quelmo_bench::end_heap_count() - before);
    if (accepted.load() != kCalls) {
      state.SkipWithError("not every call was accepted");
      return;
    }
  }
  state.counters["peak_heap_per_body"] = static_cast<double>(peak) / kCalls;
  state.counters["peak_over_body"] = static_cast<double>(peak) / (kCalls * kBody);
}

QUELMO_BENCHMARK(BM_AsyncSignedCall)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(BM_HealthProbe)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(BM_FiftyConcurrentMegabyteBodies)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace webhook_ingress_bench
