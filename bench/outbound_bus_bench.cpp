// The outbound event bus.
//
// BM_Publish/<store>/<subscribers>: one publish with an idempotency key of its own (the replay
// table asked, the event ringed, and with the SQLite store the replay looked up and the row
// inserted on a database file), followed by the match of its subscribers that every delivery
// starts with, among <subscribers> declared subscribers of as many registered extensions, each
// selecting the event; timed on one thread in real time (the SQLite calls run on the blocking
// pool's thread). store 0: in memory; 1: a SQLite file.
// BM_BareEventInsert: the floor of the SQLite figures, the insert of the same row alone.
//
// BM_DeliverToHundred: one event delivered to 100 subscribers over the Unix socket, each the one
// subscriber of a stand-in extension that answers at once: from the publish until the 100th
// "event_delivered" is recorded on the runtime's thread. Reported per delivery ("per_delivery",
// µs). BM_HundredBareInvokes: the floor, 100 "event_subscriber.invoke" requests sent at once by
// the router to the same stand-ins, until the last reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/outbound_bus/outbound_bus.hpp"
#include "agent_runtime/outbound_bus/stored_event.hpp"
#include "support/bench_store.hpp"
#include "support/finish_task.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/stand_in_workers.hpp"
#include "support/telemetry_events.hpp"

namespace outbound_bus_bench {
namespace {

using agent_proto::Json;
using agent_runtime::outbound_bus::OutboundBus;
using agent_runtime::outbound_bus::PublishedEvent;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::SocketRuntime;

constexpr int kHundred = 100;
const agent_proto::time::Timestamp kNow{std::chrono::sys_days{std::chrono::year{2030} / 1 / 2}};

// Capabilities declaring the one subscriber `name` of every "orders." event.
Json one_subscriber(const std::string& name) {
  return Json{{"event_subscribers", Json::array({Json{{"name", name}, {"pattern", "orders.*"}}})}};
}

// Registers `count` extensions of one subscriber each in `registry`, without connections.
bool declare_subscribers(agent_runtime::registry::Registry& registry, int count) {
  for (int i = 0; i < count; ++i) {
    auto capabilities = agent_proto::encoding::from_json<agent_proto::Capabilities>(one_subscriber("s"));
    if (!capabilities) return false;
    auto registered = registry.register_with_handle("handle-" + std::to_string(i), "ext-" + std::to_string(i), "1.0",
                                                    std::move(*capabilities), agent_proto::Permissions{},
                                                    std::nullopt, agent_auth::scope::Scope::admin);
    if (!registered) return false;
  }
  return true;
}

// Publishes one event per iteration and matches its subscribers; false on a refusal or when the
// match does not find `subscribers`.
agent_async::Task<bool> publish_repeatedly(benchmark::State* state, std::shared_ptr<const OutboundBus> bus,
                                           std::size_t subscribers) {
  std::uint64_t n = 0;
  for (auto _ : *state) {
    std::string name = "orders.created";
    Json payload = Json{{"order", n}, {"total", 12.5}};
    std::string tenant = "t1";
    std::optional<std::string> key = "key-" + std::to_string(n++);
    agent_proto::EventScope scope;
    auto published = co_await bus->publish(std::move(name), std::move(payload), std::move(tenant), std::move(key),
                                           std::move(scope));
    if (!published || !*published) co_return false;
    const auto matching = bus->matching_subscribers((*published)->name);
    if (matching.size() != subscribers) co_return false;
    benchmark::DoNotOptimize(matching.data());
  }
  co_return true;
}

void BM_Publish(benchmark::State& state) {
  const bool sqlite = state.range(0) == 1;
  const auto subscribers = static_cast<int>(state.range(1));
  std::optional<quelmo_bench::BenchStore> store;
  agent_runtime::config::EventBusConfig config;
  if (sqlite) {
    store.emplace(quelmo_bench::StoreKind::file, 1, "outbound-bus");
    if (store->error()) {
      state.SkipWithError(store->error()->c_str());
      return;
    }
    config.storage = "db";
  }
  agent_runtime::registry::Registry registry;
  if (!declare_subscribers(registry, subscribers)) {
    state.SkipWithError("the subscribers were not registered");
    return;
  }
  auto clock = std::make_shared<agent_async::ManualClock>(kNow);
  auto bus = OutboundBus::create(registry, agent_runtime::router::Router::with_default_timeout(registry, 1000),
                                 agent_runtime::observability::MetricsHandle::create(), std::nullopt,
                                 sqlite ? store->shared_store() : nullptr, config, clock);
  const auto published = quelmo_bench::finish(publish_repeatedly(&state, bus, static_cast<std::size_t>(subscribers)));
  if (published != std::optional<bool>(true)) state.SkipWithError("a publish failed");
  state.SetItemsProcessed(state.iterations());
}

agent_async::Task<bool> insert_repeatedly(benchmark::State* state, std::shared_ptr<agent_storage::Storage> storage) {
  std::uint64_t n = 0;
  for (auto _ : *state) {
    agent_proto::EventEnvelope envelope;
    envelope.id = "evt-" + std::to_string(n);
    envelope.name = "orders.created";
    envelope.tenant_id = "t1";
    envelope.idempotency_key = "key-" + std::to_string(n);
    std::string payload = R"({"order":)" + std::to_string(n++) + R"(,"total":12.5})";
    auto row = agent_runtime::outbound_bus::event_row(envelope, kNow, std::move(payload));
    auto inserted = co_await storage->create_event_bus_event(std::move(row));
    if (!inserted) co_return false;
  }
  co_return true;
}

void BM_BareEventInsert(benchmark::State& state) {
  quelmo_bench::BenchStore store(quelmo_bench::StoreKind::file, 1, "outbound-bus-floor");
  if (store.error()) {
    state.SkipWithError(store.error()->c_str());
    return;
  }
  if (quelmo_bench::finish(insert_repeatedly(&state, store.shared_store())) != std::optional<bool>(true)) {
    state.SkipWithError("an insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The stand-ins of the delivery benchmarks: 100 extensions "ext-0" ... of one subscriber each.
struct HundredSubscribers {
  explicit HundredSubscribers(const SocketRuntime& runtime) {
    for (int i = 0; i < kHundred; ++i) {
      extensions.push_back(std::make_unique<ScriptedStandIn>(runtime.socket_path(), "ext-" + std::to_string(i),
                                                             one_subscriber("s" + std::to_string(i)),
                                                             quelmo_bench::noop));
      extensions.back()->stop_recording();
    }
  }
  std::vector<std::unique_ptr<ScriptedStandIn>> extensions;
};

// Per iteration: publishes one event, delivers it and waits for its 100 "event_delivered"
// records; times that whole span.
agent_async::Task<bool> deliver_repeatedly(benchmark::State* state, std::shared_ptr<const OutboundBus> bus,
                                           agent_runtime::observability::TelemetryBus telemetry) {
  auto events = telemetry.subscribe();
  for (auto _ : *state) {
    std::string name = "orders.created";
    Json payload = Json{{"total", 12.5}};
    std::string tenant;
    agent_proto::EventScope scope;
    auto published = co_await bus->publish(std::move(name), std::move(payload), std::move(tenant), std::nullopt,
                                           std::move(scope));
    if (!published || !*published) co_return false;
    co_await OutboundBus::deliver(bus, *published);
    for (int delivered = 0; delivered < kHundred; ++delivered) {
      auto event = co_await agent_runtime::test_support::next_event(events, "event_delivered");
      if (!event) co_return false;
    }
  }
  co_return true;
}

void BM_DeliverToHundred(benchmark::State& state) {
  agent_runtime::test_support::ServerBuilder builder;
  SocketRuntime runtime(builder.build());
  HundredSubscribers subscribers(runtime);
  const auto delivered = runtime.run(
      deliver_repeatedly(&state, runtime.server().outbound_bus(), runtime.server().telemetry()));
  if (delivered != std::optional<bool>(true)) state.SkipWithError("a delivery failed");
  state.counters["per_delivery"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHundred,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One request to `handle`; counts itself done in `left` and fires `all_done` as the last.
agent_async::Task<void> invoke_once(agent_runtime::router::Router router, std::string handle,
                                    std::shared_ptr<std::atomic<int>> left,
                                    std::shared_ptr<agent_async::OneShot<>> all_done) {
  Json params = Json{{"subscriber_name", "s"}, {"event", Json{{"id", "evt-1"}, {"name", "orders.created"}}}};
  std::string method = "event_subscriber.invoke";
  auto reply = co_await router.request(std::move(handle), std::move(method), std::move(params));
  benchmark::DoNotOptimize(reply);
  if (left->fetch_sub(1) == 1) all_done->fire();
}

agent_async::Task<bool> invoke_repeatedly(benchmark::State* state, agent_runtime::router::Router router,
                                          std::vector<std::string> handles) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (auto _ : *state) {
    auto left = std::make_shared<std::atomic<int>>(static_cast<int>(handles.size()));
    auto all_done = std::make_shared<agent_async::OneShot<>>();
    for (const std::string& handle : handles) {
      boost::asio::co_spawn(boost::asio::make_strand(executor), invoke_once(router, handle, left, all_done),
                            agent_async::LogCompletion{"bare invoke"});
    }
    const auto done = co_await all_done->wait();
    if (!done) co_return false;
  }
  co_return true;
}

void BM_HundredBareInvokes(benchmark::State& state) {
  agent_runtime::test_support::ServerBuilder builder;
  SocketRuntime runtime(builder.build());
  HundredSubscribers subscribers(runtime);
  std::vector<std::string> handles;
  for (const auto& extension : runtime.server().registry().event_subscriber_snapshot()) {
    handles.push_back(extension.handle);
  }
  if (handles.size() != kHundred) {
    state.SkipWithError("the stand-ins are not all registered");
    return;
  }
  const auto invoked = runtime.run(invoke_repeatedly(&state, runtime.server().router(), std::move(handles)));
  if (invoked != std::optional<bool>(true)) state.SkipWithError("a request failed");
  state.counters["per_delivery"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHundred,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

QUELMO_BENCHMARK(BM_Publish)
    ->ArgsProduct({{0, 1}, {0, kHundred}})
    ->ArgNames({"store", "subscribers"})
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_BareEventInsert)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_DeliverToHundred)->Iterations(300)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_HundredBareInvokes)->Iterations(300)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace outbound_bus_bench
